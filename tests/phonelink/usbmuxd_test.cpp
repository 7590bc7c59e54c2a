/*
 * Exercises the client side of the usbmuxd protocol over Unix sockets: listing devices, fetching
 * pair records and turning a daemon connection into a link to a device port. A simulated phone
 * answers from the devices added to it or with canned bytes, and records the requests so that they
 * can be compared. Provider tests then cover the layer that opens daemon connections by itself.
 * The last tests use a daemon that is silent, slow or not accepting, and check that deadlines and
 * cancellation end the wait.
 */
#include "usbmuxd.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "provider.hpp"
#include "scoped_env.hpp"
#include "silent_peer.hpp"
#include "simulated_phone.hpp"

#include <atomic>
#include <cstring>
#include <vector>
#include <future>
#include <functional>

using phonelink::PhonelinkError;
using phonelink::usbmuxd::Connection;
using phonelink::usbmuxd::DeviceListResponse;
using phonelink::usbmuxd::UsbmuxdAddr;
using phonelink::usbmuxd::UsbmuxdConnection;
namespace plist = tk_core::plist;
using Kind = PhonelinkError::Kind;

namespace {

UsbmuxdAddr addr_of(const tk_test::SimulatedPhone& phone) {
    return UsbmuxdAddr{UsbmuxdAddr::UnixSocket{phone.socket_path()}};
}

// Opens the daemon socket and gives it up to the link: connect_to_device is called on an rvalue
// because after a successful reply the same socket carries the device's traffic. An error from
// either step is returned as it is.
std::expected<phonelink::Phonelink, PhonelinkError> connect_device(const tk_test::SimulatedPhone& phone,
                                                                    std::uint32_t device_id) {
    auto connection = addr_of(phone).connect(0);
    if (!connection) return std::unexpected(connection.error());
    return std::move(*connection).connect_to_device(device_id, 62078, "threadkeep");
}

// Low byte first, so 300 becomes 2C 01 00 00. This is the reverse of the big-endian length used in
// frames to the device.
std::string le32(std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// Four little-endian words and then the body. The first word counts the 16 header bytes too, so a
// 100-byte body gives 116. The other three have the values the client puts in its own requests.
std::string packet(const std::string& body) { return le32(16 + body.size()) + le32(1) + le32(8) + le32(0) + body; }

std::string xml(const plist::Dict& d) { return plist::write_xml(plist::Value(d)).value(); }

TEST(Usbmuxd, ListDevicesSendsOnePacketAndReadsTheList) {
    tk_test::SimulatedPhone phone;
    phone.add_device(tk_test::SimDevice::typical(phone.certs(), 7, "UDID-USB"));
    // Connection types are compared with case: "usb" is not taken for USB. The device stays in the
    // list as Unknown, with the original text kept.
    tk_test::SimDevice lower;
    lower.device_id = 8;
    lower.udid = "UDID-LOWER";
    lower.connection_type = "usb";
    phone.add_device(lower);
    tk_test::SimDevice network;
    network.device_id = 9;
    network.udid = "UDID-NET";
    network.connection_type = "Network";  // no address: left out
    phone.add_device(network);

    auto connection = addr_of(phone).connect(0);
    ASSERT_TRUE(connection);
    auto devices = connection->get_devices();
    ASSERT_TRUE(devices) << devices.error().message();
    // Three devices were added. The network one without an address is dropped, and the rest of the
    // list is still returned.
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_EQ((*devices)[0].udid, "UDID-USB");
    EXPECT_EQ((*devices)[0].device_id, 7u);
    EXPECT_EQ((*devices)[0].connection_type.type, Connection::Type::Usb);
    EXPECT_EQ((*devices)[1].connection_type, (Connection{Connection::Type::Unknown, {}, "usb"}));

    plist::Dict expected;
    expected.set("MessageType", "ListDevices");
    expected.set("ClientVersionString", "phonelink-rs");
    expected.set("kLibUSBMuxVersion", 3);
    auto requests = phone.daemon_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], expected);
    auto body_size = xml(expected).size();
    // Checks the raw header as well, with the size worked out from the same document the client
    // should have sent.
    EXPECT_EQ(phone.daemon_headers()[0], le32(16 + body_size) + le32(1) + le32(8) + le32(0));
    // The connection stays usable.
    EXPECT_TRUE(connection->get_devices());
}

