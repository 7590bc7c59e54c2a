#pragma once
// How much room copies take and how much the volume has left.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace tk_core::macpull {

// The bytes the files under a folder really occupy: every file, link or other
// entry counted by its own size (links not followed), a file reached through
// several hard links counted once. A missing or unreadable folder gives 0;
// unreadable entries are skipped.
std::uint64_t disk_bytes(const std::filesystem::path& folder);

// Free bytes available to the user, and the total size, of the volume holding
// the path (or its nearest existing parent); none when it cannot be measured.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path);
std::optional<std::uint64_t> total_bytes(const std::filesystem::path& path);

}  // namespace tk_core::macpull
