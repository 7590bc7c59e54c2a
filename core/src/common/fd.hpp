#pragma once
// The one owner of a POSIX file descriptor, and the one loop that writes a
// buffer whole. Every module that opens a descriptor itself holds it here, so
// that no path through it can leak one.
#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

namespace tk_core::fd {

class Fd {
public:
    Fd() = default;
    // Takes `fd` (which may be -1, "none", as a failed open returns it).
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept;
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Hands the descriptor to a new owner (fdopendir, for one).
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
    // Closes now, giving the error that a deferred write may surface only here.
    [[nodiscard]] std::error_code close() noexcept;

private:
    int fd_ = -1;
};

// Writes every byte of `bytes`, across short writes and interrupted calls; the
// error of the write that failed, or none.
[[nodiscard]] std::error_code write_all(int fd, std::string_view bytes) noexcept;

// Creates `path` or truncates the file there, never through a symbolic link, and
// writes `bytes` whole; `mode` is less the umask for a new file.
[[nodiscard]] std::error_code write_file(const std::filesystem::path& path, std::string_view bytes,
                                         mode_t mode = 0666) noexcept;

}  // namespace tk_core::fd
