#pragma once
// What the application keeps on disk, counted for the reset dialog, and the erase of the
// application folder behind the reset.
#include <cstdint>
#include <expected>
#include <filesystem>

#include "common/json.hpp"
#include "foundation/error.hpp"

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
[[nodiscard]] std::expected<void, library::Error> erase(const std::filesystem::path& base);

}  // namespace tk_core::reset
