/*
 * Runs list_phones() against simulated daemons reached through the TK_USBMUXD_SOCKET variable, so
 * no real phone takes part. The call asks the daemon for its devices and then each USB phone for
 * four values, and the tests disturb one of these stages at a time. A failure at the daemon fails
 * the whole call, while a failing phone keeps its entry with empty values and, if it is too slow,
 * a note. Tests with silent or slow peers pass a short patience, so that the deadline ends the
 * wait.
 */
#include "backup/phones.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "backup/friendly.hpp"
#include "platform/words.hpp"
#include "scoped_env.hpp"
#include "silent_peer.hpp"
#include "simulated_phone.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace plist = tk_core::plist;
using tk_core::backup::list_phones;

namespace {

// The phone comes first because env reads its socket path. An Attached has to exist before
// list_phones() is called, or the call would look for another socket.
struct Attached {
    tk_test::SimulatedPhone phone;
    tk_test::ScopedEnv env{"TK_USBMUXD_SOCKET", phone.socket_path()};
};

// The first byte holds the length of the whole value, and bytes not assigned stay zero. 192 and
// 168 are beyond the range of a signed char, hence the casts.
std::string ipv4_address() {
    std::string b(16, '\0');
    b[0] = 16;
    b[1] = 2;
    b[4] = static_cast<char>(192);
    b[5] = static_cast<char>(168);
    b[7] = 9;
    return b;
}

// No phone is a success with an empty list; only an unreachable or failing service is an error.
TEST(ListPhones, NothingAttachedIsAnEmptyList) {
    Attached a;
    auto phones = list_phones();
    ASSERT_TRUE(phones) << phones.error().message();
    EXPECT_TRUE(phones->empty());
}

TEST(ListPhones, UsbPhonesInDaemonOrderWithTheirValues) {
    Attached a;
    auto first = tk_test::SimDevice::typical(a.phone.certs(), 1, "UDID-A");
    auto second = tk_test::SimDevice::typical(a.phone.certs(), 2, "UDID-B");
    // The second phone gives one usable value and three unusable ones: a number instead of text, a
    // reply without a value and an error reply. Each of the three becomes null by itself, without
    // costing the phone its entry or its model.
    second.values["ProductType"] = plist::Value("iPhone9,1");
    second.values["ProductVersion"] = plist::Value(17);                                    // not a text
    second.value_replies["DeviceName"] = plist::Dict{};                                    // no Value
    second.value_replies["SerialNumber"] = [] {
        plist::Dict d;
        d.set("Error", "GetProhibited");
        return d;
    }();
    // The first phone seen again over the network, under the same UDID. Together with wifi_only it
    // shows that network entries are left out as such, and not merely as duplicates of a USB
    // entry.
    auto first_on_wifi = first;
    first_on_wifi.device_id = 3;
    first_on_wifi.connection_type = "Network";
    first_on_wifi.network_address = ipv4_address();
    auto wifi_only = tk_test::SimDevice::typical(a.phone.certs(), 4, "UDID-WIFI");
    wifi_only.connection_type = "Network";
    wifi_only.network_address = ipv4_address();
    // The network entries stand between and after the USB ones, so the result A, B needs a filter
    // that keeps the daemon's order.
    a.phone.add_device(first);
    a.phone.add_device(first_on_wifi);
    a.phone.add_device(second);
    a.phone.add_device(wifi_only);

    auto phones = list_phones();
    ASSERT_TRUE(phones) << phones.error().message();
    ASSERT_EQ(phones->size(), 2u);
    EXPECT_EQ(tk_core::json::dump(to_json((*phones)[0])),
              R"j({"udid":"UDID-A","info":{"model":"iPhone 15 Pro (iPhone16,1)","ios_version":"17.4.1",)j"
              R"j("name":"Anna's iPhone","udid":"UDID-A","serial":"F2LXK0ABCDEF"},"note":null})j");
    EXPECT_EQ(tk_core::json::dump(to_json((*phones)[1])),
              R"({"udid":"UDID-B","info":{"model":"iPhone9,1","ios_version":null,"name":null,"udid":"UDID-B",)"
              R"("serial":null},"note":null})");

    // Each phone was asked on one connection, the four keys in order, without a session.
    auto records = a.phone.lockdown_records();
    // Four device entries but two connections, so the network ones were not contacted at all.
    ASSERT_EQ(records.size(), 2u);
    std::vector<std::string> keys;
    for (const auto& r : records[1].requests) {
        EXPECT_EQ(*r.find("Label")->as_string(), "threadkeep");
        EXPECT_EQ(r.find("Domain"), nullptr);
        keys.push_back(*r.find("Key")->as_string());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"ProductType", "ProductVersion", "DeviceName", "SerialNumber"}));
}

