#pragma once
// One running program per application folder. The window and the development bridge each take
// this before the start-up sweep, which deletes what only a process that is gone can have left
// (one-time phone copies, temporaries): run beside a live instance, it would delete that
// instance's open copies.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/fd.hpp"

namespace threadkeep {

inline constexpr std::string_view already_running = "Threadkeep is already running.";

class InstanceLock {
public:
    // Makes the application folder the user's own and holds a lock on a file beside it for the
    // object's life. Missing folders are made 0700; an existing application folder open to
    // others is narrowed to 0700. The file lies beside the folder's resolved path, so that two
    // paths to one folder lock one file, and outside it, so that a reset, which moves the folder
    // aside and a new one may take its name, never takes the lock along. Fails with
    // `already_running` while another holder lives, and with a sentence naming the folder when it
    // belongs to another user, when the folder holding it lies in the temporary folder and is not
    // the user's alone, or when a folder or the lock cannot be made.
    [[nodiscard]] static std::expected<InstanceLock, std::string> take(const std::filesystem::path& app_folder);

private:
    explicit InstanceLock(tk_core::fd::Fd fd) : fd_(std::move(fd)) {}
    tk_core::fd::Fd fd_;
};

}  // namespace threadkeep
