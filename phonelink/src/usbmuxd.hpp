#pragma once
// The client of the USB multiplexing daemon: where it listens, its packets,
// and the three requests the system makes (ListDevices, ReadPairRecord, Connect).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/plist.hpp"
#include "error.hpp"
#include "pairing_file.hpp"
#include "phonelink.hpp"
#include "stream.hpp"

namespace phonelink::usbmuxd {

namespace plist = tk_core::plist;

inline constexpr const char* default_socket_path = "/var/run/usbmuxd";

// An IPv4 (4 bytes) or IPv6 (16 bytes) address in network order.
struct IpAddr {
    std::string bytes;
    std::string to_string() const;
    friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

class UsbmuxdConnection;

struct UsbmuxdAddr {
    struct UnixSocket {
        std::string path;
    };
    struct TcpSocket {
        IpAddr ip;
        std::uint16_t port = 0;
    };
    std::variant<UnixSocket, TcpSocket> where;
    // How every connection made from here, to the daemon and through it to the phone, waits.
    Patience patience{};

    // The daemon's socket "/var/run/usbmuxd".
    static UsbmuxdAddr default_addr();
    static UsbmuxdAddr unix_socket(std::string path, Patience patience = {});
    [[nodiscard]] std::expected<Stream, PhonelinkError> to_socket() const;
    [[nodiscard]] std::expected<UsbmuxdConnection, PhonelinkError> connect(std::uint32_t tag) const;
    std::string debug() const;
};

// How a listed device is attached.
struct Connection {
    enum class Type { Usb, Network, Unknown };
    Type type = Type::Usb;
    IpAddr address;    // Network
    std::string text;  // Unknown
    std::string debug() const;
    friend bool operator==(const Connection&, const Connection&) = default;
};

struct UsbmuxdDevice {
    Connection connection_type;
    std::string udid;  // the serial number as the daemon reports it
    std::uint32_t device_id = 0;
};

// One entry of the "ListDevices" reply as read.
struct DeviceListResponse {
    std::uint32_t device_id = 0;
    std::string connection_type;
    std::optional<std::string> network_address;
    std::string serial_number;

    [[nodiscard]] std::expected<UsbmuxdDevice, PhonelinkError> into_usbmuxd_dev() const;
};

// One message on the daemon's socket: a 16-byte little-endian header and an XML body.
struct RawPacket {
    std::uint32_t size = 0;
    std::uint32_t version = 0;
    std::uint32_t message = 0;
    std::uint32_t tag = 0;
    std::string body;

    [[nodiscard]] static std::expected<RawPacket, PhonelinkError> make(const plist::Dict& dict, std::uint32_t version,
                                                         std::uint32_t message, std::uint32_t tag);
    std::string bytes() const;
};

class UsbmuxdConnection {
public:
    UsbmuxdConnection(Stream socket, std::uint32_t tag) : socket_(std::move(socket)), tag_(tag) {}

    // A connection to the default address with tag 0.
    [[nodiscard]] static std::expected<UsbmuxdConnection, PhonelinkError> default_connection();

    [[nodiscard]] std::expected<void, PhonelinkError> write_plist(const plist::Dict& dict);
    [[nodiscard]] std::expected<plist::Dict, PhonelinkError> read_plist();

    [[nodiscard]] std::expected<std::vector<UsbmuxdDevice>, PhonelinkError> get_devices();
    [[nodiscard]] std::expected<PairingFile, PhonelinkError> get_pair_record(const std::string& udid);
    // Consumes the connection: on success its socket carries the device's port.
    [[nodiscard]] std::expected<Phonelink, PhonelinkError> connect_to_device(std::uint32_t device_id, std::uint16_t port,
                                                               const std::string& label) &&;

private:
    Stream socket_;
    std::uint32_t tag_;
};

}  // namespace phonelink::usbmuxd
