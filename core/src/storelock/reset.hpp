#pragma once
// What the application keeps on disk, counted for the reset dialog, and the erase of the
// application folder behind the reset.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/json.hpp"
#include "foundation/error.hpp"
#include "platform/encrypted_image.hpp"

namespace tk_core::reset {

inline constexpr std::string_view app_identifier = "com.larkspire.threadkeep";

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
    std::uint64_t bytes = 0;  // of the image when there is one, else of the whole folder (each file once)
    friend bool operator==(const Stored&, const Stored&) = default;
};

json::Value to_json(const Stored& stored);

// Counts what the application folder holds; never fails (unreadable parts count 0).
Stored stored(const std::filesystem::path& base);

// Deletes the application folder. Refuses, deleting nothing, unless its last component is
// exactly the application's identifier or when it is a symbolic link; a missing folder is gone already.
// The folder first leaves its name in one rename (the commit point: from then on the application
// starts afresh), to ".<identifier>-erasing-<pid>-<n>" beside it, and is deleted there; what a
// crash leaves of it is deleted by `finish_erase`. A failure before the rename is answered and
// leaves the folder whole; a deletion cut short after it is not, since the reset has happened.
[[nodiscard]] std::expected<void, library::Error> erase(const std::filesystem::path& base);

// Whether an erase of a process that no longer runs left something beside the application
// folder, which `finish_erase` deletes.
bool erase_interrupted(const std::filesystem::path& base);

// At start-up: deletes what erases of processes that no longer run left beside the application
// folder, detaching a mount still inside it first. Failures are ignored.
void finish_erase(const std::filesystem::path& base, platform::ImageTool& tool = platform::image_tool());

// A test seam: called with the name of each step of erase just done ("moved aside", then the
// name of each entry deleted).
void set_step_hook(std::function<void(std::string_view step)> hook);

}  // namespace tk_core::reset
