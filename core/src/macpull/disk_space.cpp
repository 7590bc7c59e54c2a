/*
 * Sums the sizes of a folder's entries with lstat, and asks statvfs for the free and total room of
 * the volume a path lies on.
 */
#include "macpull/disk_space.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <set>
#include <utility>

namespace tk_core::macpull {

namespace fs = std::filesystem;

std::uint64_t disk_bytes(const fs::path& folder) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return 0;
    // Device and inode together identify a file, so a 10 MB file with two names in the folder adds
    // 10 MB, not 20.
    std::set<std::pair<dev_t, ino_t>> seen;
    std::uint64_t total = 0;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (seen.emplace(st.st_dev, st.st_ino).second) total += static_cast<std::uint64_t>(st.st_size);
    }
    return total;
}

namespace {

std::optional<struct statvfs> volume_of(fs::path path) {
    std::error_code ec;
    path = fs::absolute(path, ec);
    if (ec) return std::nullopt;
    for (;;) {
        struct statvfs v {};
        if (::statvfs(path.c_str(), &v) == 0) return v;
        // A path not yet created, such as /a/b/new, is measured at /a/b. The root is its own
        // parent, so without this stop the loop could run forever.
        if (!path.has_relative_path()) return std::nullopt;
        path = path.parent_path();
    }
}

}  // namespace

std::optional<std::uint64_t> free_bytes(const fs::path& path) {
    auto v = volume_of(path);
    if (!v) return std::nullopt;
    // f_bavail counts in units of f_frsize: 1,000 blocks of 4,096 give 4,096,000 bytes.
    return static_cast<std::uint64_t>(v->f_bavail) * v->f_frsize;
}

std::optional<std::uint64_t> total_bytes(const fs::path& path) {
    auto v = volume_of(path);
    if (!v) return std::nullopt;
    return static_cast<std::uint64_t>(v->f_blocks) * v->f_frsize;
}

}  // namespace tk_core::macpull