TEST(Usbmuxd, ReadsBinaryRepliesAndEmptyLists) {
    tk_test::SimulatedPhone phone;
    // The body format is the daemon's choice: the client must read a binary property list although
    // it sends XML.
    phone.set_binary_replies(true);
    auto devices = addr_of(phone).connect(0)->get_devices();
    ASSERT_TRUE(devices);
    // An empty list is a success with no entries, not an error.
    EXPECT_TRUE(devices->empty());
    phone.add_device(tk_test::SimDevice::typical(phone.certs(), 1, "U1"));
    EXPECT_EQ(addr_of(phone).connect(0)->get_devices()->size(), 1u);
}

TEST(Usbmuxd, BrokenDaemonReplies) {
    struct Case {
        const char* name;
        std::string reply;
        Kind kind;
    };
    // Has all that an entry needs except SerialNumber. One unusable entry like this fails the
    // whole list, unlike a network device without an address, which is skipped.
    plist::Dict no_serial;
    {
        plist::Dict props;
        props.set("ConnectionType", "USB");
        plist::Dict entry;
        entry.set("DeviceID", 1);
        entry.set("Properties", plist::Value(props));
        no_serial.set("DeviceList", plist::Array{plist::Value(entry)});
    }
    plist::Dict id_too_big;
    {
        plist::Dict props;
        props.set("ConnectionType", "USB");
        props.set("SerialNumber", "S");
        plist::Dict entry;
        // 4294967296, one more than 32 bits can hold. Cut to 32 bits it would become device 0, so
        // it has to be refused.
        entry.set("DeviceID", std::int64_t{1} << 32);
        entry.set("Properties", plist::Value(props));
        id_too_big.set("DeviceList", plist::Array{plist::Value(entry)});
    }
    // The error kind tells where reading stopped: Plist for a complete packet with the wrong
    // content, Socket when the bytes run out, UnexpectedResponse for an impossible size. A size of
    // 100 promises 84 body bytes, of which five come. A size of 8 is less than the 16-byte header,
    // so subtracting the header from it would wrap around.
    const Case cases[] = {
        {"entry without SerialNumber", packet(xml(no_serial)), Kind::Plist},
        {"DeviceID beyond 32 bits", packet(xml(id_too_big)), Kind::Plist},
        {"no DeviceList", packet(xml(plist::Dict{})), Kind::Plist},
        {"body not a dict", packet(plist::write_xml(plist::Value(plist::Array{})).value()), Kind::Plist},
        {"header cut short", std::string("\x20\0\0\0", 4), Kind::Socket},
        {"body cut short", le32(100) + le32(1) + le32(8) + le32(0) + "<?xml", Kind::Socket},
        {"size below the header", le32(8) + le32(1) + le32(8) + le32(0), Kind::UnexpectedResponse},
        {"size far too large", le32(0xFFFFFFF0u) + le32(1) + le32(8) + le32(0), Kind::UnexpectedResponse},
    };
    for (const auto& c : cases) {
        tk_test::SimulatedPhone phone;
        phone.fault_next_daemon_reply(c.reply);
        auto devices = addr_of(phone).connect(0)->get_devices();
        ASSERT_FALSE(devices) << c.name;
        EXPECT_EQ(devices.error().kind(), c.kind) << c.name;
    }
}

TEST(Usbmuxd, ReplyHeaderFieldsOtherThanSizeAreIgnored) {
    tk_test::SimulatedPhone phone;
    plist::Dict reply;
    reply.set("DeviceList", plist::Array{});
    std::string body = xml(reply);
    // The size must be right, because it decides how much is read. The other three words differ on
    // purpose from the 1, 8 and 0 of a request.
    phone.fault_next_daemon_reply(le32(16 + body.size()) + le32(99) + le32(3) + le32(1234) + body);
    EXPECT_TRUE(addr_of(phone).connect(0)->get_devices());
}

