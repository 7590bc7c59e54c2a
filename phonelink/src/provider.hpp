#pragma once
// How the device services reach a phone: a connection to one of its ports and
// the pairing record, both through the usbmuxd daemon.
#include <cstdint>
#include <expected>
#include <string>

#include "error.hpp"
#include "pairing_file.hpp"
#include "phonelink.hpp"
#include "usbmuxd.hpp"

namespace phonelink::provider {

class PhonelinkProvider {
public:
    virtual ~PhonelinkProvider() = default;
    virtual std::string debug() const = 0;
    [[nodiscard]] virtual std::expected<Phonelink, PhonelinkError> connect(std::uint16_t port) const = 0;
    virtual const std::string& label() const = 0;
    [[nodiscard]] virtual std::expected<PairingFile, PhonelinkError> get_pairing_file() const = 0;
};

// Opens a fresh daemon connection for every request and keeps no state.
class UsbmuxdProvider : public PhonelinkProvider {
public:
    UsbmuxdProvider(usbmuxd::UsbmuxdAddr addr, std::uint32_t tag, std::string udid, std::uint32_t device_id,
                    std::string label);

    std::string debug() const override;
    [[nodiscard]] std::expected<Phonelink, PhonelinkError> connect(std::uint16_t port) const override;
    const std::string& label() const override { return label_; }
    [[nodiscard]] std::expected<PairingFile, PhonelinkError> get_pairing_file() const override;

private:
    usbmuxd::UsbmuxdAddr addr_;
    std::uint32_t tag_;
    std::string udid_;
    std::uint32_t device_id_;
    std::string label_;
};

}  // namespace phonelink::provider
