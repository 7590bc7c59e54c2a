/*
 * Builds the library's errors and words them for the user. A factory stores a kind and one detail
 * text, and message() puts the fixed wording around that text, so a detail should not bring its
 * own prefix such as "File error:". Conversions from system, file-layer and database errors choose
 * the kind and keep the numeric code beside the text.
 */
#include "foundation/error.hpp"

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "platform/words.hpp"

namespace tk_core::library {

const std::string_view encrypted_sentence =
    "This iPhone backup is encrypted. Enter its backup password to open it: the one chosen when "
    "\"Encrypt local backup\" was turned on in Finder, not the phone's passcode.";

Error Error::not_found(std::string path) { return {Kind::not_found, std::move(path)}; }
Error Error::blocked(std::string path) { return {Kind::blocked, std::move(path)}; }
Error Error::encrypted() { return {Kind::encrypted, {}}; }
Error Error::unsupported(std::string path) { return {Kind::unsupported, std::move(path)}; }
Error Error::other(std::string sentence) { return {Kind::other, std::move(sentence)}; }

Error Error::disk_full(std::string folder) {
    // The sentence is finished here and carried as other, so message() adds nothing to it.
    return other(fmt::format("The disk that holds {} is full. Free some space on it and try again.", folder));
}

Error Error::database(std::string engine_message, int engine_code) {
    Error e{Kind::database, std::move(engine_message)};
    e.engine_code_ = engine_code;
    return e;
}

Error Error::file(std::error_code code) {
    Error e{Kind::file, code.message()};
    e.code_ = code;
    return e;
}

Error Error::file_message(std::string message) { return {Kind::file, std::move(message)}; }

Error Error::from_io(std::error_code code) {
    if (!platform::is_access_denied(code)) return file(code);
    // Built directly because the blocked factory takes only text and would leave the system code
    // unset.
    Error e{Kind::blocked, code.message()};
    e.code_ = code;
    return e;
}

Error Error::from_io(const IoError& io) {
    Error e = from_io(io.code);
    // The code alone has decided the kind; only the description is replaced, and without a path
    // the system's own stays.
    if (!io.path.empty()) e.detail_ = io.message();
    return e;
}

Error Error::from_database(const sqlite::Error& e) { return database(e.message(), e.code); }

std::string Error::message() const {
    switch (kind_) {
    case Kind::not_found: return fmt::format("No messages database found at {}", detail_);
    case Kind::blocked:
        return platform::blocked_sentence(detail_);
    case Kind::encrypted: return std::string(encrypted_sentence);
    case Kind::unsupported: return fmt::format("{} is not a Messages, WhatsApp or call history database", detail_);
    case Kind::other: return detail_;
    case Kind::database: return fmt::format("Database error: {}", detail_);
    case Kind::file: return fmt::format("File error: {}", detail_);
    }
    // Each kind returns inside the switch, which has no default so that a compiler can warn about
    // a newly added one.
    return detail_;
}

}  // namespace tk_core::library
