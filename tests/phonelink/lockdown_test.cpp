/*
 * Checks LockdownClient against a simulated phone reached over a usbmuxd Unix socket. A test first
 * sets canned values or replies on Fixture::device, then calls client(), which registers the
 * device and connects, and afterwards compares both the returned results and the requests the
 * phone recorded. The cases follow the life of a connection: reading values, starting a session
 * that upgrades to TLS, and asking for the port of a service. Error replies must leave the
 * connection usable, while a failed TLS handshake must lose it.
 */
#include "services/lockdown.hpp"

#include <gtest/gtest.h>

#include "provider.hpp"
#include "simulated_phone.hpp"

using phonelink::PhonelinkError;
using phonelink::provider::UsbmuxdProvider;
using phonelink::services::lockdown::is_legacy_version;
using phonelink::services::lockdown::LockdownClient;
using phonelink::usbmuxd::UsbmuxdAddr;
namespace plist = tk_core::plist;
using Kind = PhonelinkError::Kind;

namespace {

// Entries keep the order in which they are listed, which matters to the tests that compare key
// order through keys_of().
plist::Dict dict(std::initializer_list<std::pair<const char*, plist::Value>> entries) {
    plist::Dict d;
    for (const auto& [k, v] : entries) d.set(k, v);
    return d;
}

// Gives the keys in iteration order, so a comparison catches a surplus or missing key as well as a
// changed order on the wire.
std::vector<std::string> keys_of(const plist::Dict& d) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : d) keys.push_back(k);
    return keys;
}

// Phone, device and connection settings for one test. `phone` must be declared before `device`,
// whose initialiser takes the phone's certificates.
struct Fixture {
    tk_test::SimulatedPhone phone;
    tk_test::SimDevice device = tk_test::SimDevice::typical(phone.certs(), 1, "UDID-1");

    // Makes a new provider on each call. The id 1 and "UDID-1" have to match the ones given to
    // typical() above, and "threadkeep" is the label expected in the recorded requests.
    UsbmuxdProvider provider() {
        return UsbmuxdProvider(UsbmuxdAddr{UsbmuxdAddr::UnixSocket{phone.socket_path()}}, 0, "UDID-1", 1,
                               "threadkeep");
    }
    // Change `device` before calling this, since the device is registered here. A failed connect
    // throws because the ASSERT macros cannot be used in a function that returns a value;
    // GoogleTest reports the exception as a failure.
    LockdownClient client() {
        phone.add_device(device);
        auto c = LockdownClient::connect(provider());
        if (!c) throw std::runtime_error(c.error().message());
        return std::move(*c);
    }
    // Requests of the first recorded connection, oldest first. at(0) throws if the phone recorded
    // none.
    std::vector<plist::Dict> requests() { return phone.lockdown_records().at(0).requests; }
};

TEST(LockdownLegacy, MajorVersionBelowFive) {
    // The part before the first dot is read as an unsigned number and compared with 5, so "004.2"
    // gives 4 and is legacy. A plus sign is accepted. A major part that does not parse, such as
    // "-4" or "4a", counts as not legacy.
    const std::pair<const char*, bool> cases[] = {{"4.3.5", true}, {"17.2", false}, {"5", false}, {"+4.1", true},
                                                  {"", false},     {".4", false},   {"300.1", false}, {"-4", false},
                                                  {"+", false},    {"4a.1", false}, {"004.2", true}};
    for (const auto& [version, legacy] : cases) EXPECT_EQ(is_legacy_version(version), legacy) << version;
}