TEST(Usbmuxd, NetworkAddresses) {
    // Fills the rest with zeros up to the given size, which must be at least as long as the listed
    // head.
    auto bytes = [](std::initializer_list<int> head, std::size_t size) {
        std::string b(size, '\0');
        std::size_t i = 0;
        for (int v : head) b[i++] = static_cast<char>(v);
        return b;
    };
    // Two layouts are accepted: a length byte followed by the family, here 16 and 2, or the family
    // in the first byte, as in the next line. In both, the IPv4 address is in bytes 4 to 7.
    std::string v4 = bytes({16, 2, 0, 0, 192, 168, 1, 20}, 16);
    std::string v4_family_only = bytes({2, 0, 0, 0, 10, 0, 0, 1}, 16);
    std::string v6 = bytes({28, 30, 0, 0, 0, 0, 0, 0, 0xfe, 0x80}, 28);
    // The IPv6 address takes bytes 8 to 23. With fe 80 at its start and 1 in its last byte it
    // reads fe80::1.
    v6[23] = 1;
    struct Case {
        std::optional<std::string> address;
        std::optional<std::string> connection;  // debug rendering; none: the entry is refused
        std::string error;
    };
    // A first byte of 16 or 28 is taken as a length and must agree with the family after it. {16,
    // 30} does not agree, so the device is kept as Unknown with the family in hexadecimal, 1E. An
    // address shorter than its kind needs is refused instead: {30} in 20 bytes lacks 8 of the 28,
    // and seven bytes are too few for any kind.
    const Case cases[] = {
        {v4, "Network(192.168.1.20)", ""},
        {v4_family_only, "Network(10.0.0.1)", ""},
        {bytes({16, 2}, 12), std::nullopt, "unexpected response from device: IPv4 network address too short, expected 16 bytes"},
        {bytes({16, 30}, 16), "Unknown(\"Network 1E\")", ""},
        {v6, "Network(fe80::1)", ""},
        {bytes({30}, 20), std::nullopt, "unexpected response from device: IPv6 network address too short, expected 28 bytes"},
        {bytes({28, 2}, 28), "Unknown(\"Network 02\")", ""},
        {bytes({5}, 16), "Unknown(\"Network 05\")", ""},
        {bytes({2}, 7), std::nullopt, "unexpected response from device: network address too short, expected at least 8 bytes"},
        {std::nullopt, std::nullopt, "unexpected response from device: network device missing NetworkAddress field"},
    };
    for (const auto& c : cases) {
        DeviceListResponse entry{3, "Network", c.address, "SERIAL"};
        auto device = entry.into_usbmuxd_dev();
        // Compares success with expectation first, so that the branches below read only the side
        // that is present.
        ASSERT_EQ(device.has_value(), c.connection.has_value()) << c.error;
        if (device) {
            EXPECT_EQ(device->connection_type.debug(), *c.connection);
            EXPECT_EQ(device->udid, "SERIAL");
        } else {
            EXPECT_EQ(device.error().message(), c.error);
        }
    }
}

