/*
 * Creates folders and files for the current user alone through POSIX calls, reporting a failure as
 * the path with its errno code. create_dirs works upwards until it meets an existing folder, then
 * creates the missing ones on the way back. create_subdir and write_file act on a single entry.
 */
#include "common/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.hpp"

namespace tk_core::private_files {

namespace {

IoError error_at(const std::filesystem::path& path, int code) {
    return IoError{path, std::error_code(code, std::generic_category())};
}

}  // namespace

std::expected<void, IoError> create_dirs(const std::filesystem::path& folder) {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return {};
    const auto parent = folder.parent_path();
    if (!parent.empty() && parent != folder) {
        if (auto made = create_dirs(parent); !made) return made;
    }
    if (::mkdir(folder.c_str(), 0700) == 0) {
        (void)::chmod(folder.c_str(), 0700);  // what the umask took off
    } else if (errno != EEXIST) {
        return std::unexpected(error_at(folder, errno));
    }
    if (!std::filesystem::is_directory(folder, ec)) return std::unexpected(error_at(folder, ENOTDIR));
    return {};
}

std::expected<std::filesystem::path, IoError> create_subdir(const std::filesystem::path& parent,
                                                            std::string_view name) {
    const auto path = parent / name;
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return std::unexpected(error_at(path, errno));
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a link and report its target as a folder.
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(error_at(path, errno));
    if (S_ISLNK(st.st_mode)) return std::unexpected(error_at(path, ELOOP));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(error_at(path, ENOTDIR));
    return path;
}

std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view bytes) {
    fd::Fd file = fd::open_private(path, O_WRONLY | O_TRUNC);
    if (!file) return std::unexpected(error_at(path, errno));
    std::error_code ec = fd::write_all(file.get(), bytes);
    // Some file systems report a failed write only on close.
    if (!ec) ec = file.close();
    if (ec) return std::unexpected(error_at(path, ec.value()));
    return {};
}

}  // namespace tk_core::private_files
