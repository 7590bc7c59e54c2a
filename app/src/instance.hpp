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
    // Holds a lock on a file beside the application folder for the object's life, and makes the
    // folder when it is missing. The file lies outside the folder so that a reset, which moves
    // the folder aside and a new one may take its name, never takes the lock along. Fails with
    // `already_running` while another holder lives, or with the system's description of the failure.
    [[nodiscard]] static std::expected<InstanceLock, std::string> take(const std::filesystem::path& app_folder);

private:
    explicit InstanceLock(tk_core::fd::Fd fd) : fd_(std::move(fd)) {}
    tk_core::fd::Fd fd_;
};

}  // namespace threadkeep
