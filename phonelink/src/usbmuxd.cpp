/*
 * Talks to the usbmuxd daemon over a Unix or TCP socket, one request and one reply at a time. An
 * address opens the socket and wraps it in a connection; each request is a plist dict framed by
 * RawPacket, and read_plist turns the answer back into a dict. Device entries are first read
 * strictly into plain fields and then converted, which is where raw network addresses are
 * interpreted. A successful Connect ends the exchange with the daemon: the same socket is handed
 * to a Phonelink and carries the device's port from then on.
 */
#include "usbmuxd.hpp"

#include <arpa/inet.h>

#include <limits>

#include <fmt/format.h>

namespace phonelink::usbmuxd {

namespace {

constexpr std::uint32_t packet_version = 1;
constexpr std::uint32_t plist_message = 8;
// Four 32-bit fields: size, version, message and tag. The size field counts these 16 bytes as well
// as the body.
constexpr std::size_t header_size = 16;

// Needs at least four bytes from position at on; read_plist passes a full header. Going through
// unsigned char keeps bytes of 0x80 and above from being sign-extended into the higher bits.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
}

// Emits the lowest byte first whatever the host's own byte order: 316 (0x13C) becomes 3C 01 00 00.
void put_le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

PhonelinkError malformed(const std::string& why) { return PhonelinkError::plist(why); }

// All or nothing: one entry with a missing or mistyped field fails the whole list. It checks only
// the shape of the data; what the connection type and address mean is decided in into_usbmuxd_dev.
std::expected<std::vector<DeviceListResponse>, PhonelinkError> read_device_list(const plist::Dict& reply) {
    const plist::Value* list = reply.find("DeviceList");
    if (!list || !list->as_array()) return std::unexpected(malformed("DeviceList missing or not an array"));
    std::vector<DeviceListResponse> entries;
    for (const plist::Value& item : *list->as_array()) {
        const plist::Dict* entry = item.as_dict();
        if (!entry) return std::unexpected(malformed("device entry is not a dict"));
        DeviceListResponse out;
        const plist::Value* id = entry->find("DeviceID");
        auto id_value = id ? id->as_uint64() : std::nullopt;
        // Checked before the narrowing below, so an id above 4294967295 is refused rather than cut
        // down to the id of another device.
        if (!id_value || *id_value > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(malformed("DeviceID missing or out of range"));
        out.device_id = static_cast<std::uint32_t>(*id_value);
        const plist::Value* props_value = entry->find("Properties");
        const plist::Dict* props = props_value ? props_value->as_dict() : nullptr;
        if (!props) return std::unexpected(malformed("Properties missing or not a dict"));
        const plist::Value* type = props->find("ConnectionType");
        if (!type || !type->as_string()) return std::unexpected(malformed("ConnectionType missing or not a string"));
        out.connection_type = *type->as_string();
        // Optional at this stage, whatever the connection type; network_connection reports its
        // absence for a device that needs it.
        if (const plist::Value* address = props->find("NetworkAddress")) {
            if (!address->as_data()) return std::unexpected(malformed("NetworkAddress is not data"));
            out.network_address = address->as_data()->bytes;
        }
        const plist::Value* serial = props->find("SerialNumber");
        if (!serial || !serial->as_string()) return std::unexpected(malformed("SerialNumber missing or not a string"));
        out.serial_number = *serial->as_string();
        entries.push_back(std::move(out));
    }
    return entries;
}

// Keeps the unrecognised byte visible as two hex digits, so 7 gives the text Network 07.
Connection unknown_network(unsigned char byte) {
    return Connection{Connection::Type::Unknown, {}, fmt::format("Network {:02X}", byte)};
}

// Picks the address family from the first one or two bytes, then cuts the address out at that
// family's fixed offset. Missing or short data is an error, while an unrecognised family still
// gives a Connection of type Unknown.
std::expected<Connection, PhonelinkError> network_connection(const std::optional<std::string>& address) {
    if (!address) return std::unexpected(PhonelinkError::unexpected_response("network device missing NetworkAddress field"));
    const std::string& a = *address;
    // Makes the reads of the first two bytes below valid; the longer minimum of each family is
    // checked once the family is known.
    if (a.size() < 8)
        return std::unexpected(PhonelinkError::unexpected_response("network address too short, expected at least 8 bytes"));
    auto b0 = static_cast<unsigned char>(a[0]);
    auto b1 = static_cast<unsigned char>(a[1]);
    bool ipv4 = b0 == 2 || (b0 == 16 && b1 == 2);
    bool ipv6 = (b0 == 28 && b1 == 30) || b0 == 30;
    if (ipv4) {
        if (a.size() < 16)
            return std::unexpected(PhonelinkError::unexpected_response("IPv4 network address too short, expected 16 bytes"));
        // The four address bytes sit at offset 4: with 16, 2 in front and C0 A8 01 05 at offsets 4
        // to 7, the result is 192.168.1.5.
        return Connection{Connection::Type::Network, IpAddr{a.substr(4, 4)}, {}};
    }
    // Reached only when the second byte is not 2, as that pair was taken above. The first byte is
    // recognised here, so the second is the one reported: 16, 7 gives Network 07.
    if (b0 == 16) return unknown_network(b1);
    if (ipv6) {
        if (a.size() < 28)
            return std::unexpected(PhonelinkError::unexpected_response("IPv6 network address too short, expected 28 bytes"));
        // The address is the 16 bytes at offsets 8 to 23, already in the network order that IpAddr
        // expects.
        return Connection{Connection::Type::Network, IpAddr{a.substr(8, 16)}, {}};
    }
    // Same rule as for 16: the pair 28, 30 has been handled, so the second byte is the unknown
    // one. For any other start the first byte is reported.
    if (b0 == 28) return unknown_network(b1);
    return unknown_network(b0);
}

}  // namespace

std::string IpAddr::to_string() const {
    char text[INET6_ADDRSTRLEN] = {};
    int family = bytes.size() == 4 ? AF_INET : AF_INET6;
    // Must come before inet_ntop, which reads 4 or 16 bytes according to the family and knows
    // nothing of the string's length. An address of another length prints as an empty string.
    if (bytes.size() != 4 && bytes.size() != 16) return {};
    inet_ntop(family, bytes.data(), text, sizeof(text));
    return text;
}

UsbmuxdAddr UsbmuxdAddr::default_addr() { return unix_socket(default_socket_path); }

UsbmuxdAddr UsbmuxdAddr::unix_socket(std::string path, Patience patience) {
    return UsbmuxdAddr{UnixSocket{std::move(path)}, patience};
}

// Opens the socket without sending anything. Both kinds of address wait according to the same
// patience, and a failure to connect becomes a Socket error with the system's code.
std::expected<Stream, PhonelinkError> UsbmuxdAddr::to_socket() const {
    std::expected<Stream, std::error_code> stream =
        std::holds_alternative<UnixSocket>(where)
            ? connect_unix(std::get<UnixSocket>(where).path, patience)
            : connect_tcp(std::get<TcpSocket>(where).ip.bytes, std::get<TcpSocket>(where).port, patience);
    if (!stream) return std::unexpected(PhonelinkError::socket(stream.error()));
    return std::move(*stream);
}

// The tag is stored in the connection and written into the header of each packet it sends.
std::expected<UsbmuxdConnection, PhonelinkError> UsbmuxdAddr::connect(std::uint32_t tag) const {
    auto socket = to_socket();
    if (!socket) return std::unexpected(socket.error());
    return UsbmuxdConnection(std::move(*socket), tag);
}

std::string UsbmuxdAddr::debug() const {
    if (auto* unix_socket = std::get_if<UnixSocket>(&where)) return fmt::format("UnixSocket(\"{}\")", unix_socket->path);
    const auto& tcp = std::get<TcpSocket>(where);
    std::string ip = tcp.ip.to_string();
    return tcp.ip.bytes.size() == 16 ? fmt::format("TcpSocket([{}]:{})", ip, tcp.port)
                                     : fmt::format("TcpSocket({}:{})", ip, tcp.port);
}

std::string Connection::debug() const {
    switch (type) {
        case Type::Usb: return "Usb";
        case Type::Network: return fmt::format("Network({})", address.to_string());
        case Type::Unknown: return fmt::format("Unknown(\"{}\")", text);
    }
    // Reached only if type holds a value outside the enumerators.
    return {};
}

// Can fail only for a Network entry, when its address is missing or too short. A connection type
// other than USB and Network is kept as Unknown, with the daemon's word as its text.
std::expected<UsbmuxdDevice, PhonelinkError> DeviceListResponse::into_usbmuxd_dev() const {
    Connection connection;
    if (connection_type == "USB") {
        connection.type = Connection::Type::Usb;
    } else if (connection_type == "Network") {
        auto network = network_connection(network_address);
        if (!network) return std::unexpected(network.error());
        connection = std::move(*network);
    } else {
        connection = Connection{Connection::Type::Unknown, {}, connection_type};
    }
    return UsbmuxdDevice{std::move(connection), serial_number, device_id};
}

// Serialises the dict first, because the size field depends on the length of the XML: a 300-byte
// body gives a size of 316.
std::expected<RawPacket, PhonelinkError> RawPacket::make(const plist::Dict& dict, std::uint32_t version,
                                                         std::uint32_t message, std::uint32_t tag) {
    auto xml = plist::write_xml(plist::Value(dict));
    if (!xml) return std::unexpected(PhonelinkError::plist(xml.error().message()));
    // The total has to fit the 32-bit size field, so the body may have at most 4294967279 bytes.
    // The subtraction sits on the constant side, where it cannot overflow.
    if (xml->size() > std::numeric_limits<std::uint32_t>::max() - header_size)
        return std::unexpected(PhonelinkError::plist("packet too large"));
    return RawPacket{static_cast<std::uint32_t>(header_size + xml->size()), version, message, tag, std::move(*xml)};
}

// The field order here is the wire format, and read_plist relies on the size coming first.
std::string RawPacket::bytes() const {
    std::string out;
    out.reserve(header_size + body.size());
    put_le32(out, size);
    put_le32(out, version);
    put_le32(out, message);
    put_le32(out, tag);
    out += body;
    return out;
}

std::expected<UsbmuxdConnection, PhonelinkError> UsbmuxdConnection::default_connection() {
    return UsbmuxdAddr::default_addr().connect(0);
}

// The socket is null once connect_to_device has moved it away, and the call then fails with
// NoEstablishedConnection. The packet is built completely before anything is written, so a dict
// that cannot be serialised leaves the stream untouched.
std::expected<void, PhonelinkError> UsbmuxdConnection::write_plist(const plist::Dict& dict) {
    if (!socket_) return std::unexpected(PhonelinkError(PhonelinkError::Kind::NoEstablishedConnection));
    auto packet = RawPacket::make(dict, packet_version, plist_message, tag_);
    if (!packet) return std::unexpected(packet.error());
    if (auto put = write_all(*socket_, packet->bytes()); !put) return std::unexpected(PhonelinkError::socket(put.error()));
    return {};
}

// Reads exactly one packet: the header, then as many bytes as its size announces. Only the size
// field is used, so a reply belongs to a request by order alone, and each request must have its
// reply read before the next is sent.
std::expected<plist::Dict, PhonelinkError> UsbmuxdConnection::read_plist() {
    if (!socket_) return std::unexpected(PhonelinkError(PhonelinkError::Kind::NoEstablishedConnection));
    auto header = read_exact(*socket_, header_size);
    if (!header) return std::unexpected(PhonelinkError::socket(header.error()));
    std::uint32_t size = le32(*header, 0);
    // Must precede the subtractions below, which are unsigned: a size of 10 minus 16 would wrap to
    // an enormous length. A size of exactly 16 passes and means an empty body.
    if (size < header_size)
        return std::unexpected(
            PhonelinkError::unexpected_response(fmt::format("usbmuxd packet size {} is below its header size", size)));
    // Bounds the body before it is read, so the length a peer announces cannot demand an
    // arbitrarily large read. The limit applies to the body, while the message gives the whole
    // packet's size.
    if (size - header_size > max_frame_size)
        return std::unexpected(PhonelinkError::unexpected_response(fmt::format("usbmuxd packet of {} bytes is too large", size)));
    auto body = read_exact(*socket_, size - header_size);
    if (!body) return std::unexpected(PhonelinkError::socket(body.error()));
    auto value = plist::read(*body);
    if (!value) return std::unexpected(PhonelinkError::plist(value.error().message()));
    plist::Dict* dict = value->as_dict();
    if (!dict) return std::unexpected(PhonelinkError::plist("usbmuxd reply is not a dict"));
    return std::move(*dict);
}

std::expected<std::vector<UsbmuxdDevice>, PhonelinkError> UsbmuxdConnection::get_devices() {
    plist::Dict request;
    request.set("MessageType", "ListDevices");
    request.set("ClientVersionString", "phonelink-rs");
    request.set("kLibUSBMuxVersion", 3);
    if (auto sent = write_plist(request); !sent) return std::unexpected(sent.error());
    auto reply = read_plist();
    if (!reply) return std::unexpected(reply.error());
    auto entries = read_device_list(*reply);
    if (!entries) return std::unexpected(entries.error());
    std::vector<UsbmuxdDevice> devices;
    // An entry that cannot be converted, such as a network device with a short address, is left
    // out and the others are still returned. An empty list is a valid result.
    for (const auto& entry : *entries)
        if (auto device = entry.into_usbmuxd_dev()) devices.push_back(std::move(*device));
    return devices;
}

std::expected<PairingFile, PhonelinkError> UsbmuxdConnection::get_pair_record(const std::string& udid) {
    plist::Dict request;
    request.set("MessageType", "ReadPairRecord");
    request.set("PairRecordID", udid);
    if (auto sent = write_plist(request); !sent) return std::unexpected(sent.error());
    auto reply = read_plist();
    if (!reply) return std::unexpected(reply.error());
    const plist::Value* data = reply->find("PairRecordData");
    // The record arrives as a data value inside the reply, a document of its own that PairingFile
    // parses. A reply without it counts as an unexpected response.
    if (!data || !data->as_data())
        return std::unexpected(PhonelinkError::unexpected_response("missing PairRecordData in pair record response"));
    return PairingFile::from_bytes(data->as_data()->bytes);
}

std::expected<Phonelink, PhonelinkError> UsbmuxdConnection::connect_to_device(std::uint32_t device_id,
                                                                              std::uint16_t port,
                                                                              const std::string& label) && {
    // The connection ends here either way: its socket becomes the device's or is closed.
    Stream socket = std::move(socket_);
    // A local owner for the socket: every early return below destroys it and closes the socket
    // with it, and the object the method was called on is left without one.
    UsbmuxdConnection self(std::move(socket), tag_);
    plist::Dict request;
    request.set("MessageType", "Connect");
    request.set("DeviceID", static_cast<std::int64_t>(device_id));
    // Swaps the port's two bytes, since the daemon takes the number in network byte order: port 80
    // (0x0050) is sent as 20480 (0x5000).
    request.set("PortNumber", static_cast<std::int64_t>(((port & 0xFF) << 8) | (port >> 8)));
    if (auto sent = self.write_plist(request); !sent) return std::unexpected(sent.error());
    auto reply = self.read_plist();
    if (!reply) return std::unexpected(reply.error());
    const plist::Value* number = reply->find("Number");
    if (!number || number->kind() != plist::Kind::integer)
        return std::unexpected(PhonelinkError::unexpected_response("missing Number field in usbmuxd connect response"));
    using K = UsbmuxdError::Kind;
    auto code = number->as_uint64();
    // An integer that does not fit an unsigned 64-bit value is reported as an unknown code, apart
    // from the missing-field case above.
    if (!code) return std::unexpected(PhonelinkError::unexpected_response("unknown usbmuxd connect error code"));
    switch (*code) {
        // The daemon has answered and will send nothing more of its own, so the socket can change
        // hands; it must not be used for further usbmuxd requests.
        case 0: return Phonelink(std::move(self.socket_), label);
        case 1: return std::unexpected(PhonelinkError::usbmuxd({K::BadCommand, {}}));
        case 2: return std::unexpected(PhonelinkError::usbmuxd({K::BadDevice, {}}));
        case 3: return std::unexpected(PhonelinkError::usbmuxd({K::ConnectionRefused, {}}));
        case 6: return std::unexpected(PhonelinkError::usbmuxd({K::BadVersion, {}}));
        // Covers every code without a case of its own, 4 and 5 among them.
        default: return std::unexpected(PhonelinkError::unexpected_response("unknown usbmuxd connect error code"));
    }
}

}  // namespace phonelink::usbmuxd
