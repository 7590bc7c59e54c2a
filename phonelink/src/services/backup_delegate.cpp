/*
 * Gives a phone's backup file access below one root folder on the host. File operations first
 * check a path against the root by its components, then open the folders below it one by one,
 * refusing links, and act on the last name relative to its folder's descriptor. System error codes
 * travel up through the helpers and become a PhonelinkError in the delegate's methods. Writing a
 * file does not create its folders, so create_dir_all has to come first.
 */
#include "services/backup_delegate.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "common/display.hpp"
#include "common/fd.hpp"

namespace phonelink::services::mobilebackup2 {

namespace {

using tk_core::fd::Fd;

// Must run straight after the failing call, before another one can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }
std::error_code code_of(std::errc e) { return std::make_error_code(e); }

PhonelinkError internal(std::error_code code) { return PhonelinkError::internal_error(system_error_text(code)); }

// A link or a non-folder makes the open fail. O_NOFOLLOW covers just the last component, which is
// why folders are opened one name at a time.
constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The components of `path` below `root`. A path outside the root, or one with a
// component that is not a plain name, is refused.
std::expected<std::vector<std::string>, std::error_code> parts_below(const Path& root, const Path& path) {
    // Comparing components instead of text keeps /a/bc from passing as below /a/b. For the root
    // /a/b/ and the path /a/b/c/d the result is "c" and "d".
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return std::unexpected(code_of(std::errc::invalid_argument));
        ++p;
    }
    std::vector<std::string> parts;
    for (; p != path.end(); ++p) {
        const std::string& part = p->native();
        if (part.empty()) continue;
        // A ".." would climb out of the folder being walked, and a NUL would cut the name short
        // once it is passed as a C string.
        if (part == "." || part == ".." || part.find('\0') != std::string::npos) {
            return std::unexpected(code_of(std::errc::invalid_argument));
        }
        parts.push_back(part);
    }
    return parts;
}

std::expected<Fd, std::error_code> open_root(const Path& root) {
    // O_NOFOLLOW is left out here, so the root itself may be a link.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    return Fd(fd);
}

// Opens the folder `name` inside `dir` without following a link; creates it first when asked.
std::expected<Fd, std::error_code> open_subdir(int dir, const std::string& name, bool create) {
    int fd = ::openat(dir, name.c_str(), dir_flags);
    if (fd < 0 && errno == ENOENT && create) {
        // EEXIST is accepted because someone else may have made the entry since the first open;
        // the second open then decides whether it is a folder. Mode 0700 keeps it to the owner.
        if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
        fd = ::openat(dir, name.c_str(), dir_flags);
    }
    if (fd < 0) return std::unexpected(last_error());
    return Fd(fd);
}

// An entry named by its folder's descriptor and its own name.
struct Location {
    // Held open so that the name stays tied to this folder, even if the folder is moved meanwhile.
    Fd parent;
    std::string name;
};

// Opens every part but the last: for "a", "b", "f" it returns the descriptor of b with the name
// "f". The list must not be empty, since back() is taken; the callers rule that out.
std::expected<Location, std::error_code> walk(Fd dir, const std::vector<std::string>& parts, bool create) {
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto next = open_subdir(dir.get(), parts[i], create);
        if (!next) return std::unexpected(next.error());
        dir = std::move(*next);
    }
    return Location{std::move(dir), parts.back()};
}

// The entry a path names below the root; the root itself is refused.
std::expected<Location, std::error_code> locate(const Path& root, const Path& path) {
    auto parts = parts_below(root, path);
    if (!parts) return std::unexpected(parts.error());
    // Refusing the root here keeps remove and rename from acting on the root folder itself.
    if (parts->empty()) return std::unexpected(code_of(std::errc::operation_not_permitted));
    auto dir = open_root(root);
    if (!dir) return std::unexpected(dir.error());
    return walk(std::move(*dir), *parts, false);
}

