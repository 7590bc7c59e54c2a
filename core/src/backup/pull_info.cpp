/*
 * Reads and writes the record kept in a pulled folder, and reads the two argument types that go
 * with pulls. Writing runs from to_json through pull_info_text to a file that is replaced whole;
 * reading runs back through read_pull_info_value, which checks field by field. The mode has its
 * own reader because it is accepted in two JSON forms, and that reader serves both the record and
 * the command arguments.
 */
#include "backup/pull_info.hpp"

#include <array>

#include "common/files.hpp"
#include "common/store_file.hpp"

namespace tk_core::backup {

namespace fs = std::filesystem;

namespace {

// Indexed by the value of BackupMode, in both directions: messages_only is 0 and full is 1. A mode
// added or moved in the enum needs the same change here, or records would be written and read
// under the wrong name.
constexpr std::array<std::string_view, 2> mode_names = {"messages_only", "full"};

json::Result<BackupMode> mode_named(const json::Value& name) {
    auto text = json::read_string_expecting(name, "variant identifier");
    if (!text) return std::unexpected(text.error());
    for (size_t i = 0; i < mode_names.size(); ++i) {
        if (*text == mode_names[i]) return static_cast<BackupMode>(i);
    }
    return std::unexpected(json::unknown_variant(*text, mode_names));
}

json::Result<std::optional<std::string>> optional_string(const json::Value& v) {
    return json::read_optional(v, json::read_string);
}

json::Result<std::optional<time::UtcTime>> optional_time(const json::Value& v) {
    return json::read_optional(v, json::read_time);
}

json::Result<library::DeviceInfo> device_info(const json::Value& v) { return library::read_device_info(v); }

}  // namespace

std::string_view mode_name(BackupMode mode) { return mode_names[static_cast<size_t>(mode)]; }

json::Result<BackupMode> read_backup_mode(const json::Value& v) {
    if (v.is_string()) return mode_named(v);
    // The externally tagged form of a unit variant: {"full": null}.
    if (v.is_object() && v.size() == 1) {
        auto entry = v.items().begin();
        auto mode = mode_named(json::Value(entry.key()));
        if (!mode) return mode;
        // The value beside the name has to be null, so {"full": null} is read as full and {"full":
        // 1} is refused.
        if (!entry.value().is_null()) return std::unexpected(json::invalid_type(entry.value(), "unit variant"));
        return mode;
    }
    return std::unexpected(json::invalid_type(v, "enum BackupMode"));
}

json::Result<KeepTypes> read_keep_types(const json::Value& v) {
    KeepTypes k{};
    // All five answers are required. The false values set above are therefore never returned in
    // place of a missing key, which would otherwise quietly mark a data type as not kept.
    const json::Field fields[] = {
        json::required_field("messages", k.messages, json::read_bool),
        json::required_field("whatsapp", k.whatsapp, json::read_bool),
        json::required_field("calls", k.calls, json::read_bool),
        json::required_field("voicemail", k.voicemail, json::read_bool),
        json::required_field("contacts", k.contacts, json::read_bool),
    };
    if (auto r = json::read_record(v, "struct KeepTypes", fields); !r) return std::unexpected(r.error());
    return k;
}

json::Result<BackupMode> parse_backup_mode(std::string_view text) { return json::read_text(text, read_backup_mode); }

json::Result<KeepTypes> parse_keep_types(std::string_view text) { return json::read_text(text, read_keep_types); }

json::Value to_json(const PullInfo& info) {
    json::Value v = json::Value::object();
    v["started_at"] = json::time_value(info.started_at);
    v["finished_at"] = json::time_value(info.finished_at);
    v["device"] = library::to_json(info.device);
    v["mode"] = std::string(mode_name(info.mode));
    v["keep"] = info.keep;
    // Written as null when absent, so the reader of this key has to accept null; optional_string
    // and optional_time do.
    v["saved_id"] = json::or_null(info.saved_id);
    v["verified_at"] = json::time_or_null(info.verified_at);
    v["encrypted"] = info.encrypted;
    return v;
}

std::string pull_info_text(const PullInfo& info) { return json::dump(to_json(info), 2); }

json::Result<PullInfo> read_pull_info_value(const json::Value& v) {
    PullInfo p;
    // The first five keys must be there. The last three may be missing, and the record then keeps
    // the defaults of PullInfo: no saved id, no verification time, not encrypted.
    const json::Field fields[] = {
        json::required_field("started_at", p.started_at, json::read_time),
        json::required_field("finished_at", p.finished_at, json::read_time),
        json::required_field("device", p.device, device_info),
        json::required_field("mode", p.mode, read_backup_mode),
        json::required_field("keep", p.keep, json::read_bool),
        json::default_field("saved_id", p.saved_id, optional_string),
        json::default_field("verified_at", p.verified_at, optional_time),
        json::default_field("encrypted", p.encrypted, json::read_bool),
    };
    if (auto r = json::read_record(v, "struct PullInfo", fields); !r) return std::unexpected(r.error());
    return p;
}

std::optional<PullInfo> read_pull_info(const fs::path& folder) {
    // Every failure ends as an empty result, so a caller cannot tell a folder without a record
    // from one whose record is damaged.
    return json::read_file_opt(folder / pull_file_name, read_pull_info_value);
}

std::expected<void, IoError> write_pull_info(const fs::path& folder, const PullInfo& info) {
    return store_file::write_replacing(folder / pull_file_name, pull_info_text(info));
}

}  // namespace tk_core::backup
