#pragma once
// Finder's iPhone backups: one sub-folder per backup in one folder of the
// user's home folder, each described by device, date, encryption and whether
// it holds the Messages database.
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "devices/device.hpp"
#include "foundation/error.hpp"

namespace tk_core::devices {

struct FoundBackup {
    std::filesystem::path dir;                 // as listed, not resolved
    Device device;
    std::optional<time::UtcTime> last_backup;  // when Finder last wrote it
    bool encrypted = false;
    std::optional<bool> has_messages;          // empty for an encrypted backup
    friend bool operator==(const FoundBackup&, const FoundBackup&) = default;
};

// {"dir", "device", "last_backup", "encrypted", "has_messages"}.
json::Value to_json(const FoundBackup& backup);

// The folder named by TK_BACKUP_ROOT when it is set, else the home folder's
// "Library/Application Support/MobileSync/Backup"; nothing without a home folder.
std::optional<std::filesystem::path> finder_backup_root();

// Every backup below the root, newest first; undated ones last; ties keep the
// listing order. A missing root gives an empty list; a denied one the Full
// Disk Access sentence.
[[nodiscard]] std::expected<std::vector<FoundBackup>, library::Error> discover(const std::filesystem::path& root);

// The description of one folder, or nothing when it is not a backup.
std::optional<FoundBackup> found_backup(const std::filesystem::path& dir);

}  // namespace tk_core::devices