// Opens the folder a path names (the root included), links not followed.
std::expected<Fd, std::error_code> open_dir(const Path& root, const Path& path) {
    auto parts = parts_below(root, path);
    if (!parts) return std::unexpected(parts.error());
    auto dir = open_root(root);
    // One return serves two cases: the error from opening the root, or the root's own descriptor
    // when no parts are left.
    if (!dir || parts->empty()) return dir;
    auto where = walk(std::move(*dir), *parts, false);
    if (!where) return std::unexpected(where.error());
    return open_subdir(where->parent.get(), where->name, false);
}

class FdReader : public BackupReader {
public:
    explicit FdReader(Fd fd) : fd_(std::move(fd)) {}
    std::expected<std::size_t, std::error_code> read(std::span<char> buffer) override {
        // A read interrupted by a signal is tried again. Fewer bytes than the buffer holds is a
        // normal result, and 0 means the end of the file.
        for (;;) {
            ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return std::unexpected(last_error());
        }
    }

private:
    Fd fd_;
};

std::expected<void, std::error_code> write_fd(int fd, std::string_view bytes) {
    if (const auto error = tk_core::fd::write_all(fd, bytes)) return std::unexpected(error);
    return {};
}

class FdWriter : public BackupWriter {
public:
    explicit FdWriter(Fd fd) : fd_(std::move(fd)) {}
    std::expected<void, std::error_code> write_all(std::string_view bytes) override {
        return write_fd(fd_.get(), bytes);
    }
    std::expected<void, std::error_code> flush() override { return {}; }  // nothing is held back

private:
    Fd fd_;
};

// Removes a folder with everything inside it; links inside are removed, never followed.
std::error_code remove_tree(int parent, const std::string& name) {
    auto dir = open_subdir(parent, name, false);
    if (!dir) return dir.error();
    int fd = dir->get();
    // On failure the Fd still owns the descriptor and closes it; on success closedir does, hence
    // the release that follows. The number in fd stays valid until then.
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) return last_error();
    (void)dir->release();  // the stream owns it now
    // The names are gathered before anything is deleted, so that removals do not disturb the
    // running readdir.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(stream)) {
        std::string_view n = entry->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    std::error_code failure;
    for (const std::string& n : names) {
        struct stat st {};
        // A link to a folder is reported as a link, so it goes to unlinkat. If the stat fails,
        // unlinkat is tried too and its error is the one reported.
        if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            failure = remove_tree(fd, n);
        } else if (::unlinkat(fd, n.c_str(), 0) != 0) {
            failure = last_error();
        }
        // The first failure ends the work; entries already removed stay removed.
        if (failure) break;
    }
    ::closedir(stream);
    if (failure) return failure;
    // Comes last, as the system removes only empty folders this way.
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return last_error();
    return {};
}

// Copies from the current position of both descriptors to the end of the source, up to 128 KiB at
// a time. A failure leaves what was already written in the target.
std::error_code copy_contents(int from, int to) {
    std::string buffer(1 << 17, '\0');
    for (;;) {
        ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return {};
        if (auto w = write_fd(to, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w) return w.error();
    }
}

// Whether a path names something and, with `want_dir`, a folder. Only the last
// component is looked through when it is a link.
bool probe(const Path& root, const Path& path, bool want_dir) {
    auto parts = parts_below(root, path);
    if (!parts) return false;
    struct stat st {};
    // locate refuses the root, so the root is examined directly.
    if (parts->empty()) {
        if (::stat(root.c_str(), &st) != 0) return false;
    } else {
        auto where = locate(root, path);
        // Flag 0 follows a link in the last name, so a dangling link counts as missing. A link
        // among the folders before it makes locate fail, which also gives false.
        if (!where || ::fstatat(where->parent.get(), where->name.c_str(), &st, 0) != 0) return false;
    }
    return !want_dir || S_ISDIR(st.st_mode);
}

}  // namespace

std::string system_error_text(std::error_code code) {
    return fmt::format("{} (os error {})", code.message(), code.value());
}

