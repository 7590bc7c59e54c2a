/*
 * Pins the wording shown to people: raw error text goes through friendly_text(), typed device
 * errors through friendly(), and model identifiers through marketing_name(). Recognized failures
 * become a sentence with advice, and unrecognized text comes back unchanged.
 */
#include "backup/friendly.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "backup/phones.hpp"

using tk_core::backup::friendly;
using tk_core::backup::friendly_text;
using phonelink::PhonelinkError;

namespace {

// This system's words: "this computer", never the Mac's.
const std::string trust_sentence = "The iPhone hasn't trusted this computer yet. Unlock it, tap Trust when asked, and try again.";
const std::string cable_sentence = "Can't talk to iPhones on this computer right now. Reconnect the cable and try again.";

TEST(Friendly, WordingTable) {
    // A match may lie inside a longer word, as in "repairing", but case matters, so "PAIR" passes
    // through. The second row fits both sentences and shows that the trust advice wins over the
    // cable advice.
    const std::pair<std::string, std::string> cases[] = {
        {"unknown error `PasswordProtected` returned from device", trust_sentence},
        {"Pairing dialog and usbmuxd both", trust_sentence},
        {"InvalidHostID", trust_sentence},
        {"repairing the record", trust_sentence},
        {"device does not have pairing file", trust_sentence},
        {"PAIR in capitals", "PAIR in capitals"},
        {"unexpected response from device: usbmuxd packet size 3 is below its header size", cable_sentence},
        {"No such file or directory", cable_sentence},
        {"device socket io failed", "device socket io failed"},
        {"device locked", "device locked"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(friendly_text(text), expected) << text;
}

TEST(Friendly, DeviceErrorsIncludingTheSystemWordingOfASocketFailure) {
    EXPECT_EQ(friendly(PhonelinkError(PhonelinkError::Kind::InvalidHostID)), trust_sentence);
    EXPECT_EQ(friendly(PhonelinkError::unknown_error_type("PasswordProtected")), trust_sentence);
    // The daemon's socket is missing or nothing listens on it: the service is not running, and the
    // sentence says how to start it, although the error's own text is generic.
    for (int code : {ENOENT, ECONNREFUSED})
        EXPECT_EQ(friendly(PhonelinkError::socket(std::error_code(code, std::system_category()))),
                  "The iPhone connection service (usbmuxd) is not running on this computer. "
                  "Start it with: sudo systemctl start usbmuxd");
    // A reset means that something had accepted the connection, so advice to start the service
    // would mislead and the plain text stays.
    EXPECT_EQ(friendly(PhonelinkError::socket(std::error_code(ECONNRESET, std::system_category()))),
              "device socket io failed");
    // Here the daemon itself answered that the device refused. Unlike ECONNREFUSED on the socket,
    // this shows a running service, so it must not lead to the advice to start it.
    EXPECT_EQ(friendly(PhonelinkError::usbmuxd({phonelink::UsbmuxdError::Kind::ConnectionRefused, {}})),
              "device refused connection");
}

TEST(MarketingName, KnownIdentifiersOnlyExactly) {
    EXPECT_EQ(tk_core::backup::marketing_name("iPhone12,8"), "iPhone SE (2nd generation) (iPhone12,8)");
    EXPECT_EQ(tk_core::backup::marketing_name("iPhone16,1"), "iPhone 15 Pro (iPhone16,1)");
    EXPECT_EQ(tk_core::backup::marketing_name("iPhone17,5"), "iPhone 16e (iPhone17,5)");
    // Near misses come back as given: different case, a trailing space, an empty text and
    // identifiers without a known name. A lookup by prefix or without regard to case would fail
    // here.
    for (const char* unchanged : {"iPhone18,1", "iPhone9,1", "iphone12,1", "", "iPhone12,1 "})
        EXPECT_EQ(tk_core::backup::marketing_name(unchanged), unchanged);
}

}  // namespace
