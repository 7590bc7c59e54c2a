#pragma once
// "pull.json": the record in every folder pulled from a phone, saying when the
// pull ran, which phone it came from, what was asked for, whether it is kept,
// and what the pull store knows of it. With it, the two small value types that
// travel with pulls: what a pull copies and which data types survive trimming.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "foundation/source.hpp"

namespace tk_core::backup {

enum class BackupMode { messages_only, full };

// Which data types are kept when a pulled folder is trimmed. No defaults.
struct KeepTypes {
    bool messages;
    bool whatsapp;
    bool calls;
    bool voicemail;
    bool contacts;
    friend bool operator==(const KeepTypes&, const KeepTypes&) = default;
};

struct PullInfo {
    time::UtcTime started_at;
    time::UtcTime finished_at;
    library::DeviceInfo device;
    BackupMode mode = BackupMode::full;
    bool keep = false;
    std::optional<std::string> saved_id;
    std::optional<time::UtcTime> verified_at;
    bool encrypted = false;
    friend bool operator==(const PullInfo&, const PullInfo&) = default;
};

inline constexpr std::string_view pull_file_name = "pull.json";

std::string_view mode_name(BackupMode mode);

// The record with every key, in field order; absent values as null.
json::Value to_json(const PullInfo& info);
// The contents of "pull.json": indented by two spaces.
std::string pull_info_text(const PullInfo& info);

// A record from a parsed value, object or array form.
[[nodiscard]] json::Result<PullInfo> read_pull_info_value(const json::Value& v);

// "pull.json" directly inside the folder; nothing when it is missing, cannot be
// read or does not parse. Never says why.
std::optional<PullInfo> read_pull_info(const std::filesystem::path& folder);

// Writes "pull.json" into the folder, replacing an earlier one whole.
[[nodiscard]] std::expected<void, IoError> write_pull_info(const std::filesystem::path& folder, const PullInfo& info);

// Command arguments.
[[nodiscard]] json::Result<BackupMode> read_backup_mode(const json::Value& v);
[[nodiscard]] json::Result<KeepTypes> read_keep_types(const json::Value& v);
// The same from argument text, where a key given twice is refused.
[[nodiscard]] json::Result<BackupMode> parse_backup_mode(std::string_view text);
[[nodiscard]] json::Result<KeepTypes> parse_keep_types(std::string_view text);

}  // namespace tk_core::backup
