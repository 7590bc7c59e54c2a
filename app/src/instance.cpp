#include "instance.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

namespace threadkeep {

namespace fs = std::filesystem;

std::expected<InstanceLock, std::string> InstanceLock::take(const fs::path& app_folder) {
    std::error_code ec;
    fs::create_directories(app_folder, ec);
    if (ec) return std::unexpected(ec.message());
    const fs::path file = app_folder / ".instance.lock";
    tk_core::fd::Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    // A lock of the open file itself: the system drops it when the process ends, however it ends.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::unexpected(std::string(already_running));
        return std::unexpected(std::error_code(errno, std::generic_category()).message());
    }
    return InstanceLock(std::move(fd));
}

}  // namespace threadkeep
