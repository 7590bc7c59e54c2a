/*
 * Checks the backup client's handshake, its framing and the messages it sends, with a scripted
 * phone on the other end. With `false` as the second argument of ScriptedBackup the script plays
 * the handshake itself; without it the handshake is already done and the script starts with the
 * first message after it. Script and client take turns on one connection, so the reads in a script
 * must follow the order of the client's calls.
 */
#include "services/mobilebackup2.hpp"

#include <gtest/gtest.h>

#include "backup_peer.hpp"

namespace mb = phonelink::services::mobilebackup2;
namespace plist = tk_core::plist;
using tk_test::BackupPeer;
using tk_test::ScriptedBackup;

namespace {

// Stands in a status response where the caller gave no text or no content.
const plist::Value empty_parameter{std::string(mb::empty_parameter)};

plist::Dict dict_of(std::initializer_list<std::pair<const char*, plist::Value>> entries) {
    plist::Dict d;
    for (const auto& [k, v] : entries) d.set(k, v);
    return d;
}

// Takes a plain value, not a dictionary, so that a case can also build a message with a malformed
// payload.
plist::Value process_message(plist::Value second) { return plist::Array{"DLMessageProcessMessage", std::move(second)}; }

// The phone's side of both handshakes, with its own answer to "Hello".
ScriptedBackup::Script hello_answered_with(plist::Value reply) {
    // `reply` is captured by value because the script runs after this function has returned and
    // its parameter is gone.
    return [reply](BackupPeer& peer) {
        peer.send(plist::Array{"DLMessageVersionExchange", 300, 0});
        // The host answers with its own 400 and does not echo the 300 the phone announced.
        EXPECT_EQ(peer.read(), plist::Value(plist::Array{"DLMessageVersionExchange", "DLVersionsOk", 400}));
        peer.send(plist::Array{"DLMessageDeviceReady"});
        plist::Value hello = peer.read();
        plist::Dict expected = dict_of({{"MessageName", "Hello"},
                                        {"SupportedProtocolVersions", plist::Array{2.0, 2.1}}});
        EXPECT_EQ(hello, process_message(expected));
        peer.send(reply);
    };
}

// An empty text means the client was created, which lets a case's expected error be compared
// directly whether it succeeds or fails.
std::string error_text(ScriptedBackup& backup) {
    return backup.client() ? "" : backup.client().error().message();
}

TEST(MobileBackup2Handshake, HelloReplies) {
    struct Case {
        plist::Value reply;
        double version;   // when it succeeds
        std::string error;
    };
    const std::string bad = "unexpected response from device: ";
    // The checks run on the payload's types as well as its values. An ErrorCode of 5 ends the
    // handshake, while -1 or a text does not. ProtocolVersion has to be a real number, so the
    // integer 2 is reported as missing.
    const Case cases[] = {
        {process_message(dict_of({{"MessageName", "Response"}, {"ErrorCode", 0}, {"ProtocolVersion", 2.1}})), 2.1, ""},
        {process_message(dict_of({{"MessageName", "Response"}, {"ErrorCode", -1}, {"ProtocolVersion", 2.0}})), 2.0, ""},
        {process_message(dict_of({{"MessageName", "Response"}, {"ErrorCode", "x"}, {"ProtocolVersion", 2.0}})), 2.0, ""},
        {process_message(dict_of({{"MessageName", "Response"}, {"ErrorCode", 5}, {"ProtocolVersion", 2.0}})), 0,
         bad + "version exchange failed with non-zero ErrorCode"},
        {process_message(dict_of({{"MessageName", "Response"}, {"ProtocolVersion", 2}})), 0,
         bad + "missing ProtocolVersion in version exchange response"},
        {process_message(dict_of({{"MessageName", "Other"}, {"ProtocolVersion", 2.0}})), 0,
         bad + "device link MessageName does not match expected"},
        {process_message(dict_of({{"MessageName", 3}})), 0, bad + "missing MessageName in DLMessageProcessMessage"},
        {process_message(plist::Array{"x"}), 0, bad + "invalid device link message format"},
        {plist::Array{"DLMessageProcessMessage"}, 0, bad + "invalid device link message format"},
        {plist::Array{"DLMessageOther", plist::Dict{}}, 0, bad + "invalid device link message format"},
    };
    for (const Case& c : cases) {
        ScriptedBackup backup(hello_answered_with(c.reply), false);
        EXPECT_EQ(error_text(backup), c.error);
        // The second condition keeps a case that fails unexpectedly from reading a client that
        // does not exist.
        if (c.error.empty() && backup.client()) {
            EXPECT_EQ(backup.client()->protocol_version(), c.version);
        }
    }
}

TEST(MobileBackup2Handshake, DeviceLinkMessagesInTheWrongOrder) {
    ScriptedBackup ready_first(
        [](BackupPeer& peer) {
            peer.send(plist::Array{"DLMessageDeviceReady"});
            peer.read();
            EXPECT_TRUE(peer.failed());  // nothing was sent back before the host closed
        },
        false);
    EXPECT_EQ(error_text(ready_first), "unexpected response from device: expected DLMessageVersionExchange during handshake");

    ScriptedBackup no_ready(
        [](BackupPeer& peer) {
            // The version numbers are left out here, and the host still goes on to the next step.
            peer.send(plist::Array{"DLMessageVersionExchange"});
            // Waits for the host's answer, so that the second version exchange arrives where
            // DLMessageDeviceReady is due.
            peer.read();
            peer.send(plist::Array{"DLMessageVersionExchange"});
        },
        false);
    EXPECT_EQ(error_text(no_ready), "unexpected response from device: expected DLMessageDeviceReady after version exchange");
}

TEST(MobileBackup2Framing, ReadsDeviceLinkMessages) {
    struct Case {
        std::string body;  // a frame's body as the phone sends it
        std::string name;
        std::string error;
    };
    auto binary = [](const plist::Value& v) { return *plist::write_binary(v); };
    const std::string invalid = "unexpected response from device: invalid DL message format: expected array with string tag";
    // A body may be a binary or an XML property list. One that parses but is not an array starting
    // with a string gives the format error; one that does not parse gives the plist error.
    const Case cases[] = {
        {binary(plist::Array{"DLMessageDeviceReady"}), "DLMessageDeviceReady", ""},
        {*plist::write_xml(plist::Array{"DLMessageDisconnect", "bye"}), "DLMessageDisconnect", ""},
        {binary(plist::Array{}), "", invalid},
        {binary(plist::Array{1, "x"}), "", invalid},
        {binary(plist::Dict{}), "", invalid},
        {"not a property list", "", "io on plist"},
        {"", "", "io on plist"},
    };
    for (const Case& c : cases) {
        ScriptedBackup backup([&](BackupPeer& peer) { peer.send_frame(c.body); });
        ASSERT_TRUE(backup.client());
        auto m = backup.client()->receive_dl_message();
        // Folds both outcomes into one text: the message name on success, the error message
        // otherwise.
        EXPECT_EQ(m ? m->name : m.error().message(), c.error.empty() ? c.name : c.error);
    }

    // The explicit length is needed because a literal that starts with a zero byte would make an
    // empty string. Two bytes end inside the frame's length prefix.
    ScriptedBackup cut([](BackupPeer& peer) { peer.send_raw(std::string("\0\0", 2)); });
    ASSERT_TRUE(cut.client());
    // Waits until the phone's side has finished, so the read below meets the cut stream.
    cut.join();
    EXPECT_EQ(cut.client()->receive_dl_message().error().message(), "device socket io failed");
}

TEST(MobileBackup2Framing, SendsProcessMessagesAndStatusResponses) {
    ScriptedBackup backup([](BackupPeer& peer) {
        // The call below passes "Hello" as the name, yet "X" is expected: a MessageName already in
        // the dictionary is kept.
        EXPECT_EQ(peer.read(), process_message(dict_of({{"MessageName", "X"}, {"Extra", 1}})));
        EXPECT_EQ(peer.read_status(),
                  (plist::Array{"DLMessageStatusResponse", 0, empty_parameter, empty_parameter}));
        EXPECT_EQ(peer.read_status(), (plist::Array{"DLMessageStatusResponse", -13, "Multi status", plist::Dict{}}));
        // Of the request's optional arguments only the one given, "A", appears; the absent ones
        // leave no key behind.
        EXPECT_EQ(peer.read(), process_message(dict_of({{"MessageName", "Backup"}, {"SourceIdentifier", "A"}})));
        peer.send(process_message(plist::Dict{}));
    });
    ASSERT_TRUE(backup.client());
    auto& client = *backup.client();
    // The version agreed in the handshake that ScriptedBackup plays by default.
    EXPECT_EQ(client.protocol_version(), 2.1);
    ASSERT_TRUE(client.send_device_link_message("Hello", dict_of({{"MessageName", "X"}, {"Extra", 1}})));
    ASSERT_TRUE(client.send_status_response(0, std::nullopt, std::nullopt));
    ASSERT_TRUE(client.send_status_response(-13, "Multi status", plist::Value(plist::Dict{})));
    ASSERT_TRUE(client.send_request("Backup", std::nullopt, "A", std::nullopt));
    auto any = client.receive_device_link_message("");
    // The phone's payload has no MessageName at all, and the call still succeeds and hands back
    // the empty dictionary.
    ASSERT_TRUE(any);
    EXPECT_TRUE(any->empty());
}

}  // namespace
