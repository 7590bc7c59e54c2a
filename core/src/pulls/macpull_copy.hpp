#pragma once
// Copies of this computer's own databases (Messages with its attachments,
// WhatsApp, call history, address books) into dated folders of the pull root,
// so they can be opened later without touching the live files. A copy is made
// in a hidden ".pulling-<pid>-<ms>" folder and becomes a Mac pull by one rename
// once its record is written.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/json.hpp"
#include "foundation/error.hpp"
#include "macpull/record.hpp"
#include "platform/platform.hpp"

namespace tk_core::macpull {

inline constexpr std::string_view messages_folder = platform::places::messages;
inline constexpr std::string_view address_book_folder = platform::places::address_book;
inline constexpr std::string_view call_history_folder = platform::places::call_history;

// What one pull copies.
struct PullChoice {
    bool messages = false;
    bool attachments = false;  // only together with messages
    bool calls = false;
    bool contacts = false;
    bool whatsapp = false;
    friend bool operator==(const PullChoice&, const PullChoice&) = default;
};

// Object form (first four keys required, `whatsapp` optional) or an array of
// four or five booleans.
[[nodiscard]] json::Result<PullChoice> read_pull_choice(const json::Value& v);

enum class Access { enabled, not_enabled, no_messages };
std::string_view access_name(Access a);  // "enabled", "not_enabled", "no_messages"

// (bytes done, estimated total); called on the pulling thread after every file.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Makes a new Mac pull in the pull root and returns its record with `dir` set.
// Also records the change log against the previous pull with messages; its
// failure keeps the pull and is said in `change_log_failure`.
[[nodiscard]] std::expected<MacPull, library::Error> pull_chosen(const std::filesystem::path& home,
                                                                 const std::filesystem::path& pull_root,
                                                                 const PullChoice& choice, const Progress& progress);

// Copies the regular files and folders of `source` below `target`; an unchanged
// file of `previous` (same size and bytes) is hard-linked instead of copied.
// Links and special files are skipped. `done` runs on across calls.
[[nodiscard]] std::expected<void, std::error_code> copy_tree(const std::filesystem::path& source,
                                                             const std::filesystem::path& target,
                                                             const std::optional<std::filesystem::path>& previous,
                                                             std::uint64_t& done, std::uint64_t total,
                                                             const Progress& progress);

// Copies one regular file to a new file (never over an existing one), without
// following links and bounded by the size seen when it was opened; gives the
// bytes copied. A partial copy is removed.
[[nodiscard]] std::expected<std::uint64_t, std::error_code> copy_regular_file(const std::filesystem::path& from,
                                                                      const std::filesystem::path& to);

// Whether the two files hold the same bytes; false when either cannot be read.
bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b);

// Every Mac pull of the root, newest first, each with the summary of the
// change log that ends at it. Empty when the root cannot be read.
std::vector<MacPull> list(const std::filesystem::path& pull_root);

// Removes a Mac pull: only a folder that is a direct child of the pull root
// (not a link) and holds a readable record; "No messages database found at
// {}" otherwise. Its change logs stay.
[[nodiscard]] std::expected<void, library::Error> delete_pull(const std::filesystem::path& pull_root,
                                                              const std::filesystem::path& folder);

// Whether this app may read the Messages folder of the home folder.
Access access(const std::filesystem::path& home);

// Calls `visit` for every entry below the folder that is not a folder (links
// not followed); unreadable parts are skipped.
void walk(const std::filesystem::path& folder, const std::function<void(const std::filesystem::path&)>& visit);

}  // namespace tk_core::macpull
