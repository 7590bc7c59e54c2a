#pragma once
// Files inside an iPhone backup: each is stored under the SHA-1 of "domain-relative path", in a
// folder named by its first two hex digits, directly in the backup or under "Snapshot".
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tk_core::library {

// Backup names of the databases the readers open.
namespace backup_names {
inline constexpr std::string_view sms_db = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";
inline constexpr std::string_view whatsapp_chat_storage = "7c7fba66680ef796b916b067077cc246adacf01d";
inline constexpr std::string_view whatsapp_contacts = "b8548dc30aa1030df0ce18ef08b882cf7ab5212f";
inline constexpr std::string_view whatsapp_lid = "e794f6ffcc3c222535f47684a63d5178da3c4500";
inline constexpr std::string_view whatsapp_call_history = "1b432994e958845fffe8e2f190f26d1511534088";
inline constexpr std::string_view call_history = "5a4935c78a5255723f707230a451d79c540d2741";
inline constexpr std::string_view voicemail_db = "992df473bbb9e132f4b3b6e4d33f72171e97bc7a";
inline constexpr std::string_view address_book = "31bb7ba8914766d4ba40d6dfb6113c8b614be442";
}  // namespace backup_names

// The 40 lower-case hex digits of the SHA-1 of the text's bytes.
std::string sha1_hex(std::string_view text);

// Whether the backup holds the file: a regular file whose real path (every link followed) lies
// inside the backup folder. A link that leads out of the backup counts as missing.
bool holds(const std::filesystem::path& backup_dir, const std::filesystem::path& file);

// The real path of a file the backup holds (no link left in it, so it can be opened without
// following any); none when the backup does not hold it.
std::optional<std::filesystem::path> held_path(const std::filesystem::path& backup_dir,
                                               const std::filesystem::path& file);

// Where the named file is (or would be) in the backup: the copy under "Snapshot" only when the
// backup holds it and it is strictly newer than the plain one (or the plain one is not held or
// its time cannot be read).
std::filesystem::path backup_file(const std::filesystem::path& backup_dir, std::string_view name);

// backup_file's place together with whether the backup holds the file there, as holds() would
// tell, each place looked at once.
struct BackupPlace {
    std::filesystem::path path;
    bool held = false;
};
BackupPlace find_backup_file(const std::filesystem::path& backup_dir, std::string_view name);

// find_backup_file for many names of one backup, as from one thread or several at once: a file
// whose hex folder (or "Snapshot" folder) the backup lacks is known missing without a look-up
// of its own. Folders are looked at once, so the backup is taken not to change meanwhile.
class BackupLookup {
public:
    explicit BackupLookup(std::filesystem::path backup_dir) : dir_(std::move(backup_dir)) {}
    BackupLookup(const BackupLookup&) = delete;
    BackupLookup& operator=(const BackupLookup&) = delete;

    BackupPlace find(std::string_view name) const;
    // Whether the backup surely lacks the file, known from its folders alone: it has neither the
    // file's hex folder nor a copy of that folder under "Snapshot". False when it may hold it.
    bool lacks(std::string_view name) const;

private:
    enum : std::uint8_t { unknown, missing, seen };
    // `folder` is below the backup folder.
    bool missing_folder(std::atomic<std::uint8_t>& known, std::string_view folder) const;
    // The hex folder's index of a name, or none for a name not led by two hex digits.
    static std::optional<std::size_t> folder_of(std::string_view name);
    bool lacks_snapshot(std::size_t folder, std::string_view two) const;
    // dir_ / two / name, put together at once.
    std::filesystem::path plain(std::string_view name) const;

    std::filesystem::path dir_;
    mutable std::atomic<std::uint8_t> snapshot_{unknown};
    mutable std::array<std::atomic<std::uint8_t>, 256> plain_folders_{};
    mutable std::array<std::atomic<std::uint8_t>, 256> snapshot_folders_{};
};

// When the folder is not one backup (it holds none of Info.plist, Manifest.plist and Manifest.db),
// the sentence that tells so of the folder the user chose, not of a file inside it; else none.
std::optional<std::string> not_a_backup(const std::filesystem::path& dir);

// The backup name of an attachment path as the Messages database stores it.
std::string sms_attachment_hash(std::string_view path);

}  // namespace tk_core::library
