/*
 * Owns descriptors, opens files for writing and writes buffers whole. Failures come back as error
 * codes, or as an empty Fd with errno set, so errno must survive until the caller reads it. Moving
 * an Fd leaves -1 behind, which keeps two owners from closing the same number.
 */
#include "common/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "common/files.hpp"

namespace tk_core::fd {

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        (void)close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Fd::~Fd() { (void)close(); }

std::error_code Fd::close() noexcept {
    // The number is given up before the call, so a second close or the destructor does nothing,
    // even after an error. A retry could hit a descriptor another thread has just been given.
    const int fd = std::exchange(fd_, -1);
    if (fd < 0 || ::close(fd) == 0) return {};
    return {errno, std::generic_category()};
}

namespace {

// The file layer's test seam, asked with the path the descriptor was opened with.
std::optional<std::error_code> write_fault(int fd) noexcept {
    if (!files::fault_hook_set()) return std::nullopt;
    char link[32];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target);
    // readlink cuts a long target silently, so a full buffer may hold only part of the path; the
    // write then goes on as if no fault were set.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
    return files::injected_fault(std::filesystem::path(std::string(target, static_cast<std::size_t>(n))),
                                 files::Op::write);
}

}  // namespace

std::error_code write_all(int fd, std::string_view bytes) noexcept {
    // Asked once per call, before the first byte, so an injected error leaves the file as it was.
    if (auto fault = write_fault(fd)) return *fault;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return {errno, std::generic_category()};
        }
        if (n == 0) return std::make_error_code(std::errc::io_error);  // would never finish
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Fd open_private(const std::filesystem::path& path, int flags) noexcept {
    return open_private_at(AT_FDCWD, path.c_str(), flags);
}

Fd open_private_at(int dir, const char* name, int flags) noexcept {
    Fd file(::openat(dir, name, flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, private_file_mode));
    // The umask may have taken bits off a new file; an existing one keeps its old mode otherwise.
    if (file && ::fchmod(file.get(), private_file_mode) != 0) {
        // Closing may change errno, so the fchmod error is kept and put back for the caller, who
        // sees an empty Fd.
        const int error = errno;
        (void)file.close();
        errno = error;
    }
    return file;
}

std::error_code write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) noexcept {
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!file) return {errno, std::generic_category()};
    // An error here leaves the file in place with whatever was written so far; the destructor
    // closes it.
    if (const auto error = write_all(file.get(), bytes)) return error;
    return file.close();
}

}  // namespace tk_core::fd