TEST(Lockdown, GetValueSendsLabelRequestAndKeyOnly) {
    Fixture f;
    f.device.values["Count"] = plist::Value(7);
    // The same key has a different value at the top level, so the answer shows whether the domain
    // was used.
    f.device.domains["com.apple.disk_usage"] = dict({{"DeviceName", "in the domain"}});
    auto client = f.client();
    EXPECT_EQ(*client.get_value("DeviceName", std::nullopt)->as_string(), "Anna's iPhone");
    EXPECT_EQ(client.get_value("Count", std::nullopt).value(), plist::Value(7));
    auto all = client.get_value(std::nullopt, std::nullopt);
    ASSERT_TRUE(all && all->as_dict());
    EXPECT_EQ(*all->as_dict()->find("Count"), plist::Value(7));
    EXPECT_EQ(*client.get_value("DeviceName", "com.apple.disk_usage")->as_string(), "in the domain");
    auto sent = f.requests();
    EXPECT_EQ(sent[0], dict({{"Label", "threadkeep"}, {"Request", "GetValue"}, {"Key", "DeviceName"}}));
    // The third request asked for everything: a key or domain that was not given is left out of
    // the request, not sent as an empty value.
    EXPECT_EQ(keys_of(sent[2]), (std::vector<std::string>{"Label", "Request"}));
    EXPECT_EQ(keys_of(sent[3]), (std::vector<std::string>{"Label", "Request", "Key", "Domain"}));
}

TEST(Lockdown, GetValueFailuresLeaveTheConnectionUsable) {
    Fixture f;
    f.device.value_replies["ProductType"] = dict({{"Error", "GetProhibited"}});
    // This reply has neither an Error nor a Value, so the client has to notice the gap itself.
    f.device.value_replies["Nothing"] = dict({{"Request", "GetValue"}});
    auto client = f.client();
    EXPECT_EQ(client.get_value("ProductType", std::nullopt).error().kind(), Kind::GetProhibited);
    EXPECT_EQ(client.get_value("Nothing", std::nullopt).error().message(),
              "unexpected response from device: missing Value in GetValue response");
    // Both failures came as complete replies, so the next request still finds its own answer on
    // the connection.
    EXPECT_TRUE(client.get_value("DeviceName", std::nullopt));
}

TEST(Lockdown, SessionUpgradesToTlsWithThePairingRecord) {
    Fixture f;
    // A major version below 5 is what makes start_session() return true further down.
    f.device.values["ProductVersion"] = plist::Value("4.3.5");
    f.device.services["com.apple.mobilebackup2"] = {49152, false};
    auto client = f.client();
    auto record = f.provider().get_pairing_file().value();
    auto legacy = client.start_session(record);
    ASSERT_TRUE(legacy) << legacy.error().message() << " " << legacy.error().cause();
    EXPECT_TRUE(*legacy);
    EXPECT_EQ(client.session_id(), "SIM-SESSION-1");
    EXPECT_EQ(*client.get_value("DeviceName", std::nullopt)->as_string(), "Anna's iPhone");
    auto port = client.start_service("com.apple.mobilebackup2");
    ASSERT_TRUE(port);
    EXPECT_EQ(port->first, 49152);
    EXPECT_FALSE(port->second);

    auto log = f.phone.lockdown_records().at(0);
    EXPECT_EQ(log.tls_server_name, "Device");
    // In order: the ProductVersion lookup that start_session() makes, StartSession, the DeviceName
    // lookup and StartService.
    ASSERT_EQ(log.requests.size(), 4u);
    EXPECT_EQ(log.requests[1], dict({{"Label", "threadkeep"}, {"Request", "StartSession"}, {"HostID", record.host_id},
                                     {"SystemBUID", record.system_buid}}));
    // The switch to TLS comes after the StartSession reply, so the first two requests are in the
    // clear and the later ones are encrypted.
    EXPECT_EQ(log.under_tls, (std::vector<bool>{false, false, true, true}));
    // Unlike GetValue and StartSession, this request carries no Label.
    EXPECT_EQ(log.requests[3], dict({{"Request", "StartService"}, {"Service", "com.apple.mobilebackup2"}}));
}

