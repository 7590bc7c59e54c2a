#pragma once
// The summary of this computer's data for its screen: access, the copies made,
// the live Messages sizes, the room the copies take and the sharing figures.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/json.hpp"
#include "pulls/macpull_copy.hpp"
#include "macpull/record.hpp"

namespace tk_core::macpull {

struct Sharing {
    bool enabled = true;
    std::uint64_t saved_bytes = 0;  // each entry's size times its paths less one
    std::uint64_t files = 0;        // entries
};

struct MacStatus {
    Access access = Access::not_enabled;
    std::vector<MacPull> pulls;                    // newest first
    std::optional<std::uint64_t> database_bytes;   // live chat.db and companions; only when access is enabled
    std::optional<std::uint64_t> attachments_bytes;
    std::uint64_t disk_bytes = 0;                  // of the pull root, hard links once
    Sharing sharing;
};

json::Value to_json(const MacStatus& status);

// Never fails: what cannot be read counts as empty.
MacStatus status(const std::filesystem::path& home, const std::filesystem::path& pull_root);

}  // namespace tk_core::macpull
