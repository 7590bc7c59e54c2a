#include "common/store_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/fd.hpp"

namespace tk_core::store_file {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::atomic<std::uint64_t> temp_number{0};

// A sibling name no other writer uses: this process, a running number, and the clock for a
// process id used again after a crash.
fs::path temp_name(const fs::path& target) {
    const auto nanos = std::chrono::steady_clock::now().time_since_epoch().count();
    fs::path tmp = target;
    tmp += fmt::format(".{}-{}-{:x}.tmp", ::getpid(), temp_number.fetch_add(1), static_cast<std::uint64_t>(nanos));
    return tmp;
}

struct Temp {
    fd::Fd fd;
    fs::path path;
};

// Creates a fresh temporary sibling exclusively, so that two writers never share one.
std::expected<Temp, IoError> create_temp(const fs::path& target) {
    for (int attempt = 0;; ++attempt) {
        fs::path tmp = temp_name(target);
        // The stores are the user's own (merges, owners, saved exports, pull records).
        fd::Fd fd = fd::open_private(tmp, O_WRONLY | O_EXCL);
        if (fd) return Temp{std::move(fd), std::move(tmp)};
        if (errno != EEXIST || attempt == 100) return std::unexpected(IoError{tmp, last_error()});
    }
}

std::error_code write_synced(fd::Fd& fd, std::string_view bytes) {
    if (auto ec = fd::write_all(fd.get(), bytes)) return ec;
    if (::fsync(fd.get()) != 0) return last_error();
    return fd.close();
}

// Makes the rename itself durable; a folder that cannot be synced changes nothing about the result.
void sync_folder(const fs::path& folder) {
    fd::Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

std::expected<void, IoError> write_replacing(const fs::path& target, std::string_view bytes) {
    auto created = create_temp(target);
    if (!created) return std::unexpected(created.error());
    auto& [fd, tmp] = *created;
    if (auto ec = write_synced(fd, bytes)) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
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