TEST(Usbmuxd, ConnectResultCodes) {
    struct Case {
        std::uint64_t number;
        std::string error;  // empty: connected
    };
    // Zero means connected, and the listed codes have their own errors. 4 has none and is reported
    // as an unexpected response, so an unknown code is not mistaken for success.
    const Case cases[] = {
        {0, ""},
        {1, "bad command"},
        {2, "bad device"},
        {3, "device refused connection"},
        {6, "usb bad version"},
        {4, "unexpected response from device: unknown usbmuxd connect error code"},
    };
    for (const auto& c : cases) {
        tk_test::SimulatedPhone phone;
        auto device = tk_test::SimDevice::typical(phone.certs(), 5, "U5");
        device.connect_result = c.number;
        phone.add_device(device);
        auto link = connect_device(phone, 5);
        if (c.error.empty()) {
            ASSERT_TRUE(link) << link.error().message();
            EXPECT_EQ(link->label(), "threadkeep");
            // The same socket now carries lockdown.
            plist::Dict request;
            request.set("Request", "GetValue");
            request.set("Key", "DeviceName");
            // The reply arrives only if the link took over the daemon's socket at the right byte,
            // with nothing left over from the connect reply.
            ASSERT_TRUE(link->send_plist(plist::Value(request)));
            EXPECT_EQ(*link->read_plist()->find("Value")->as_string(), "Anna's iPhone");
        } else {
            ASSERT_FALSE(link);
            EXPECT_EQ(link.error().message(), c.error);
        }
        auto sent = phone.daemon_requests().at(0);
        // The port goes out with its two bytes swapped, in network order: 62078 is F27E in
        // hexadecimal, and 7EF2 is 32498.
        EXPECT_EQ(sent.find("PortNumber")->as_int64(), 32498);
        EXPECT_EQ(sent.find("DeviceID")->as_int64(), 5);
        // Also fixes the order of the entries in the request, which find() would not reveal.
        EXPECT_EQ(sent.entries().front().key, "MessageType");
    }
}

TEST(Usbmuxd, ConnectRepliesWithoutAUsableNumber) {
    // A negative number is still a number and counts as an unknown code. The string "0" is not
    // converted, since that would turn a malformed reply into a successful connection.
    const std::pair<plist::Value, std::string> cases[] = {
        {plist::Value(-1), "unexpected response from device: unknown usbmuxd connect error code"},
        {plist::Value("0"), "unexpected response from device: missing Number field in usbmuxd connect response"},
    };
    for (const auto& [number, error] : cases) {
        tk_test::SimulatedPhone phone;
        plist::Dict reply;
        reply.set("MessageType", "Result");
        reply.set("Number", number);
        phone.fault_next_daemon_reply(packet(xml(reply)));
        auto link = connect_device(phone, 1);
        ASSERT_FALSE(link);
        EXPECT_EQ(link.error().message(), error);
    }
    tk_test::SimulatedPhone phone;
    // An empty reply gives the same error as a Number of the wrong type.
    phone.fault_next_daemon_reply(packet(xml(plist::Dict{})));
    EXPECT_EQ(connect_device(phone, 1).error().message(),
              "unexpected response from device: missing Number field in usbmuxd connect response");
}

TEST(Usbmuxd, PairRecords) {
    tk_test::SimulatedPhone phone;
    auto paired = tk_test::SimDevice::typical(phone.certs(), 1, "PAIRED");
    auto unpaired = tk_test::SimDevice::typical(phone.certs(), 2, "UNPAIRED");
    // The device stays listed and only its record is gone, so the daemon answers the request but
    // without the data.
    unpaired.pair_record.reset();
    phone.add_device(paired);
    phone.add_device(unpaired);

    auto record = addr_of(phone).connect(0)->get_pair_record("PAIRED");
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(record->device_certificate, phone.certs().device.cert_der);
    EXPECT_EQ(record->udid, "PAIRED");
    // Requests are kept in order across connections, so index 0 is the one made for PAIRED.
    auto request = phone.daemon_requests().at(0);
    EXPECT_EQ(*request.find("PairRecordID")->as_string(), "PAIRED");

    auto missing = addr_of(phone).connect(0)->get_pair_record("UNPAIRED");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "unexpected response from device: missing PairRecordData in pair record response");
}

TEST(Usbmuxd, DefaultAddressAndMissingSocket) {
    EXPECT_EQ(UsbmuxdAddr::default_addr().debug(), "UnixSocket(\"/var/run/usbmuxd\")");
    tk_test::TempDir dir;
    // The directory exists but the socket does not, so the system's own error code must come
    // through unchanged.
    auto connection = UsbmuxdAddr::unix_socket((dir / "absent").string()).connect(0);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().kind(), Kind::Socket);
    EXPECT_EQ(connection.error().io_code(), std::errc::no_such_file_or_directory);
}

