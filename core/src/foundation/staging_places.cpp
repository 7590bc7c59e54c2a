/*
 * Keeps small on-disk records of places being filled, so that a later run can clear up after a
 * process that died. A Record writes its file and syncs it before the caller makes the place, and
 * deletes that file when it is destroyed. The sweep finds records whose owner is gone, reads the
 * place from each and removes it under the rule the record's prefix selects. The file name carries
 * the prefix and process id, and the content is the path on one line.
 */
#include "foundation/staging_places.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <string>

#include "common/fd.hpp"
#include "common/folder_rename.hpp"
#include "common/files.hpp"
#include "foundation/snapshot_files.hpp"
#include "platform/platform.hpp"
#include "common/private_files.hpp"

namespace tk_core::staging {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view record_prefix = "staging-";
// A claimed name's record: the place is any name, so it is removed only as an empty folder.
constexpr std::string_view claim_prefix = "claim-";

IoError io_error(const fs::path& path, int err) { return IoError{path, std::error_code(err, std::generic_category())}; }

// Makes a new directory entry durable. This is best effort: a folder that cannot be opened or
// synced is passed over silently.
void sync_folder(const fs::path& folder) {
    fd::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
}

// Refuses relative paths and those with dot segments: "/x/../y" normalises to "/y", so it differs
// and fails.
bool plain_path(const fs::path& place) { return place.is_absolute() && place.lexically_normal() == place; }

// Whether `place` may be removed for the record `record_name` ("staging-<pid>-<n>").
bool place_of(std::string_view record_name, const fs::path& place) {
    if (!plain_path(place)) return false;
    // The caller must already have matched record_prefix. "staging-41-0" leaves "41-0", and the
    // pid is the "41" before the dash.
    std::string_view rest = record_name.substr(record_prefix.size());
    const std::string pid(rest.substr(0, rest.find('-')));
    const std::string name = place.filename().string();
    for (std::string_view prefix : place_prefixes) {
        const std::string own = std::string(prefix) + pid;
        // The dash ends the pid: a record of process 41 covers ".partial-41" and ".partial-41-x"
        // but not ".partial-412".
        if (name == own || name.starts_with(own + "-")) return true;
    }
    return false;
}

void remove_place(const fs::path& place, std::uint64_t& removed) {
    std::error_code ec;
    // Looks at the entry itself, so a symbolic link is left alone, as is a place that no longer
    // exists.
    const auto type = fs::symlink_status(place, ec).type();
    if (type != fs::file_type::directory && type != fs::file_type::regular) return;
    // A removed tree counts as one place, however many entries it held. On error remove_all
    // returns the largest value, hence the test of ec as well.
    if (fs::remove_all(place, ec) > 0 && !ec) ++removed;
}

// An empty folder only: rmdir removes nothing else and follows no link.
void remove_claim(const fs::path& place, std::uint64_t& removed) {
    if (plain_path(place) && ::rmdir(place.c_str()) == 0) ++removed;
}

}  // namespace

std::expected<Record, IoError> Record::make(const fs::path& records, const fs::path& place) {
    return write(records, place, record_prefix);
}

std::expected<Record, IoError> Record::claim(const fs::path& records, const fs::path& place) {
    return write(records, place, claim_prefix);
}

std::expected<Record, IoError> Record::write(const fs::path& records, const fs::path& place, std::string_view prefix) {
    // An empty file_ marks a Record that owns nothing, and its destructor then deletes nothing.
    if (records.empty()) return Record(fs::path());
    std::error_code ec;
    if (auto made = private_files::create_dirs(records); !made) return std::unexpected(made.error());
    // Shared by make and claim across all threads, so each attempt in this process gets its own
    // number.
    static std::atomic<std::uint64_t> next{0};
    for (;;) {
        const fs::path file =
            records / fmt::format("{}{}-{}", prefix, platform::current_pid(), next.fetch_add(1));
        fd::Fd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) {
            // A dead process with the same pid may have left this name behind, so the next number
            // is tried and the old record is not overwritten.
            if (errno == EEXIST) continue;
            return std::unexpected(io_error(file, errno));
        }
        const std::string text = place.string() + "\n";
        std::error_code failed = fd::write_all(out.get(), text);
        if (!failed && ::fsync(out.get()) != 0) failed = std::error_code(errno, std::generic_category());
        // A record that did not fully reach the disk is withdrawn, and the caller gets the write
        // or sync error.
        if (failed) {
            ::unlink(file.c_str());
            return std::unexpected(IoError{file, failed});
        }
        // Syncing the file does not secure its name in the folder, which needs a sync of its own.
        sync_folder(records);
        return Record(file);
    }
}

// The exchange empties the source for certain, so only one object ever deletes the file.
Record::Record(Record&& other) noexcept : file_(std::exchange(other.file_, fs::path())) {}

Record& Record::operator=(Record&& other) noexcept {
    if (this != &other) {
        // The record held so far is dropped before the new one is taken over.
        if (!file_.empty()) ::unlink(file_.c_str());
        file_ = std::exchange(other.file_, fs::path());
    }
    return *this;
}

Record::~Record() {
    if (!file_.empty()) ::unlink(file_.c_str());
}

std::uint64_t sweep(const fs::path& records) {
    std::uint64_t removed = 0;
    auto entries = files::list_dir(records);
    if (!entries) return 0;
    for (const auto& e : *entries) {
        const std::string name = e.filename().string();
        const bool claim = library::owner_gone(name, claim_prefix);
        if (!claim && !library::owner_gone(name, record_prefix)) continue;
        if (auto text = files::read_file(e)) {
            std::string line = text->substr(0, text->find('\n'));
            const fs::path place(line);
            if (claim) remove_claim(place, removed);
            else if (place_of(name, place)) remove_place(place, removed);
        }
        // The record goes even when it was unreadable, named an unacceptable place or the removal
        // failed, so a later sweep does not try that place again.
        std::error_code ec;
        fs::remove(e, ec);
    }
    return removed;
}

std::expected<void, std::error_code> rename_no_replace(const fs::path& from, const fs::path& to,
                                                       const fs::path& records) {
    // Declared outside the callback so that the record lasts until the rename has returned, and is
    // deleted on success and failure alike.
    std::optional<Record> record;
    return folder_rename::rename_no_replace(from, to, [&](const fs::path& claim) {
        auto made = Record::claim(records, claim);
        if (!made) return made.error().code;
        record = std::move(*made);
        return std::error_code();
    });
}

}  // namespace tk_core::staging
