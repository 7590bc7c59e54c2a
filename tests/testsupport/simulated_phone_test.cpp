// The simulated phone answers as a real phone and its daemon do, so that the
// device-link tests built on it stay meaningful.
#include "simulated_phone.hpp"

#include <gtest/gtest.h>

#include "installation_proxy_peer.hpp"
#include "provider.hpp"
#include "services/lockdown.hpp"
#include "usbmuxd.hpp"

namespace tk_test {
namespace {

using phonelink::services::lockdown::LockdownClient;
using phonelink::usbmuxd::UsbmuxdAddr;

// Entries go in one by one through set, so a test can spell a request or a reply inline, with
// dicts nested inside dicts.
plist::Dict dict(std::initializer_list<std::pair<const char*, plist::Value>> entries) {
    plist::Dict d;
    for (const auto& [k, v] : entries) d.set(k, v);
    return d;
}

// The order of the members matters: they are initialised as declared, and device is built from
// phone.certs(), so phone has to exist first.
struct Attached {
    SimulatedPhone phone;
    SimDevice device = SimDevice::typical(phone.certs(), 1, "UDID-1");

    UsbmuxdAddr addr() const { return UsbmuxdAddr{UsbmuxdAddr::UnixSocket{phone.socket_path()}}; }
    // Hands the device to the phone and then connects, so a test fills in the device's values,
    // domains and services before it calls this.
    LockdownClient lockdown() {
        phone.add_device(device);
        phonelink::provider::UsbmuxdProvider provider(addr(), 0, device.udid, device.device_id, "threadkeep");
        return LockdownClient::connect(provider).value();
    }
};

// One request on the lockdown connection, answered as the phone's daemon answers it.
plist::Dict ask(LockdownClient& client, const plist::Dict& request) {
    // EXPECT is used here because gtest's ASSERT macros return without a value, which a function
    // that returns a dict can't do.
    EXPECT_TRUE(client.connection().send_plist(plist::Value(request)));
    auto reply = client.connection().read_plist_value();
    EXPECT_TRUE(reply && reply->as_dict());
    // A missing reply, or one that is no dict, becomes an empty dict. The expected replies in
    // these tests have keys, so the caller's comparison fails as well.
    return reply && reply->as_dict() ? *reply->as_dict() : plist::Dict{};
}

// The cases share one connection, so they also show that a reply with an Error leaves it usable
// for the next request.
TEST(SimulatedLockdown, AnswersAsThePhonesDaemon) {
    Attached a;
    a.device.values = {{"DeviceName", plist::Value("Anna's iPhone")},
                       {"ProductVersion", plist::Value("17.4.1")}};
    // The capacity is put in this domain and the name among the device's own values, so a lookup
    // that mixed the two up would answer the case of a device key asked in a domain.
    a.device.domains["com.apple.disk_usage"] = dict({{"TotalDiskCapacity", 128}});
    auto client = a.lockdown();
    struct Case {
        const char* name;
        plist::Dict request;
        plist::Dict reply;
    };
    // A reply repeats the Request and whichever of Domain, Key and Service was sent, but not the
    // Label. On failure an Error stands where the Value or the Port would be.
    const Case cases[] = {
        {"query type", dict({{"Label", "t"}, {"Request", "QueryType"}}),
         dict({{"Request", "QueryType"}, {"Type", "com.apple.mobile.lockdown"}})},
        {"one value", dict({{"Request", "GetValue"}, {"Key", "DeviceName"}}),
         dict({{"Key", "DeviceName"}, {"Request", "GetValue"}, {"Value", "Anna's iPhone"}})},
        {"every value", dict({{"Request", "GetValue"}}),
         dict({{"Request", "GetValue"},
               {"Value", dict({{"DeviceName", "Anna's iPhone"}, {"ProductVersion", "17.4.1"}})}})},
        {"a domain", dict({{"Request", "GetValue"}, {"Domain", "com.apple.disk_usage"}}),
         dict({{"Domain", "com.apple.disk_usage"},
               {"Request", "GetValue"},
               {"Value", dict({{"TotalDiskCapacity", 128}})}})},
        {"a key of a domain",
         dict({{"Request", "GetValue"}, {"Domain", "com.apple.disk_usage"}, {"Key", "TotalDiskCapacity"}}),
         dict({{"Domain", "com.apple.disk_usage"},
               {"Key", "TotalDiskCapacity"},
               {"Request", "GetValue"},
               {"Value", 128}})},
        {"a device key asked in a domain",
         dict({{"Request", "GetValue"}, {"Domain", "com.apple.disk_usage"}, {"Key", "DeviceName"}}),
         dict({{"Domain", "com.apple.disk_usage"},
               {"Key", "DeviceName"},
               {"Request", "GetValue"},
               {"Error", "MissingValue"}})},
        {"an unknown domain", dict({{"Request", "GetValue"}, {"Domain", "com.example"}}),
         dict({{"Domain", "com.example"}, {"Request", "GetValue"}, {"Error", "MissingValue"}})},
        {"an unknown service", dict({{"Request", "StartService"}, {"Service", "com.apple.afc"}}),
         dict({{"Error", "InvalidService"}, {"Request", "StartService"}, {"Service", "com.apple.afc"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole replies are compared, so a key too many fails just as a missing or wrong one does.
        EXPECT_EQ(plist::Value(ask(client, c.request)), plist::Value(c.reply));
    }
}

TEST(SimulatedLockdown, StartServiceSendsEachServiceToItsOwnPort) {
    Attached a;
    auto apps = std::make_shared<InstalledApps>();
    install_installation_proxy(a.phone, a.device, 49200, apps);
    // With false here the reply expected below has no EnableServiceSSL key at all, rather than one
    // set to false.
    a.device.services["com.apple.mobilebackup2"] = {49201, false};
    auto client = a.lockdown();
    EXPECT_EQ(plist::Value(
                  ask(client, dict({{"Request", "StartService"}, {"Service", installation_proxy_service}}))),
              plist::Value(dict({{"EnableServiceSSL", true},
                                 {"Port", 49200},
                                 {"Request", "StartService"},
                                 {"Service", installation_proxy_service}})));
    EXPECT_EQ(plist::Value(
                  ask(client, dict({{"Request", "StartService"}, {"Service", "com.apple.mobilebackup2"}}))),
              plist::Value(dict(
                  {{"Port", 49201}, {"Request", "StartService"}, {"Service", "com.apple.mobilebackup2"}})));
    // The phone's list keeps the order of the requests, the installation proxy first.
    EXPECT_EQ(a.phone.started_services(),
              (std::vector<std::string>{installation_proxy_service, "com.apple.mobilebackup2"}));
}

TEST(SimulatedDaemon, ReadBuidAndListen) {
    Attached a;
    // This device is attached before anyone listens, so the listener has to be told of it without
    // a new event.
    a.phone.add_device(a.device);
    auto buid = a.addr().connect(7).value();
    ASSERT_TRUE(buid.write_plist(dict({{"MessageType", "ReadBUID"}})));
    EXPECT_EQ(plist::Value(buid.read_plist().value()), plist::Value(dict({{"BUID", system_buid}})));

    // Listen gets a connection of its own, since events keep arriving on it after the reply.
    auto listen = a.addr().connect(8).value();
    ASSERT_TRUE(listen.write_plist(dict({{"MessageType", "Listen"}})));
    EXPECT_EQ(plist::Value(listen.read_plist().value()),
              plist::Value(dict({{"MessageType", "Result"}, {"Number", 0}})));
    // Messages are read in the order they were sent: the Result first, then the device that was
    // already there.
    auto first = listen.read_plist().value();
    EXPECT_EQ(*first.find("MessageType"), plist::Value("Attached"));
    EXPECT_EQ(*first.find("DeviceID"), plist::Value(1));
    // The second device comes while the connection is listening, so the next message must be about
    // device 2.
    a.phone.add_device(SimDevice::typical(a.phone.certs(), 2, "UDID-2"));
    auto later = listen.read_plist().value();
    EXPECT_EQ(*later.find("DeviceID"), plist::Value(2));
    EXPECT_EQ(*later.find("Properties")->as_dict()->find("SerialNumber"), plist::Value("UDID-2"));
}

}  // namespace
}  // namespace tk_test