std::uint64_t free_disk_space(const Path& path) {
    // Reported when no folder on the way up can be asked: 2 to the power of 50 bytes, or 1 PiB.
    constexpr std::uint64_t unknown = std::uint64_t{1} << 50;
    Path current = path;
    for (;;) {
        const std::string& text = current.native();
        struct statvfs st {};
        // The backup folder may not exist yet, so a failed query moves on to the parent: if /b/x
        // is missing, the answer is for /b.
        if (text.find('\0') == std::string::npos && ::statvfs(text.c_str(), &st) == 0) {
            // f_bavail is counted in f_frsize units; f_bsize steps in when that is zero. 1000
            // blocks of 4096 bytes give 4096000.
            std::uint64_t block = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
            std::uint64_t blocks = st.f_bavail;
            // The division tests for overflow before multiplying, and a product too large is
            // capped at the maximum.
            if (block != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / block) {
                return std::numeric_limits<std::uint64_t>::max();
            }
            return block * blocks;
        }
        Path parent = current.parent_path();
        // "/" is its own parent and a bare relative name has an empty one; without this check the
        // loop would not end.
        if (parent.empty() || parent == current) return unknown;
        current = std::move(parent);
    }
}

FsBackupDelegate::FsBackupDelegate(Path root) : root_(std::move(root)) {}

std::uint64_t FsBackupDelegate::get_free_disk_space(const Path& path) { return free_disk_space(path); }

std::expected<std::unique_ptr<BackupReader>, PhonelinkError> FsBackupDelegate::open_file_read(const Path& path) {
    // A missing file, or a missing folder on the way to it, becomes NotFound, so a caller can tell
    // it from other failures.
    auto fail = [](std::error_code code) {
        return std::unexpected(code == std::errc::no_such_file_or_directory
                                   ? PhonelinkError(PhonelinkError::Kind::NotFound)
                                   : internal(code));
    };
    auto where = locate(root_, path);
    if (!where) return fail(where.error());
    // Not blocking on open, so that a pipe placed in the folder cannot stall the backup.
    int fd = ::openat(where->parent.get(), where->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(last_error());
    Fd file(fd);
    struct stat st {};
    // The type is taken from the open descriptor, not the name, so the entry checked is the one
    // that will be read.
    if (::fstat(fd, &st) != 0) return fail(last_error());
    // A folder opens as a plain open would and fails on its first read, so the phone
    // gets the system's own text; pipes and devices are refused.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail(code_of(std::errc::invalid_argument));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return std::make_unique<FdReader>(std::move(file));
}

std::expected<std::unique_ptr<BackupWriter>, PhonelinkError> FsBackupDelegate::create_file_write(const Path& path) {
    // The walk does not create folders, so a missing parent is an error here.
    auto where = locate(root_, path);
    if (!where) return std::unexpected(internal(where.error()));
    // A phone's backup is the user's alone.
    Fd fd = tk_core::fd::open_private_at(where->parent.get(), where->name.c_str(), O_WRONLY | O_TRUNC);
    if (!fd) return std::unexpected(internal(last_error()));
    return std::make_unique<FdWriter>(std::move(fd));
}

std::expected<void, PhonelinkError> FsBackupDelegate::create_dir_all(const Path& path) {
    auto parts = parts_below(root_, path);
    if (!parts) return std::unexpected(internal(parts.error()));
    // The root is the host's own choice of folder; only what lies below it is walked.
    std::error_code ec;
    // The error code is not examined, because open_root fails next if the folder is not there.
    std::filesystem::create_directories(root_, ec);
    auto dir = open_root(root_);
    if (!dir) return std::unexpected(internal(dir.error()));
    // Existing folders are simply opened, so repeating the call succeeds. For the root itself the
    // loop does not run.
    for (const std::string& part : *parts) {
        auto next = open_subdir(dir->get(), part, true);
        if (!next) return std::unexpected(internal(next.error()));
        *dir = std::move(*next);
    }
    return {};
}

std::expected<void, PhonelinkError> FsBackupDelegate::remove(const Path& path) {
    auto where = locate(root_, path);
    if (!where) return std::unexpected(internal(where.error()));
    int parent = where->parent.get();
    const char* name = where->name.c_str();
    struct stat st {};
    // A link to a folder is not a folder here, so the link is unlinked and its target is left
    // alone.
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        if (std::error_code ec = remove_tree(parent, where->name)) return std::unexpected(internal(ec));
        return {};
    }
    if (::unlinkat(parent, name, 0) != 0) return std::unexpected(internal(last_error()));
    return {};
}

