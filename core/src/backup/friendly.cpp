/*
 * Maps device-link errors to sentences a user can act on. An error that carries a socket code is
 * judged by that code first, and whatever remains goes to friendly_text, which looks for tell-tale
 * words in the error text and in the system's wording.
 */
#include "backup/friendly.hpp"

#include <array>
#include <span>
#include <system_error>

#include "platform/words.hpp"

namespace tk_core::backup {

namespace {

// Plain case-sensitive substring search, which is why "pair" stands in the trust list beside
// "Pairing".
bool contains_any(std::string_view text, std::string_view cause, std::span<const std::string_view> words) {
    for (std::string_view w : words)
        if (text.find(w) != std::string_view::npos || cause.find(w) != std::string_view::npos) return true;
    return false;
}

}  // namespace

std::string trust_sentence() {
    return "The iPhone hasn't trusted " + platform::system_words().computer +
           " yet. Unlock it, tap Trust when asked, and try again.";
}

std::string cable_sentence() {
    return "Can't talk to iPhones on " + platform::system_words().computer +
           " right now. Reconnect the cable and try again.";
}

std::string friendly_text(std::string_view text, std::string_view cause) {
    static constexpr std::array<std::string_view, 4> trust_words = {"PasswordProtected", "Pairing", "InvalidHostID",
                                                                    "pair"};
    static constexpr std::array<std::string_view, 2> cable_words = {"usbmuxd", "No such file"};
    // The trust words are tried first, so a text matching both lists gives the trust sentence.
    if (contains_any(text, cause, trust_words)) return trust_sentence();
    if (contains_any(text, cause, cable_words)) return cable_sentence();
    return std::string(text);
}

std::string friendly(const phonelink::PhonelinkError& error) {
    std::string cause;
    if (error.kind() == phonelink::PhonelinkError::Kind::Socket && error.io_code()) {
        const auto& code = error.io_code();
        // No socket file, or one left behind with nothing listening: the daemon is not running.
        if (code == std::errc::connection_refused || code == std::errc::no_such_file_or_directory) {
            return platform::system_words().device_service_off;
        }
        // A service or phone that stopped answering.
        if (code == std::errc::timed_out) return cable_sentence();
        // Other socket codes lend only their wording to the search; if no word matches, the user
        // sees error.message() and not this text.
        cause = code.message();
    }
    return friendly_text(error.message(), cause);
}

}  // namespace tk_core::backup