TEST(Lockdown, SessionStartReplies) {
    struct Case {
        const char* name;
        std::optional<plist::Dict> reply;
        std::string error;  // empty: the session starts
    };
    // EnableSessionSSL must be a real boolean: the integer 1 counts as missing, and false is
    // refused because a session without TLS is not supported. A missing session id is tolerated.
    const Case cases[] = {
        {"no session id", dict({{"EnableSessionSSL", true}}), ""},
        {"ssl as integer", dict({{"EnableSessionSSL", 1}}),
         "unexpected response from device: missing EnableSessionSSL in StartSession response"},
        {"ssl false", dict({{"EnableSessionSSL", false}}),
         "unexpected response from device: EnableSessionSSL is false in StartSession response"},
        {"untrusted host", dict({{"Error", "InvalidHostID"}}), "device does not have pairing file"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.device.start_session_reply = c.reply;
        // start_session() also looks up the version. A refused lookup must not stop the session;
        // it makes the result false, meaning not legacy.
        f.device.value_replies["ProductVersion"] = dict({{"Error", "GetProhibited"}});
        auto client = f.client();
        auto started = client.start_session(f.provider().get_pairing_file().value());
        if (c.error.empty()) {
            ASSERT_TRUE(started) << c.name;
            EXPECT_FALSE(*started);
            EXPECT_FALSE(client.session_id());
        } else {
            ASSERT_FALSE(started) << c.name;
            EXPECT_EQ(started.error().message(), c.error);
        }
    }
}

TEST(Lockdown, RefusedPhoneCertificateLosesTheConnection) {
    Fixture f;
    f.device.tls.identity = tk_test::make_root("Device");  // neither the record's device nor chained
    auto client = f.client();
    auto started = client.start_session(f.provider().get_pairing_file().value());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), Kind::Socket);
    // The connection was given up to the handshake that failed, so later calls report that none is
    // left instead of writing to a half-upgraded stream.
    EXPECT_EQ(client.get_value("DeviceName", std::nullopt).error().kind(), Kind::NoEstablishedConnection);
}

TEST(Lockdown, StartServiceRoutesByServiceName) {
    Fixture f;
    f.device.services["com.apple.mobilebackup2"] = {49170, true};
    f.device.services["com.apple.mobile.installation_proxy"] = {49171, false};
    auto client = f.client();
    // No session is started first: the request itself does not depend on one.
    EXPECT_EQ(client.start_service("com.apple.mobile.installation_proxy").value(),
              (std::pair<std::uint16_t, bool>{49171, false}));
    EXPECT_EQ(client.start_service("com.apple.mobilebackup2").value(),
              (std::pair<std::uint16_t, bool>{49170, true}));
    auto unknown = client.start_service("com.apple.afc");
    ASSERT_FALSE(unknown);
    // An error name without a kind of its own is passed on inside the message.
    EXPECT_EQ(unknown.error().message(), "unknown error `InvalidService` returned from device");
    // The refused name is recorded too, so this list shows what was asked for, not what was
    // started.
    EXPECT_EQ(f.phone.started_services(),
              (std::vector<std::string>{"com.apple.mobile.installation_proxy", "com.apple.mobilebackup2",
                                        "com.apple.afc"}));
}

TEST(Lockdown, StartServiceReplies) {
    struct Case {
        plist::Dict reply;
        std::optional<std::pair<std::uint16_t, bool>> result;
        std::string error;
    };
    // Port must be an integer that fits 16 bits. Cut down to 16 bits, 65537 would silently become
    // port 1, so it is refused. EnableServiceSSL is lenient by contrast: when it is absent or not
    // a boolean, the service is taken as plain.
    const Case cases[] = {
        {dict({{"Port", 49152}}), std::pair<std::uint16_t, bool>{49152, false}, ""},
        {dict({{"Port", 49152}, {"EnableServiceSSL", true}}), std::pair<std::uint16_t, bool>{49152, true}, ""},
        {dict({{"Port", 49152}, {"EnableServiceSSL", "yes"}}), std::pair<std::uint16_t, bool>{49152, false}, ""},
        {dict({{"Port", 65537}}), std::nullopt, "unexpected response from device: Port is out of range in StartService response"},
        {dict({{"Port", -1}}), std::nullopt,
         "unexpected response from device: Port is not an unsigned integer in StartService response"},
        {dict({{"Port", "49152"}}), std::nullopt, "unexpected response from device: missing Port in StartService response"},
        {dict({{"Error", "ServiceProhibited"}}), std::nullopt, "unknown error `ServiceProhibited` returned from device"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.device.start_service_reply = c.reply;
        auto client = f.client();
        auto got = client.start_service_with_escrow("com.apple.mobilebackup2", std::string("bag"));
        if (c.result) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.result);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.error);
        }
        // StartService is the first request on this connection, and the escrow bag is added after
        // the two usual keys.
        EXPECT_EQ(keys_of(f.requests().at(0)), (std::vector<std::string>{"Request", "Service", "EscrowBag"}));
    }
}

}  // namespace
