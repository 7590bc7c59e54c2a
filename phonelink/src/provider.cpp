/*
 * Reaches a phone through the usbmuxd daemon: connecting to a port and fetching the pairing record
 * both open a daemon connection with the stored address and tag, and pass its error on unchanged.
 */
#include "provider.hpp"

#include <fmt/format.h>

namespace phonelink::provider {

UsbmuxdProvider::UsbmuxdProvider(usbmuxd::UsbmuxdAddr addr, std::uint32_t tag, std::string udid,
                                 std::uint32_t device_id, std::string label)
    : addr_(std::move(addr)), tag_(tag), udid_(std::move(udid)), device_id_(device_id), label_(std::move(label)) {}

std::string UsbmuxdProvider::debug() const {
    return fmt::format("UsbmuxdProvider {{ addr: {}, tag: {}, udid: \"{}\", device_id: {}, label: \"{}\" }}",
                       addr_.debug(), tag_, udid_, device_id_, label_);
}

std::expected<Phonelink, PhonelinkError> UsbmuxdProvider::connect(std::uint16_t port) const {
    auto connection = addr_.connect(tag_);
    if (!connection) return std::unexpected(connection.error());
    // The daemon connection is given up to this call, and the phone is chosen by device id.
    return std::move(*connection).connect_to_device(device_id_, port, label_);
}

std::expected<PairingFile, PhonelinkError> UsbmuxdProvider::get_pairing_file() const {
    auto connection = addr_.connect(tag_);
    if (!connection) return std::unexpected(connection.error());
    // The record is looked up by udid, not device id, so both fields must describe the same phone.
    return connection->get_pair_record(udid_);
}

}  // namespace phonelink::provider