TEST(UsbmuxdProvider, FreshDaemonConnectionPerRequest) {
    tk_test::SimulatedPhone phone;
    phone.add_device(tk_test::SimDevice::typical(phone.certs(), 4, "U4"));
    phonelink::provider::UsbmuxdProvider provider(addr_of(phone), 0, "U4", 4, "threadkeep");
    EXPECT_EQ(provider.label(), "threadkeep");
    EXPECT_NE(provider.debug().find("udid: \"U4\""), std::string::npos);
    // Both links are held open together. A connection becomes the link itself, so the provider
    // cannot reuse it and must open another for the next request.
    auto a = provider.connect(62078);
    auto b = provider.connect(62078);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(provider.get_pairing_file());
    // Two connects and one pairing file make three packets. The count is taken before the refused
    // connect below, which would add a fourth.
    EXPECT_EQ(phone.daemon_headers().size(), 3u);
    // A port nothing listens on is refused by the daemon.
    EXPECT_EQ(provider.connect(49999).error().message(), "device refused connection");
}

TEST(UsbmuxdProvider, FailuresLeaveItUsable) {
    tk_test::TempDir dir;
    // Constructing the provider does not touch the socket; the missing path shows only when a
    // request is made.
    phonelink::provider::UsbmuxdProvider nowhere(UsbmuxdAddr{UsbmuxdAddr::UnixSocket{(dir / "none").string()}}, 0, "U",
                                                 1, "threadkeep");
    EXPECT_EQ(nowhere.connect(62078).error().kind(), Kind::Socket);
    EXPECT_EQ(nowhere.get_pairing_file().error().kind(), Kind::Socket);

    tk_test::SimulatedPhone phone;
    auto refusing = tk_test::SimDevice::typical(phone.certs(), 1, "U");
    // Affects connecting only. The pair record is still served, which shows below that a refusal
    // does not spoil the provider.
    refusing.connect_result = 3;
    phone.add_device(refusing);
    phonelink::provider::UsbmuxdProvider provider(addr_of(phone), 0, "U", 1, "threadkeep");
    auto refused = provider.connect(62078);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().usbmuxd_error()->kind, phonelink::UsbmuxdError::Kind::ConnectionRefused);
    EXPECT_TRUE(provider.get_pairing_file());
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// Every request the system makes of the daemon or through it, against one that never answers.
struct SilentStep {
    const char* name;
    // Reduces the different results of the steps to success or error, so that one loop can check
    // them all.
    std::function<std::expected<void, PhonelinkError>(const UsbmuxdAddr&)> run;
};

// Each step opens its own daemon connection from the address, so a step that timed out leaves
// nothing behind for the next. The UDID and device number are arbitrary, as the peer does not look
// them up.
const SilentStep silent_steps[] = {
    {"list devices", [](const UsbmuxdAddr& a) -> std::expected<void, PhonelinkError> {
         auto c = a.connect(0);
         if (!c) return std::unexpected(c.error());
         if (auto d = c->get_devices(); !d) return std::unexpected(d.error());
         return {};
     }},
    {"pair record", [](const UsbmuxdAddr& a) -> std::expected<void, PhonelinkError> {
         if (auto r = phonelink::provider::UsbmuxdProvider(a, 0, "U", 1, "t").get_pairing_file(); !r)
             return std::unexpected(r.error());
         return {};
     }},
    {"connect to a port", [](const UsbmuxdAddr& a) -> std::expected<void, PhonelinkError> {
         if (auto r = phonelink::provider::UsbmuxdProvider(a, 0, "U", 1, "t").connect(62078); !r)
             return std::unexpected(r.error());
         return {};
     }},
};

}  // namespace

