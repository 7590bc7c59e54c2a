/*
 * Converts change logs to JSON records and back, and finds, loads and deletes them in a folder.
 * Saving checks the id, creates the folder and writes the dumped record; loading lists the folder,
 * parses each file through the read functions and keeps those that parse, in time order. No index
 * or cache is held, so each load or delete reads the folder again. The stored records' writers and
 * readers spell out the same keys separately, so a key has to change on both sides at once.
 */
#include "foundation/changelog.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "common/files.hpp"
#include "common/store_file.hpp"
#include "foundation/contact_key.hpp"
#include "common/private_files.hpp"

namespace tk_core::changelog {

namespace fs = std::filesystem;

namespace {

// is_log_id accepts only these suffixes, so a log of a new kind can be neither saved nor deleted
// until its name is added here.
constexpr std::array<std::string_view, 4> kinds = {"messages", "whatsapp", "calls", "voicemail"};
// Four digits of year, two each for month, day, hour, minute and second, and three of
// milliseconds: 4 + 10 + 3 = 17, the width that log_id prints.
constexpr size_t id_digits = 17;

json::Value strings(const std::vector<std::string>& items) {
    return json::list_value(items, [](const std::string& s) { return json::Value(s); });
}

json::Result<std::vector<std::string>> read_strings(const json::Value& v) { return json::read_list(v, json::read_string); }

// A log is the only copy of the messages it holds, so a large one is still read.
constexpr std::uint64_t log_cap = std::uint64_t{1} << 30;

struct Entry {
    fs::path file;
    ChangeLog log;
};

// Every readable log of the folder with the file it came from, sorted by newer_at.
std::vector<Entry> load_entries(const fs::path& folder) {
    std::vector<Entry> out;
    auto listed = files::list_dir(folder);
    // A folder that cannot be listed looks the same to callers as one without logs.
    if (!listed) return out;
    for (fs::path& file : *listed) {
        // A file that fails to read or parse is passed over, so one bad file does not hide the
        // others. The path is moved only after the read has used it.
        if (auto log = json::read_file_opt(file, read_change_log, log_cap)) out.push_back({std::move(file), std::move(*log)});
    }
    // Logs of different kinds can share one newer_at; the stable sort leaves those in the order in
    // which list_dir gave them.
    std::stable_sort(out.begin(), out.end(),
                     [](const Entry& a, const Entry& b) { return a.log.newer_at < b.log.newer_at; });
    return out;
}

library::Error bad_id() { return library::Error::other(std::string(gone_sentence)); }

}  // namespace

LogSummary summary(const ChangeLog& log) {
    // The values follow the declared order of LogSummary. The last three are all integers, so a
    // swapped pair would still compile.
    return {log.id, log.kind, log.older_at, log.newer_at, log.added, log.removed.size(), log.changed.size()};
}

std::string log_id(const time::UtcTime& newer_at, std::string_view kind) {
    // For 2024-03-05 06:07:08.009 and "calls" this gives "20240305060708009-calls". The kind is
    // appended unchecked; save tests the finished id.
    return newer_at.format("%Y%m%d%H%M%S%3f") + "-" + std::string(kind);
}

bool is_log_id(std::string_view id) {
    // The size test comes first so that id[17] exists: 18 characters or fewer leave no room for a
    // kind after the dash.
    if (id.size() <= id_digits + 1 || id[id_digits] != '-') return false;
    // Only the form counts, not the calendar: seventeen nines followed by "-calls" pass.
    if (!std::all_of(id.begin(), id.begin() + id_digits, [](char c) { return c >= '0' && c <= '9'; })) return false;
    // The rest must equal a kind exactly, which leaves no room for a path separator in an accepted
    // id.
    return std::ranges::find(kinds, id.substr(id_digits + 1)) != kinds.end();
}

json::Value to_json(const LoggedMessage& m) {
    json::Value v = json::Value::object();
    v["guid"] = m.guid;
    v["date"] = json::time_value(m.date);
    v["is_from_me"] = m.is_from_me;
    v["sender_label"] = m.sender_label;
    // A missing handle is written as null; it is the one field that read_logged_message treats as
    // optional.
    v["sender_handle"] = json::or_null(m.sender_handle);
    v["service"] = m.service;
    v["text"] = m.text;
    v["attachments"] = strings(m.attachments);
    v["chat_title"] = m.chat_title;
    v["chat_key"] = m.chat_key;
    v["chat_handles"] = strings(m.chat_handles);
    v["is_group"] = m.is_group;
    return v;
}

json::Value to_json(const LoggedChange& c) {
    json::Value v = json::Value::object();
    v["guid"] = c.guid;
    v["date"] = json::time_value(c.date);
    v["sender_label"] = c.sender_label;
    v["chat_title"] = c.chat_title;
    v["text"] = c.text;
    v["differences"] = strings(c.differences);
    return v;
}

json::Value to_json(const ChangeLog& log) {
    json::Value v = json::Value::object();
    v["id"] = log.id;
    v["device_key"] = log.device_key;
    v["kind"] = log.kind;
    v["older_at"] = json::time_value(log.older_at);
    v["newer_at"] = json::time_value(log.newer_at);
    v["added"] = log.added;
    // The lambda settles which to_json overload is meant; the bare name would stand for all four.
    v["removed"] = json::list_value(log.removed, [](const LoggedMessage& m) { return to_json(m); });
    v["changed"] = json::list_value(log.changed, [](const LoggedChange& c) { return to_json(c); });
    return v;
}

// Here "removed" and "changed" are counts, while a stored log has arrays under the same keys, so
// this form cannot be read back with read_change_log.
json::Value to_json(const LogSummary& s) {
    json::Value v = json::Value::object();
    v["id"] = s.id;
    v["kind"] = s.kind;
    v["older_at"] = json::time_value(s.older_at);
    v["newer_at"] = json::time_value(s.newer_at);
    v["added"] = s.added;
    v["removed"] = s.removed;
    v["changed"] = s.changed;
    return v;
}

json::Result<LoggedMessage> read_logged_message(const json::Value& v) {
    LoggedMessage m;
    // The table ties each key to its member and reader. read_record fills m through it, and m is
    // returned only when the whole record was accepted.
    const json::Field fields[] = {
        json::required_field("guid", m.guid, json::read_string),
        json::required_field("date", m.date, json::read_time),
        json::required_field("is_from_me", m.is_from_me, json::read_bool),
        json::required_field("sender_label", m.sender_label, json::read_string),
        json::optional_field("sender_handle", m.sender_handle, json::read_string),
        json::required_field("service", m.service, json::read_string),
        json::required_field("text", m.text, json::read_string),
        json::required_field("attachments", m.attachments, read_strings),
        json::required_field("chat_title", m.chat_title, json::read_string),
        json::required_field("chat_key", m.chat_key, json::read_string),
        json::required_field("chat_handles", m.chat_handles, read_strings),
        json::required_field("is_group", m.is_group, json::read_bool),
    };
    if (auto r = json::read_record(v, "struct LoggedMessage", fields); !r) return std::unexpected(r.error());
    return m;
}

json::Result<LoggedChange> read_logged_change(const json::Value& v) {
    LoggedChange c;
    const json::Field fields[] = {
        json::required_field("guid", c.guid, json::read_string),
        json::required_field("date", c.date, json::read_time),
        json::required_field("sender_label", c.sender_label, json::read_string),
        json::required_field("chat_title", c.chat_title, json::read_string),
        json::required_field("text", c.text, json::read_string),
        json::required_field("differences", c.differences, read_strings),
    };
    if (auto r = json::read_record(v, "struct LoggedChange", fields); !r) return std::unexpected(r.error());
    return c;
}

json::Result<ChangeLog> read_change_log(const json::Value& v) {
    ChangeLog log;
    // These give read_list its element reader, so that the nested lists fit the one-argument form
    // the field table takes.
    auto removed = [](const json::Value& x) { return json::read_list(x, read_logged_message); };
    auto changed = [](const json::Value& x) { return json::read_list(x, read_logged_change); };
    const json::Field fields[] = {
        json::required_field("id", log.id, json::read_string),
        json::required_field("device_key", log.device_key, json::read_string),
        json::required_field("kind", log.kind, json::read_string),
        json::required_field("older_at", log.older_at, json::read_time),
        json::required_field("newer_at", log.newer_at, json::read_time),
        json::required_field("added", log.added, json::read_u64),
        json::required_field("removed", log.removed, removed),
        json::required_field("changed", log.changed, changed),
    };
    if (auto r = json::read_record(v, "struct ChangeLog", fields); !r) return std::unexpected(r.error());
    return log;
}

std::string chat_key(const model::ChatSummary& chat) {
    std::vector<std::string> keys;
    keys.reserve(chat.participants.size());
    for (const auto& p : chat.participants) keys.push_back(contacts::key(p.handle));
    // Sorting makes the key independent of the order in which a copy lists its members: "555-0102"
    // and "555-0101" end as "5550101,5550102". Equal or empty keys are kept, so a member whose
    // handle yields no key can still add a comma.
    std::stable_sort(keys.begin(), keys.end());
    std::string joined;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) joined += ',';
        joined += keys[i];
    }
    if (keys.empty()) joined = chat.title.empty() ? "#" + std::to_string(chat.id) : "=" + chat.title;
    return std::string(model::app_of(chat.service)) + "|" + (chat.is_group ? "true" : "false") + "|" + joined;
}

