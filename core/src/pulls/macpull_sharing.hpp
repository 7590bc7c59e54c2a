#pragma once
// Identical attachment files of all Mac pulls share one copy on disk through
// hard links. "shared-files.json" in the pull root remembers the switch, the
// pulls seen by the last pass and the groups of shared files.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "foundation/error.hpp"

namespace tk_core::macpull {

inline constexpr std::string_view shared_file_name = "shared-files.json";

struct SharedFile {
    std::string sha256;              // lower-case hex of the contents
    std::uint64_t size = 0;          // of one file
    std::vector<std::string> paths;  // relative to the pull root, ascending; the first is the keeper
    friend bool operator==(const SharedFile&, const SharedFile&) = default;
};

struct SharedRecord {
    bool enabled = true;
    std::vector<std::string> pulls;  // pull folder names at the last pass, ascending
    std::vector<SharedFile> files;   // by sha256 ascending

    // The default record (on, nothing shared) when missing or unreadable.
    static SharedRecord load(const std::filesystem::path& pull_root);
    // Written only when the pull root is a folder; a failure is ignored.
    void save(const std::filesystem::path& pull_root) const;
    friend bool operator==(const SharedRecord&, const SharedRecord&) = default;
};

json::Value to_json(const SharedRecord& record);
[[nodiscard]] json::Result<SharedRecord> read_shared_record(const json::Value& v);

struct SharedCheck {
    std::uint64_t checked = 0;
    std::vector<std::string> damaged;  // every path of each entry whose keeper no longer matches
};
json::Value to_json(const SharedCheck& check);

// Links identical attachment files of all pulls to one keeper; gives the bytes
// saved. Skipped when the switch is off or no pull came or went since the last pass.
std::uint64_t share_files(const std::filesystem::path& pull_root);
// Hashes each entry's keeper against its recorded hash. Changes nothing.
SharedCheck check_shared(const std::filesystem::path& pull_root);
// Gives every shared file its own copy again and turns the switch off; gives
// the bytes copied. Stops at the first failure, leaving the record unchanged.
[[nodiscard]] std::expected<std::uint64_t, library::Error> unshare_files(const std::filesystem::path& pull_root);
// Turns the switch on and forgets the pulls, so the next pass runs in full.
void enable_sharing(const std::filesystem::path& pull_root);

}  // namespace tk_core::macpull