// A reply every step would accept, or at least read whole, were it waited for.
std::string acceptable_reply() {
    // DeviceList satisfies the listing, and Number 0 the connect. The pair record step would find
    // no record data and fail with a response error, which is still distinct from a timeout.
    plist::Dict reply;
    reply.set("DeviceList", plist::Array{});
    reply.set("MessageType", "Result");
    reply.set("Number", 0);
    return phonelink::usbmuxd::RawPacket::make(reply, 1, 8, 0)->bytes();
}

// A daemon that never answers, and one that answers a byte every 20 ms: each request is bounded
// whole by its patience, so the trickle, which would take seconds, never arrives.
TEST(Patience, ASilentOrTricklingDaemonFailsAtTheDeadline) {
    tk_test::SilentPeer silent;
    // In 300 ms about 15 bytes arrive, roughly the header alone. A limit renewed by each byte
    // would not expire, as the bytes come only 20 ms apart.
    tk_test::SilentPeer trickling(acceptable_reply(), 20ms);
    for (const tk_test::SilentPeer* peer : {&silent, &trickling}) {
        SCOPED_TRACE(peer == &silent ? "silent" : "trickling");
        for (const auto& step : silent_steps) {
            SCOPED_TRACE(step.name);
            auto r = step.run(UsbmuxdAddr::unix_socket(peer->socket_path(), {300ms, nullptr}));
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), Kind::Socket);
            // The kind alone would not do, since a connection closed early is a Socket error too.
            // The code shows that the deadline ended the wait.
            EXPECT_EQ(r.error().io_code(), std::errc::timed_out);
        }
    }
}

TEST(Patience, ACancelEndsAWaitForASilentDaemon) {
    tk_test::SilentPeer silent;
    // The silent peer is shared by the steps and counts requests in total, so the expected number
    // grows with each one.
    std::size_t asked = 0;
    for (const auto& step : silent_steps) {
        SCOPED_TRACE(step.name);
        // Declared before the future, so it is destroyed after it: the future's destructor waits
        // for the task, which may still be reading this flag.
        std::atomic<bool> cancel{false};
        auto waiting = std::async(std::launch::async, [&] {
            // With a patience of an hour, a result within the 60 s below can come only from the
            // cancel.
            return step.run(UsbmuxdAddr::unix_socket(silent.socket_path(), {std::chrono::hours(1), &cancel}));
        });
        // Raised only once the request waits for its answer.
        ASSERT_TRUE(silent.wait_for_requests(++asked));
        cancel = true;
        ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
        auto r = waiting.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().io_code(), std::errc::operation_canceled);
    }
}

// A daemon that has stopped accepting, its queue full: connecting waits no longer than the
// patience. Closing the listener is only the last resort that frees a connect waiting for good.
TEST(Patience, ConnectingToAFullQueueFailsAtTheDeadline) {
    tk_test::TempDir dir;
    const std::string path = (dir / "usbmuxd").string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Even a backlog of zero may admit some connections, so the loop below fills the queue by
    // trial instead of relying on a count.
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> queued;
    for (;;) {
        // Non-blocking, so that a full queue makes connect fail and ends the loop instead of
        // hanging the test.
        const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(c);
            break;
        }
        // Kept open so that these connections go on occupying the queue while the client tries to
        // get in.
        queued.push_back(c);
    }
    auto waiting = std::async(std::launch::async,
                              [&] { return UsbmuxdAddr::unix_socket(path, {300ms, nullptr}).connect(0); });
    // Recorded before the listener is closed, because closing it also ends a stuck connect and
    // would hide that the patience was not kept.
    const bool ended = waiting.wait_for(60s) == std::future_status::ready;
    ::close(listener);
    // Cleared up before the assertions, since a failed ASSERT leaves the function at once.
    for (int c : queued) ::close(c);
    ASSERT_TRUE(ended) << "connecting waited past its patience";
    auto r = waiting.get();
    ASSERT_FALSE(r);
    // Tells the deadline apart from the error a connect gets when the listener goes away.
    EXPECT_EQ(r.error().io_code(), std::errc::timed_out);
}
