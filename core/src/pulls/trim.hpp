#pragma once
// Trimming a pulled folder, in place, to the data types the user keeps: the
// databases of each kept type and the media files those databases point to.
// Everything else in the hashed sub-folders and under "Snapshot" goes, and so do
// the backup's own top-level files, except "pull.json", "device.json" and
// "decrypted.json".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>

#include "backup/pull_info.hpp"

namespace tk_core::backup {

struct Trimmed {
    std::uint64_t kept = 0;     // bytes of the files kept
    std::uint64_t removed = 0;  // bytes of the files removed
    friend bool operator==(const Trimmed&, const Trimmed&) = default;
};

// The backup file names (40 hex digits) the kept types need: fixed names, and
// those computed from the kept databases in the folder, read without changing
// them. A database that is missing, not a regular file or unreadable adds no names;
// none at all when a kept database breaks part way, as the names past the break are unknown.
std::optional<std::unordered_set<std::string>> keep_set(const std::filesystem::path& folder, const KeepTypes& keep);

// Trims the folder and counts what it kept and removed. Never fails: what
// cannot be listed or removed stays and is counted nowhere, and without a keep set
// nothing is removed. Symbolic links are never followed; a link is removed like a file.
Trimmed trim_to(const std::filesystem::path& folder, const KeepTypes& keep);

}  // namespace tk_core::backup
