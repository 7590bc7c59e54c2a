#pragma once
// Change logs: what changed between two copies of one device's data. Each log is one compact
// JSON file "<id>.json" in a change-log folder; it is the only copy of the messages the newer
// copy lost, so it is written whole through a temporary sibling and never edited.
//
//   auto logs = changelog::load_all(folder);              // sorted by newer_at; bad files skipped
//   if (auto r = changelog::save(folder, log); !r) r.error().message();   // "File error: ..."
//   changelog::chat_key(chat);                            // "Messages|false|15550100"
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "foundation/error.hpp"
#include "foundation/model.hpp"

namespace tk_core::changelog {

// A message of the older copy that the newer copy lacks, with enough of its conversation to
// show it without the older copy.
struct LoggedMessage {
    std::string guid;
    time::UtcTime date;
    bool is_from_me = false;
    std::string sender_label;
    std::optional<std::string> sender_handle;
    std::string service;
    std::string text;
    std::vector<std::string> attachments;  // file names, in order
    std::string chat_title;                // "" when the conversation was not found
    std::string chat_key;
    std::vector<std::string> chat_handles;
    bool is_group = false;
    friend bool operator==(const LoggedMessage&, const LoggedMessage&) = default;
};

// A message held by both copies whose recorded facts differ (newer copy's date, sender and text).
struct LoggedChange {
    std::string guid;
    time::UtcTime date;
    std::string sender_label;
    std::string chat_title;
    std::string text;
    std::vector<std::string> differences;  // never empty
    friend bool operator==(const LoggedChange&, const LoggedChange&) = default;
};

struct ChangeLog {
    std::string id;          // newer_at as "%Y%m%d%H%M%S%3f", "-", kind
    std::string device_key;  // of the newer copy's device
    std::string kind;        // "messages", "whatsapp", "calls" or "voicemail"
    time::UtcTime older_at;
    time::UtcTime newer_at;
    std::uint64_t added = 0;
    std::vector<LoggedMessage> removed;
    std::vector<LoggedChange> changed;
    friend bool operator==(const ChangeLog&, const ChangeLog&) = default;
};

// The short form that listings carry.
struct LogSummary {
    std::string id;
    std::string kind;
    time::UtcTime older_at;
    time::UtcTime newer_at;
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    std::uint64_t changed = 0;
    friend bool operator==(const LogSummary&, const LogSummary&) = default;
};

LogSummary summary(const ChangeLog& log);

// The log's id: the time as "%Y%m%d%H%M%S%3f" (milliseconds truncated), "-", the kind.
std::string log_id(const time::UtcTime& newer_at, std::string_view kind);
// Whether a text has the form of a log id (17 digits, "-", one of the four kinds), so that
// it can name a file.
bool is_log_id(std::string_view id);

// JSON forms with the keys in their stored order.
json::Value to_json(const LoggedMessage& m);
json::Value to_json(const LoggedChange& c);
json::Value to_json(const ChangeLog& log);
json::Value to_json(const LogSummary& s);

// Object form (unknown keys ignored, a key given twice refused) or array form.
[[nodiscard]] json::Result<LoggedMessage> read_logged_message(const json::Value& v);
[[nodiscard]] json::Result<LoggedChange> read_logged_change(const json::Value& v);
[[nodiscard]] json::Result<ChangeLog> read_change_log(const json::Value& v);

// The conversation key that recognises one conversation across copies and sources: app label,
// group flag and the participants' contact keys sorted and joined by ",". A chat without members is
// known by its title ("=" and the title), or by its id ("#" and the id) when it has no title, so that
// member-less chats never pass for one conversation.
std::string chat_key(const model::ChatSummary& chat);

// Writes "<id>.json" into the folder (created when missing), replacing a log of the same id
// whole. Fails with the file-system error.
[[nodiscard]] std::expected<void, library::Error> save(const std::filesystem::path& folder, const ChangeLog& log);

// Every file of the folder that reads as a log, sorted by newer_at (stable). Never fails.
std::vector<ChangeLog> load_all(const std::filesystem::path& folder);

// The first log of load_all with this id.
std::optional<ChangeLog> load(const std::filesystem::path& folder, std::string_view id);

// What an unknown change log is told with, as the user sees it.
inline constexpr std::string_view gone_sentence = "That change log is gone";

// Removes the file the log with this id was read from. An unknown id, or one without the form
// of a log id, gives gone_sentence; a failed removal the file-system error.
// (`delete` is a keyword.)
[[nodiscard]] std::expected<void, library::Error> delete_log(const std::filesystem::path& folder, std::string_view id);

// The change-log folder of the Mac pulls: the root joined with "changes".
std::filesystem::path mac_dir(const std::filesystem::path& root);

}  // namespace tk_core::changelog
