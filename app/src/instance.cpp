#include "instance.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

namespace threadkeep {

namespace fs = std::filesystem;

namespace {

// ".<folder name>.lock" beside the folder. Formatted rather than concatenated: g++ 12 at -O3 refuses
// the concatenation as an overlapping copy.
fs::path lock_file(const fs::path& app_folder) {
    return app_folder.parent_path() / fmt::format(".{}.lock", app_folder.filename().string());
}

}  // namespace

std::expected<InstanceLock, std::string> InstanceLock::take(const fs::path& app_folder) {
    std::error_code ec;
    fs::create_directories(app_folder, ec);
    if (ec) return std::unexpected(ec.message());
    const fs::path file = lock_file(app_folder);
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