std::expected<void, PhonelinkError> FsBackupDelegate::rename(const Path& from, const Path& to) {
    auto source = locate(root_, from);
    if (!source) return std::unexpected(internal(source.error()));
    auto target = locate(root_, to);
    if (!target) return std::unexpected(internal(target.error()));
    // An existing file under the new name is replaced. Both names are resolved first, so a bad
    // target path leaves the source where it was.
    if (::renameat(source->parent.get(), source->name.c_str(), target->parent.get(), target->name.c_str()) != 0) {
        return std::unexpected(internal(last_error()));
    }
    return {};
}

std::expected<void, PhonelinkError> FsBackupDelegate::copy(const Path& source, const Path& destination) {
    auto from = locate(root_, source);
    if (!from) return std::unexpected(internal(from.error()));
    struct stat st {};
    // For a folder source just the destination folder is made; its contents are not copied.
    if (::fstatat(from->parent.get(), from->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        return create_dir_all(destination);
    }
    auto to = locate(root_, destination);
    if (!to) return std::unexpected(internal(to.error()));
    int in = ::openat(from->parent.get(), from->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return std::unexpected(internal(last_error()));
    Fd input(in);
    // Not truncated on open: a copy onto itself must not empty the file first.
    Fd output = tk_core::fd::open_private_at(to->parent.get(), to->name.c_str(), O_WRONLY);
    if (!output) return std::unexpected(internal(last_error()));
    const int out = output.get();
    struct stat in_st {}, out_st {};
    if (::fstat(in, &in_st) != 0 || ::fstat(out, &out_st) != 0) return std::unexpected(internal(last_error()));
    // Checked before the truncation below, so a refused source leaves the destination's old
    // contents in place.
    if (!S_ISREG(in_st.st_mode)) return std::unexpected(internal(code_of(std::errc::invalid_argument)));
    // The same device and inode mean one file, perhaps under two hard-linked names, so there is
    // nothing to copy.
    if (in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) return {};
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
    // Without this, 4 bytes copied over an old file of 10 would leave its last 6 behind.
    if (::ftruncate(out, 0) != 0) return std::unexpected(internal(last_error()));
    if (std::error_code ec = copy_contents(in, out)) return std::unexpected(internal(ec));
    return {};
}

bool FsBackupDelegate::exists(const Path& path) { return probe(root_, path, false); }

bool FsBackupDelegate::is_dir(const Path& path) { return probe(root_, path, true); }

std::expected<std::vector<DirEntryInfo>, PhonelinkError> FsBackupDelegate::list_dir(const Path& path) {
    auto dir = open_dir(root_, path);
    if (!dir) return std::unexpected(internal(dir.error()));
    DIR* stream = ::fdopendir(dir->get());
    if (stream == nullptr) return std::unexpected(internal(last_error()));
    int fd = dir->release();
    std::vector<DirEntryInfo> entries;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(stream);
        if (entry == nullptr) break;  // the end, or a failure: what was read is kept
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        DirEntryInfo info;
        // The listed name can differ from the one on disk when that is not valid UTF-8, so the
        // stat below uses the raw name.
        info.name = tk_core::display::lossy_utf8(name);
        struct stat st {};
        // A link is described as itself, so it is neither a folder nor a regular file. When the
        // stat fails, the entry is still listed, with its other fields left as they were
        // constructed.
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            info.modified = tk_core::time::UtcTime::from_unix(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
            info.size = static_cast<std::uint64_t>(st.st_size);
            info.is_dir = S_ISDIR(st.st_mode);
            info.is_file = S_ISREG(st.st_mode);
        }
        entries.push_back(std::move(info));
    }
    ::closedir(stream);
    return entries;
}

}  // namespace phonelink::services::mobilebackup2