TEST(ListPhones, APhoneThatRefusesLockdownIsListedWithItsUdid) {
    Attached a;
    auto refusing = tk_test::SimDevice::typical(a.phone.certs(), 1, "UDID-R");
    // With a non-zero result the connection to the phone is not made. The UDID is still known from
    // the device list and fills both places in the JSON. The note stays null, since the phone was
    // refused and not too slow.
    refusing.connect_result = 3;
    a.phone.add_device(refusing);
    auto phones = list_phones();
    ASSERT_TRUE(phones);
    ASSERT_EQ(phones->size(), 1u);
    EXPECT_EQ(tk_core::json::dump(to_json((*phones)[0])),
              R"({"udid":"UDID-R","info":{"model":null,"ios_version":null,"name":null,"udid":"UDID-R","serial":null},)"
              R"("note":null})");
}

// A phone that never answers its describing, and one that answers a byte every 20 ms (its four
// replies would take seconds): each is listed after the patience, saying it does not answer,
// and the phone before it is described as ever.
TEST(ListPhones, APhoneThatDoesNotAnswerInTimeIsListedAsSuch) {
    struct Case {
        const char* name;
        bool silent;
        std::chrono::milliseconds trickle;
    };
    // A timeout that restarts with each received byte would pass the silent case but never fire in
    // the trickling one. At 20 ms a byte, the 500 ms below let about 25 bytes through, far fewer
    // than four replies need, so the limit has to cover the whole exchange.
    for (const Case& c : {Case{"silent", true, {}}, Case{"trickling", false, std::chrono::milliseconds(20)}}) {
        SCOPED_TRACE(c.name);
        Attached a;
        a.phone.add_device(tk_test::SimDevice::typical(a.phone.certs(), 1, "UDID-A"));
        auto slow = tk_test::SimDevice::typical(a.phone.certs(), 2, "UDID-S");
        slow.lockdown_silent = c.silent;
        slow.lockdown_trickle = c.trickle;
        a.phone.add_device(slow);

        auto phones = list_phones({std::chrono::milliseconds(500), nullptr});
        ASSERT_TRUE(phones) << phones.error().message();
        ASSERT_EQ(phones->size(), 2u);
        EXPECT_EQ((*phones)[0].info.name, "Anna's iPhone");
        EXPECT_EQ((*phones)[0].note, std::nullopt);
        EXPECT_EQ(tk_core::json::dump(to_json((*phones)[1])),
                  R"({"udid":"UDID-S","info":{"model":null,"ios_version":null,"name":null,"udid":"UDID-S",)"
                  R"("serial":null},"note":"This iPhone does not answer. Unlock it, tap Trust if it asks, or )"
                  R"(reconnect the cable."})");
    }
}

// A socket file with nothing listening, as a daemon that died leaves behind.
void leave_stale_socket(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, because strcpy also writes the terminating zero.
    ASSERT_LT(path.native().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, path.c_str());
    // bind() creates the socket file. As listen() is never called, connecting is refused, and
    // closing the descriptor leaves the file in place.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

// No daemon on the socket: the sentence says the service is off and how to start it.
TEST(ListPhones, UnreachableServiceSaysHowToStartIt) {
    tk_test::TempDir dir;
    leave_stale_socket(dir / "stale");
    dir.write("plain", "not a socket");
    // Connecting fails with ENOENT for the absent path and with ECONNREFUSED for the other two on
    // Linux. All three must give the same sentence.
    for (const char* name : {"absent", "stale", "plain"}) {
        SCOPED_TRACE(name);
        tk_test::ScopedEnv env("TK_USBMUXD_SOCKET", (dir / name).string());
        auto phones = list_phones();
        ASSERT_FALSE(phones);
        EXPECT_EQ(phones.error().message(), tk_core::platform::system_words().device_service_off);
    }
}

// A service that accepts and never answers, and one that trickles a whole device list a byte
// every 20 ms (seconds in all): the list ends at its deadline with the cable sentence.
TEST(ListPhones, ASilentOrTricklingServiceAnswersAtTheDeadline) {
    plist::Dict reply;
    reply.set("DeviceList", plist::Array{});
    tk_test::SilentPeer silent;
    // This is a complete and valid reply with an empty device list. Received in time it would be a
    // success, so only the slow delivery can make the call fail.
    tk_test::SilentPeer trickling(phonelink::usbmuxd::RawPacket::make(reply, 1, 8, 0)->bytes(),
                                  std::chrono::milliseconds(20));
    for (const tk_test::SilentPeer* peer : {&silent, &trickling}) {
        SCOPED_TRACE(peer == &silent ? "silent" : "trickling");
        tk_test::ScopedEnv env("TK_USBMUXD_SOCKET", peer->socket_path());
        // At 20 ms a byte, 300 ms let about 15 bytes through, so the deadline passes long before
        // the list is complete.
        auto phones = list_phones({std::chrono::milliseconds(300), nullptr});
        ASSERT_FALSE(phones);
        EXPECT_EQ(phones.error().message(), tk_core::backup::cable_sentence());
    }
}

TEST(ListPhones, BrokenDeviceListIsReportedAsDisplayed) {
    Attached a;
    // The daemon is reachable but its reply is cut short. That surfaces as a socket failure whose
    // text has no friendlier wording, so neither the advice to start the service nor the cable
    // sentence may appear.
    a.phone.fault_next_daemon_reply("short");
    auto phones = list_phones();
    ASSERT_FALSE(phones);
    EXPECT_EQ(phones.error().message(), "device socket io failed");
}

}  // namespace
