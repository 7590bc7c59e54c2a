#pragma once
// What the application keeps on disk, counted for the reset dialog, and the erase of the
// application folder behind the reset.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "foundation/error.hpp"
#include "platform/encrypted_image.hpp"

namespace tk_core::reset {

inline constexpr std::string_view app_identifier = "com.larkspire.threadkeep";

// What an unlock found in the mount point and moved aside: the user's own files, kept by a reset.
struct FoundAside {
    std::filesystem::path path;
    std::uint64_t bytes = 0;  // on disk, each file once
    friend bool operator==(const FoundAside&, const FoundAside&) = default;
};

struct Stored {
    std::uint64_t mac_pulls = 0;
    std::uint64_t saved_iphone_pulls = 0;
    std::uint64_t iphone_copies = 0;
    std::uint64_t change_logs = 0;
    std::uint64_t logged_messages = 0;  // messages the change logs keep
    std::uint64_t owners = 0;
    std::uint64_t merges = 0;
    std::uint64_t saved_exports = 0;
    bool protected_ = false;  // the store is locked
    // Of the image when there is one, else of the whole folder (each file once), without what
    // was found while locked: what erasing frees.
    std::uint64_t bytes = 0;
    std::vector<FoundAside> found_while_locked;
    friend bool operator==(const Stored&, const Stored&) = default;
};

json::Value to_json(const Stored& stored);

// Counts what the application folder holds; never fails (unreadable parts count 0).
Stored stored(const std::filesystem::path& base);

// Why the application folder cannot be erased, asked before anything else of a reset is done:
// its last component is not exactly the application's identifier (the not-found sentence naming
// it), or it is a symbolic link (a sentence that says so). None when it can be, or is gone.
[[nodiscard]] std::optional<library::Error> refusal(const std::filesystem::path& base);

// Deletes the application folder, keeping what unlocks found in the mount point and moved aside
// (lock::found_while_locked): those are the user's files, and stay in a new folder of the same
// name. Refuses as `refusal` says, deleting nothing; a missing folder is gone already.
// The folder first leaves its name in one rename (the commit point: from then on the application
// starts afresh), to ".<identifier>-erasing-<pid>-<n>" beside it, and is deleted there; what a
// crash leaves of it is deleted by `finish_erase`, which keeps the found files as well. A failure
// before the rename is answered and leaves the folder whole; a deletion cut short after it is
// not, since the reset has happened.
[[nodiscard]] std::expected<void, library::Error> erase(const std::filesystem::path& base);

// Whether an erase of a process that no longer runs left something beside the application
// folder, which `finish_erase` deletes.
bool erase_interrupted(const std::filesystem::path& base);

// At start-up: deletes what erases of processes that no longer run left beside the application
// folder, detaching a mount still inside it first. Failures are ignored.
void finish_erase(const std::filesystem::path& base, platform::ImageTool& tool = platform::image_tool());

// A test seam: called with the name of each step of erase just done ("moved aside", "found kept",
// then the name of each entry deleted).
void set_step_hook(std::function<void(std::string_view step)> hook);

}  // namespace tk_core::reset
