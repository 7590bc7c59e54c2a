/*
 * Makes private temporary copies of databases and sweeps up temporary folders whose process is
 * gone, beside helpers for Apple times, home paths, folder sizes and SQLite URIs. A copy takes a
 * folder name carrying this process's id, creates the folder exclusively, copies the main file and
 * any "-wal" into it, and removes the folder in its destructor. The sweep reads the id back out of
 * the name, which also catches folders of a process that ended before its destructors ran.
 */
#include "foundation/snapshot_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/display.hpp"
#include "common/fd.hpp"
#include "common/files.hpp"
#include "common/hashing.hpp"
#include "platform/platform.hpp"

namespace tk_core::library {

namespace fs = std::filesystem;

namespace {

// Read as seconds this lies over 31,000 years past 2001, read as nanoseconds under 17 minutes past
// it, so real dates of the two units fall on opposite sides.
constexpr std::int64_t nanos_threshold = 1'000'000'000'000;

IoError io_error(const fs::path& path, int err) { return IoError{path, std::error_code(err, std::generic_category())}; }

bool owner_gone(std::uint32_t pid) {
    // No process can carry an id beyond the signed range (and kill() would read it as a group).
    if (pid > static_cast<std::uint32_t>(INT_MAX)) return true;
    return !platform::process_alive(static_cast<long>(pid));
}

}  // namespace

std::optional<time::UtcTime> apple_time(std::int64_t value) {
    if (value == 0) return std::nullopt;
    std::int64_t seconds = value;
    std::uint32_t nanos = 0;
    if (value > nanos_threshold) {
        // 700,000,000,500,000,000 gives 700,000,000 seconds and 500,000,000 nanoseconds. The value
        // is positive here, so the remainder cannot be negative.
        seconds = value / 1'000'000'000;
        nanos = static_cast<std::uint32_t>(value % 1'000'000'000);
    }
    // |seconds| is far from the limits here, so adding the epoch cannot overflow.
    return time::UtcTime::from_unix(seconds + time::apple_epoch_unix, nanos);
}

std::optional<std::uint32_t> temp_owner(std::string_view name) {
    for (std::string_view prefix : temp_prefixes) {
        if (!name.starts_with(prefix)) continue;
        std::string_view rest = name.substr(prefix.size());
        // Without a dash `find` gives npos and the whole rest is taken: "tk-pdf-412" and
        // "tk-pdf-412-7" both yield 412.
        std::string_view digits = rest.substr(0, rest.find('-'));
        // `from_chars` accepts no plus sign, so a single leading one is dropped first.
        if (digits.starts_with('+')) digits.remove_prefix(1);
        if (digits.empty()) return std::nullopt;
        std::uint32_t pid = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        // Trailing characters or a number beyond 32 bits mean the name is not ours, and the sweep
        // then leaves the folder alone.
        if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        return pid;
    }
    return std::nullopt;
}

bool owner_gone(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return false;
    const std::string_view rest = name.substr(prefix.size());
    const std::string_view digits = rest.substr(0, rest.find('-'));
    // 64 bits wide so that a time in milliseconds such as 1700000000000 still parses and counts as
    // gone, instead of failing as out of range.
    std::uint64_t pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return false;
    if (pid == static_cast<std::uint64_t>(platform::current_pid())) return false;
    return pid > static_cast<std::uint64_t>(INT_MAX) || !platform::process_alive(static_cast<long>(pid));
}

std::expected<fs::path, IoError> create_temp_folder(std::string_view name) {
    fs::path base = platform::temp_dir();
    std::error_code ec;
    fs::create_directories(base, ec);
    if (ec) return std::unexpected(IoError{base, ec});
    fs::path path = base / name;
    // mkdir fails on anything already there, a planted symbolic link included.
    if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(io_error(path, errno));
    return path;
}

std::uint64_t clean_temp(bool own) {
    auto entries = files::list_dir(platform::temp_dir());
    if (!entries) return 0;
    auto self = static_cast<std::uint32_t>(platform::current_pid());
    std::uint64_t removed = 0;
    for (const fs::path& entry : *entries) {
        auto pid = temp_owner(entry.filename().string());
        if (!pid) continue;
        // This process's own folders may still back live copies, so they go only on request.
        bool remove = *pid == self ? own : owner_gone(*pid);
        if (!remove) continue;
        std::error_code ec;
        // Only real folders: never a link that could lead the removal elsewhere.
        if (fs::symlink_status(entry, ec).type() != fs::file_type::directory) continue;
        fs::remove_all(entry, ec);
        if (!ec) ++removed;
    }
    return removed;
}

fs::path expand_home(std::string_view text) {
    if (text.starts_with("~/")) {
        fs::path home = platform::home_dir();
        // With no home folder known, the text falls through and keeps its "~/".
        if (!home.empty()) return home / text.substr(2);
    }
    return fs::path(text);
}

std::uint64_t folder_size(const fs::path& folder) {
    std::uint64_t total = 0;
    // Folders still to visit; deep nesting grows this list rather than the call stack.
    std::vector<fs::path> stack{folder};
    while (!stack.empty()) {
        fs::path dir = std::move(stack.back());
        stack.pop_back();
        auto entries = files::list_dir(dir);
        if (!entries) continue;
        for (fs::path& entry : *entries) {
            struct stat st {};
            // `lstat` describes a link itself, which is neither a regular file nor a folder here,
            // so links add nothing and cannot lead the walk into a loop.
            if (::lstat(entry.c_str(), &st) != 0) continue;
            if (S_ISREG(st.st_mode)) {
                total += static_cast<std::uint64_t>(st.st_size);
            } else if (S_ISDIR(st.st_mode)) {
                stack.push_back(std::move(entry));
            }
        }
    }
    return total;
}

std::expected<hashing::FileDigest, IoError> copy_file(const fs::path& from, const fs::path& to, files::Links links) {
    auto in = files::Reader::open(from, links);
    if (!in) return std::unexpected(in.error());
    fd::Fd out = fd::open_private(to, O_WRONLY | O_EXCL);
    if (!out) return std::unexpected(io_error(to, errno));
    constexpr size_t block = 1 << 20;
    auto buffer = std::make_unique<char[]>(block);
    hashing::Sha256 sha;
    hashing::FileDigest result;
    for (;;) {
        auto n = in->read(std::span(buffer.get(), block));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        if (auto ec = fd::write_all(out.get(), std::string_view(buffer.get(), *n)))
            return std::unexpected(IoError{to, ec});
        // Hashes the buffer just written rather than reading the source again, so the digest
        // matches the copy even if the source changes meanwhile.
        sha.update(std::string_view(buffer.get(), *n));
        result.bytes += *n;
    }
    // Closed by hand because closing can report a late write error, which would be lost if left to
    // the destructor.
    if (auto ec = out.close()) return std::unexpected(IoError{to, ec});
    result.sha256 = hashing::hex(sha.finish());
    return result;
}

std::string snapshot_folder_name() {
    // Keeps names apart when two calls get the same time, or when the time has no nanosecond form
    // and 0 stands in.
    static std::atomic<std::uint64_t> opens{0};
    const auto nanos = time::UtcTime::now().unix_nanos().value_or(0);
    return fmt::format("tk-snapshot-{}-{}-{}", static_cast<std::uint32_t>(platform::current_pid()), nanos,
                       opens.fetch_add(1));
}

std::expected<DatabaseCopy, IoError> DatabaseCopy::make(const fs::path& db, files::Links links) {
    auto folder = create_temp_folder(snapshot_folder_name());
    if (!folder) return std::unexpected(folder.error());
    DatabaseCopy copy;
    copy.folder_ = std::move(*folder);  // from here on a failure removes the folder
    copy.file_ = copy.folder_ / db.filename();
    if (auto r = copy_file(db, copy.file_, links); !r) return std::unexpected(r.error());
    // Appended to the whole file name, "chat.db" giving "chat.db-wal": SQLite looks for the log
    // under that name beside the main file, so the copy follows the same pattern.
    const fs::path wal = db.native() + "-wal";
    struct stat st {};
    // No "-wal" is a normal state and not an error. A link there, even a dangling one, still
    // counts as present and goes to `copy_file`, which applies `links`.
    if (::lstat(wal.c_str(), &st) == 0) {
        if (auto r = copy_file(wal, copy.file_.native() + "-wal", links); !r) return std::unexpected(r.error());
    }
    return copy;
}

// The exchange leaves `other.folder_` empty, which the destructor takes as nothing to remove. A
// plain move need not empty a path, and the folder could then be deleted under its new owner.
DatabaseCopy::DatabaseCopy(DatabaseCopy&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), file_(std::exchange(other.file_, {})) {}

DatabaseCopy& DatabaseCopy::operator=(DatabaseCopy&& other) noexcept {
    if (this != &other) {
        // Takes over the old folder and removes it when this block ends.
        DatabaseCopy gone(std::move(*this));
        folder_ = std::exchange(other.folder_, {});
        file_ = std::exchange(other.file_, {});
    }
    return *this;
}

DatabaseCopy::~DatabaseCopy() {
    if (folder_.empty()) return;
    std::error_code ec;
    // The `error_code` form ignores a failed removal instead of throwing from a destructor.
    fs::remove_all(folder_, ec);
}

std::string immutable_uri(const fs::path& path) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out = "file:";
    for (char ch : display::path(path)) {
        // `char` may be signed; a negative value would give a wrong index into `digits` below.
        auto c = static_cast<unsigned char>(ch);
        // Everything else is encoded, since a bare "?" or "#" would end the path part of the URI:
        // "/a b?.db" becomes "file:/a%20b%3F.db?immutable=1".
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '/' || c == '_' || c == '~';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        }
    }
    // Makes SQLite skip locking and change detection, so the file must not change while it is open
    // this way.
    out += "?immutable=1";
    return out;
}

}  // namespace tk_core::library
