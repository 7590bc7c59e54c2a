#pragma once
// What a library is opened from (`Source`), the phone behind a backup
// (`DeviceInfo`), how a source is opened (`LoadOptions`) and one database file
// copied into a snapshot (`SourceFileHash`), with their JSON forms.
//
//   auto src = library::read_source(args_value);           // {"kind":"chat_db_file","path":"/x/chat.db"}
//   if (!src) return src.error().message();                // "unknown variant `Chat_db_file`, expected one of ..."
//   auto text = library::to_json_text(*src);               // expected<string>: paths must be UTF-8
//   library::kind_tag(*src);                               // "chat_db_file"
//   if (auto* b = std::get_if<library::IphoneBackup>(&*src)) b->backup_dir;
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"

namespace tk_core::library {

struct DeviceInfo {
    std::optional<std::string> model;
    std::optional<std::string> ios_version;
    std::optional<std::string> name;
    std::optional<std::string> udid;
    std::optional<std::string> serial;
    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// Paths are held as the system gives them and compared byte for byte, so that
// "a/b" and "a/b/" (or "a//b") are different sources, as their JSON forms are.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

struct MacLibrary {
    std::filesystem::path messages_dir;
    friend bool operator==(const MacLibrary& a, const MacLibrary& b) { return same_path(a.messages_dir, b.messages_dir); }
};

// A database file; N keeps the variants apart.
template <int N>
struct FileSource {
    std::filesystem::path path;
    friend bool operator==(const FileSource& a, const FileSource& b) { return same_path(a.path, b.path); }
};

// A database inside an iPhone backup folder; N keeps the variants apart.
template <int N>
struct BackupSource {
    std::filesystem::path backup_dir;
    std::optional<DeviceInfo> device;
    friend bool operator==(const BackupSource& a, const BackupSource& b) {
        return same_path(a.backup_dir, b.backup_dir) && a.device == b.device;
    }
};

using ChatDbFile = FileSource<1>;
using IphoneBackup = BackupSource<2>;
using WhatsappBackup = BackupSource<3>;
using WhatsappFile = FileSource<4>;
using CallHistory = FileSource<5>;
using IphoneCalls = BackupSource<6>;
using IphoneVoicemail = BackupSource<7>;

// Exactly one of eight variants, in this order. Two sources are the same
// source exactly when they are equal (== compares every field, device included,
// paths byte for byte: the sameness of their JSON value forms).
using Source = std::variant<MacLibrary, ChatDbFile, IphoneBackup, WhatsappBackup, WhatsappFile, CallHistory,
                            IphoneCalls, IphoneVoicemail>;

// The tags, in variant order: "mac_library", "chat_db_file", "iphone_backup",
// "whatsapp_backup", "whatsapp_file", "call_history", "iphone_calls", "iphone_voicemail".
std::string_view kind_tag(const Source& s);

// The backup folder and device of the four backup variants; nullptr otherwise.
const std::filesystem::path* backup_dir_of(const Source& s);
const std::optional<DeviceInfo>* device_of(const Source& s);

struct LoadOptions {
    bool attachments = true;
    bool contacts = true;
    friend bool operator==(const LoadOptions&, const LoadOptions&) = default;
};

struct SourceFileHash {
    std::string file;
    uint64_t bytes = 0;
    std::string sha256;
    friend bool operator==(const SourceFileHash&, const SourceFileHash&) = default;
};

// ---- writing ----

// "kind" first, then the variant's fields; `device` always written (object or null).
// Fails with "path contains invalid UTF-8 characters" for a path that is not UTF-8.
[[nodiscard]] json::Result<json::Value> to_json(const Source& s);
[[nodiscard]] json::Result<std::string> to_json_text(const Source& s);
// The value form: the same members, member order without meaning.
[[nodiscard]] json::Result<nlohmann::json> to_value(const Source& s);

// "model", "ios_version", "name", "udid", "serial"; null for an absent field.
json::Value to_json(const DeviceInfo& d);
// {"attachments","contacts"}.
json::Value to_json(const LoadOptions& o);
// {"file","bytes","sha256"}.
json::Value to_json(const SourceFileHash& h);

// ---- reading ----

// Object form (kind anywhere) or array form (tag first). Unknown members are ignored.
[[nodiscard]] json::Result<Source> read_source(const json::Value& v);
// Every member optional (absent or null: absent field), strings only,
// other members ignored, a member given twice refused.
[[nodiscard]] json::Result<DeviceInfo> read_device_info(const json::Value& v);
// A stored DeviceInfo text (such as "device.json").
[[nodiscard]] json::Result<DeviceInfo> parse_device_info(std::string_view text);
// Each member optional and true when absent; a present member must be a boolean.
// null reads as LoadOptions{} (both true); a caller without a `load` argument uses LoadOptions{}.
[[nodiscard]] json::Result<LoadOptions> read_load_options(const json::Value& v);

}  // namespace tk_core::library
