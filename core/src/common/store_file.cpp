#include "common/store_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tk_core::store_file {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now, reporting the error that a deferred write may surface here.
    std::error_code close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? std::error_code{} : last_error();
    }

private:
    int fd_;
};

std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

std::error_code write_synced(const fs::path& path, std::string_view bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return last_error();
    if (auto ec = write_all(fd.get(), bytes)) return ec;
    if (::fsync(fd.get()) != 0) return last_error();
    return fd.close();
}

// Makes the rename itself durable; a folder that cannot be synced changes nothing about the result.
void sync_folder(const fs::path& folder) {
    Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

std::expected<void, IoError> write_replacing(const fs::path& target, std::string_view bytes) {
    fs::path tmp = target;
    tmp += ".tmp";
    if (auto ec = write_synced(tmp, bytes)) {
        std::error_code ignored;
        if (!fs::is_directory(tmp, ignored)) fs::remove(tmp, ignored);
        return std::unexpected(IoError{tmp, ec});
    }
    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return std::unexpected(IoError{target, ec});
    }
    sync_folder(target.parent_path());
    return {};
}

std::expected<fs::path, IoError> keep_aside(const fs::path& target) {
    for (int n = 1;; ++n) {
        fs::path aside = target;
        aside += n == 1 ? std::string(".damaged") : ".damaged-" + std::to_string(n);
        std::error_code ec;
        if (fs::exists(fs::symlink_status(aside, ec))) continue;
        fs::rename(target, aside, ec);
        if (ec) return std::unexpected(IoError{target, ec});
        sync_folder(target.parent_path());
        return aside;
    }
}

}  // namespace tk_core::store_file
