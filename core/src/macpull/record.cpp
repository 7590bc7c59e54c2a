/*
 * Writes and reads the JSON record of a Mac pull. Both written forms come from record_value and so
 * have the same nine keys, of which seven are read back. The folder is not taken from the file:
 * record_of sets it from where the record was found, so a pull that was moved gets its new place.
 */
#include "macpull/record.hpp"

#include "common/files.hpp"

namespace tk_core::macpull {

namespace fs = std::filesystem;

namespace {

// dir and changes are passed in because the two forms differ just there; change_log_failure goes
// into neither.
json::Value record_value(const MacPull& pull, json::Value dir, json::Value changes) {
    json::Value v = json::Value::object();
    v["pulled_at"] = json::time_value(pull.pulled_at);
    v["attachments"] = pull.attachments;
    v["has_messages"] = pull.has_messages;
    v["has_contacts"] = pull.has_contacts;
    v["bytes"] = pull.bytes;
    v["has_calls"] = pull.has_calls;
    v["has_whatsapp"] = pull.has_whatsapp;
    v["dir"] = std::move(dir);
    v["changes"] = std::move(changes);
    return v;
}

}  // namespace

json::Value to_json(const MacPull& pull) {
    return record_value(pull, pull.dir.string(),
                        pull.changes ? changelog::to_json(*pull.changes) : json::Value(nullptr));
}

std::string record_text(const MacPull& pull) { return json::dump(record_value(pull, "", nullptr), 2); }

json::Result<MacPull> read_record_value(const json::Value& v) {
    MacPull m;
    // Each entry is bound to a member of m, so read_record fills m in place; on an error m is
    // dropped, whatever it has taken in.
    const json::Field fields[] = {
        json::required_field("pulled_at", m.pulled_at, json::read_time),
        json::required_field("attachments", m.attachments, json::read_bool),
        json::required_field("has_messages", m.has_messages, json::read_bool),
        json::required_field("has_contacts", m.has_contacts, json::read_bool),
        json::required_field("bytes", m.bytes, json::read_u64),
        json::required_field("has_calls", m.has_calls, json::read_bool),
        json::required_field("has_whatsapp", m.has_whatsapp, json::read_bool),
    };
    if (auto r = json::read_record(v, "struct MacPull", fields, json::Forms::object); !r) {
        return std::unexpected(r.error());
    }
    return m;
}

std::optional<MacPull> record_of(const fs::path& folder) {
    auto m = json::read_file_opt(folder / record_file_name, read_record_value);
    if (m) m->dir = folder;
    return m;
}

std::optional<MacPull> record_for_file(const fs::path& file) {
    if (!file.has_relative_path()) return std::nullopt;  // "" and "/" have no parent
    return record_of(file.parent_path());
}

}  // namespace tk_core::macpull
