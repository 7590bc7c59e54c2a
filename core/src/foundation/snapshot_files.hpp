#pragma once
// Small stateless helpers shared by the opening of sources and the readers: Apple timestamps, the
// application's temporary folders and their sweep, "~/" paths, folder sizes, file hashes, and the
// SQLite URI that opens a database in place without touching it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/files.hpp"
#include "common/hashing.hpp"
#include "common/io_error.hpp"
#include "common/time.hpp"

namespace tk_core::library {

// An Apple timestamp: 0 is no time; up to 1,000,000,000,000 (negative values included) whole
// seconds since 2001-01-01 UTC; above that nanoseconds. None when no date can be represented.
std::optional<time::UtcTime> apple_time(std::int64_t value);

// The prefixes of the application's temporary folders, each followed by the owner's process id.
inline constexpr std::string_view temp_prefixes[] = {"tk-snapshot-", "tk-pdf-",       "tk-selfcheck-",
                                                     "tk-vault-",    "tk-decrypted-", "tk-demo-"};

// The owner's process id of a temporary folder name, when the name is one of ours.
std::optional<std::uint32_t> temp_owner(std::string_view name);

// Whether `name` is `prefix`, a process id and then nothing or "-...", naming a process that no
// longer runs (an id beyond any process's, as a time in milliseconds, counts as gone). False for
// any other name, and for this process.
bool owner_gone(std::string_view name, std::string_view prefix);

// Creates `name` directly in the system's temporary folder, exclusively and readable by this
// user only (mode 0700); fails when it exists. Names keep a prefix above so the sweep finds them.
[[nodiscard]] std::expected<std::filesystem::path, IoError> create_temp_folder(std::string_view name);

// Removes temporary folders of ours whose process is gone, and with `own` this process's too.
// Symbolic links and other non-folders are left alone, and failures are ignored. Returns the
// number removed.
std::uint64_t clean_temp(bool own);
inline std::uint64_t clean_own_temp() { return clean_temp(true); }
inline std::uint64_t clean_stale_temp() { return clean_temp(false); }

// "~/x" as the home folder joined with "x"; every other text unchanged.
std::filesystem::path expand_home(std::string_view text);

// The total size of the regular files under a folder; links are not followed. Never fails.
std::uint64_t folder_size(const std::filesystem::path& folder);

// Copies a regular file into a new file `to` (created exclusively, mode 0600), never more than
// the size `from` had when opened, hashing exactly the bytes written. Anything but a regular file
// at `from` is refused; a link there is followed only with Links::follow.
[[nodiscard]] std::expected<hashing::FileDigest, IoError> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                           files::Links links);

// A private copy of a database from outside: its main file and its "-wal" in a temporary folder
// of their own, so that reading it never creates anything beside the original (which may lie in
// a read-only folder) and still sees the rows that sit only in the "-wal". The folder goes with
// the copy.
class DatabaseCopy {
public:
    // Fails when the main file is missing or not a regular file, or a copy fails.
    [[nodiscard]] static std::expected<DatabaseCopy, IoError> make(const std::filesystem::path& db,
                                                                   files::Links links = files::Links::refuse);

    DatabaseCopy(DatabaseCopy&& other) noexcept;
    DatabaseCopy& operator=(DatabaseCopy&& other) noexcept;
    DatabaseCopy(const DatabaseCopy&) = delete;
    DatabaseCopy& operator=(const DatabaseCopy&) = delete;
    ~DatabaseCopy();

    // The copied main file.
    const std::filesystem::path& path() const { return file_; }

private:
    DatabaseCopy() = default;
    std::filesystem::path folder_;
    std::filesystem::path file_;
};

// A name for a new snapshot folder: its prefix, this process, the time and a running number.
std::string snapshot_folder_name();

// "file:{}?immutable=1" with the path percent-encoded, for opening a database in place read-only.
std::string immutable_uri(const std::filesystem::path& path);

}  // namespace tk_core::library
