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

// The mode of every file the application keeps for the user alone.
inline constexpr mode_t private_file_mode = 0600;

// Opens `path` (created when missing; `flags` gives the access and adds O_EXCL or O_TRUNC) never
// through a symbolic link, as a file only this user may read or write: mode 0600 whatever the
// umask or the mode an existing file had. None (errno set) on failure.
[[nodiscard]] Fd open_private(const std::filesystem::path& path, int flags) noexcept;
// The same for `name` inside the open folder `dir` (AT_FDCWD: the working folder).
[[nodiscard]] Fd open_private_at(int dir, const char* name, int flags) noexcept;

// Creates `path` or truncates the file there, never through a symbolic link, and
// writes `bytes` whole; `mode` is less the umask for a new file.
[[nodiscard]] std::error_code write_file(const std::filesystem::path& path, std::string_view bytes,
                                         mode_t mode = 0666) noexcept;

}  // namespace tk_core::fd
