/*
 * Opens, reads and lists files with every failure tied to its path. Opening fixes the file's size,
 * and both ways of reading clip their requests to it: one advances a stored position, the other
 * takes an offset and changes nothing. Reading a whole file is built on the streamed way. Opening
 * and listing first ask the fault hook, which all threads share behind one mutex.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

namespace tk_core::files {

namespace fs = std::filesystem;

namespace {

// Held while the hook runs, and not recursive: a hook must not set another hook, nor open, list or
// write through these layers, or it would block on itself.
std::mutex hook_mutex;
FaultHook hook;

IoError error_at(const fs::path& path, std::error_code code) { return IoError{path, code}; }
IoError errno_at(const fs::path& path, int e) { return IoError{path, std::error_code(e, std::generic_category())}; }

}  // namespace

void set_fault_hook(FaultHook h) {
    std::lock_guard lock(hook_mutex);
    hook = std::move(h);
}

bool fault_hook_set() {
    std::lock_guard lock(hook_mutex);
    return static_cast<bool>(hook);
}

std::optional<std::error_code> injected_fault(const fs::path& path, Op op) {
    std::lock_guard lock(hook_mutex);
    if (!hook) return std::nullopt;
    return hook(path, op);
}

std::expected<Reader, IoError> Reader::open(const fs::path& path, Links links) {
    if (auto fault = injected_fault(path, Op::read)) return std::unexpected(error_at(path, *fault));
    // O_NONBLOCK lets the open of a named pipe return at once instead of waiting for a writer; the
    // type check below then refuses it.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    if (links == Links::refuse) flags |= O_NOFOLLOW;
    fd::Fd fd(::open(path.c_str(), flags));
    if (!fd) {
        // O_NOFOLLOW reports a link in the last step as a loop.
        if (errno == ELOOP && links == Links::refuse) return std::unexpected(error_at(path, FileRefusal::link));
        return std::unexpected(errno_at(path, errno));
    }
    struct stat st {};
    // Asks the open descriptor, not the path, so type and size belong to the very file that will
    // be read even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_at(path, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(error_at(path, FileRefusal::not_regular));
    return Reader(path, std::move(fd), static_cast<std::uint64_t>(st.st_size));
}

std::expected<std::size_t, IoError> Reader::read(std::span<char> buffer) {
    // done_ never passes size_, so this cannot wrap. With size 10, 8 done and a buffer of 4, only
    // 2 bytes are requested.
    const std::uint64_t left = size_ - done_;
    const std::size_t want = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
    if (want == 0) return 0;
    for (;;) {
        ssize_t n = ::read(fd_.get(), buffer.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno_at(path_, errno));
        // A file that shrank ends where it ends now.
        if (n == 0) size_ = done_;
        done_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }
}

std::expected<std::size_t, IoError> Reader::read_at(std::span<char> buffer, std::uint64_t offset) const {
    // An offset at or past the end leaves 0 to read instead of wrapping around.
    const std::uint64_t left = offset < size_ ? size_ - offset : 0;
    const std::size_t want = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
    std::size_t got = 0;
    while (got < want) {
        ssize_t n = ::pread(fd_.get(), buffer.data() + got, want - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno_at(path_, errno));
        if (n == 0) break;  // the file shrank
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::expected<std::string, IoError> read_file(const fs::path& path, std::uint64_t cap, Links links) {
    auto in = Reader::open(path, links);
    if (!in) return std::unexpected(in.error());
    // Checked before the buffer is allocated, so a huge file costs no memory.
    if (in->size() > cap) return std::unexpected(error_at(path, std::make_error_code(std::errc::file_too_large)));
    std::string data(static_cast<std::size_t>(in->size()), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        auto n = in->read(std::span(data).subspan(got));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        got += *n;
    }
    // Drops the unread tail when the file shrank after opening.
    data.resize(got);
    return data;
}

std::expected<std::vector<fs::path>, IoError> list_dir(const fs::path& path) {
    if (auto fault = injected_fault(path, Op::list)) return std::unexpected(IoError{path, *fault});
    std::error_code ec;
    std::vector<fs::path> out;
    fs::directory_iterator it(path, ec);
    if (ec) return std::unexpected(IoError{path, ec});
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        out.push_back(it->path());
    }
    // A failed increment turns the iterator into the end iterator, so the loop can stop without
    // reaching its own check. Entries gathered so far are dropped, not passed off as the whole
    // folder.
    if (ec) return std::unexpected(IoError{path, ec});
    return out;
}

}  // namespace tk_core::files