std::expected<void, library::Error> save(const fs::path& folder, const ChangeLog& log) {
    // The id names the file: anything else could write outside the folder.
    if (!is_log_id(log.id)) return std::unexpected(library::Error::file(std::make_error_code(std::errc::invalid_argument)));
    std::error_code ec;
    // The folder has to exist before the file is written inside it; if it cannot be made, nothing
    // is written.
    if (auto made = private_files::create_dirs(folder); !made) return std::unexpected(library::Error::file(made.error().code));
    auto written = store_file::write_replacing(folder / (log.id + ".json"), json::dump(to_json(log)));
    if (!written) return std::unexpected(library::Error::file(written.error().code));
    return {};
}

std::vector<ChangeLog> load_all(const fs::path& folder) {
    std::vector<ChangeLog> out;
    for (Entry& e : load_entries(folder)) out.push_back(std::move(e.log));
    return out;
}

std::optional<ChangeLog> load(const fs::path& folder, std::string_view id) {
    // The id is compared with the one stored inside each log, not with file names, so a renamed
    // file is still found and no path is built from the caller's text.
    for (Entry& e : load_entries(folder)) {
        if (e.log.id == id) return std::move(e.log);
    }
    return std::nullopt;
}

std::expected<void, library::Error> delete_log(const fs::path& folder, std::string_view id) {
    if (!is_log_id(id)) return std::unexpected(bad_id());
    for (const Entry& e : load_entries(folder)) {
        // If several files carry this id, only the first in load order is removed, the same one
        // that load returns.
        if (e.log.id != id) continue;
        // The entry came from listing the folder, so removing it removes nothing elsewhere
        // (a link is removed, not what it points to).
        std::error_code ec;
        // fs::remove reports a file that is already missing as false without an error. That case
        // is turned into an error here, or a file that vanished after the listing would count as
        // deleted.
        if (!fs::remove(e.file, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        if (ec) return std::unexpected(library::Error::file(ec));
        return {};
    }
    return std::unexpected(bad_id());
}

fs::path mac_dir(const fs::path& root) { return root / "changes"; }

}  // namespace tk_core::changelog
