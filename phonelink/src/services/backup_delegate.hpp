#pragma once
// What a backup asks of the host: file operations under the backup root, and two
// notifications. FsBackupDelegate serves them on the host file system.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/time.hpp"
#include "error.hpp"
#include "services/backup_paths.hpp"

namespace phonelink::services::mobilebackup2 {

// A file opened for reading; read gives 0 at its end.
class BackupReader {
public:
    virtual ~BackupReader() = default;
    [[nodiscard]] virtual std::expected<std::size_t, std::error_code> read(std::span<char> buffer) = 0;
};

// A file opened for writing. Writes go straight to the file, so a reader that
// opens it after write_all returned sees every byte.
class BackupWriter {
public:
    virtual ~BackupWriter() = default;
    [[nodiscard]] virtual std::expected<void, std::error_code> write_all(std::string_view bytes) = 0;
    [[nodiscard]] virtual std::expected<void, std::error_code> flush() = 0;
};

struct DirEntryInfo {
    std::string name;  // invalid UTF-8 replaced by U+FFFD
    std::optional<tk_core::time::UtcTime> modified;
    std::uint64_t size = 0;
    bool is_dir = false;   // the entry itself, links not followed
    bool is_file = false;  // likewise

    bool operator==(const DirEntryInfo&) const = default;
};

using Path = std::filesystem::path;

class BackupDelegate {
public:
    virtual ~BackupDelegate() = default;

    virtual std::uint64_t get_free_disk_space(const Path& path) = 0;
    [[nodiscard]] virtual std::expected<std::unique_ptr<BackupReader>, PhonelinkError> open_file_read(const Path& path) = 0;
    [[nodiscard]] virtual std::expected<std::unique_ptr<BackupWriter>, PhonelinkError> create_file_write(const Path& path) = 0;
    [[nodiscard]] virtual std::expected<void, PhonelinkError> create_dir_all(const Path& path) = 0;
    [[nodiscard]] virtual std::expected<void, PhonelinkError> remove(const Path& path) = 0;
    [[nodiscard]] virtual std::expected<void, PhonelinkError> rename(const Path& from, const Path& to) = 0;
    [[nodiscard]] virtual std::expected<void, PhonelinkError> copy(const Path& source, const Path& destination) = 0;
    virtual bool exists(const Path& path) = 0;
    virtual bool is_dir(const Path& path) = 0;
    [[nodiscard]] virtual std::expected<std::vector<DirEntryInfo>, PhonelinkError> list_dir(const Path& path) = 0;

    // `backup_path` is the file's path as the phone named it, relative to the backup root.
    virtual void on_file_received(std::string_view backup_path) { (void)backup_path; }
    virtual void on_progress(const ProgressSnapshot& progress) { (void)progress; }
};

// A system error as the delegate reports it: the description and the error number.
std::string system_error_text(std::error_code code);

// The free bytes for unprivileged users on the volume of the path or, when it
// cannot be asked, of its nearest ancestor that can; 2^50 when none can.
std::uint64_t free_disk_space(const Path& path);

// Serves the operations on the host file system, inside one backup root only.
// Every path is walked from the root's directory descriptor one component at a
// time and no symbolic link is followed on the way (an `exists` or `is_dir` probe
// alone looks through a link at the last component). A path outside the root,
// and removing, replacing, reading or writing the root itself, are refused.
class FsBackupDelegate : public BackupDelegate {
public:
    explicit FsBackupDelegate(Path root);

    const Path& root() const { return root_; }

    std::uint64_t get_free_disk_space(const Path& path) override;
    [[nodiscard]] std::expected<std::unique_ptr<BackupReader>, PhonelinkError> open_file_read(const Path& path) override;
    [[nodiscard]] std::expected<std::unique_ptr<BackupWriter>, PhonelinkError> create_file_write(const Path& path) override;
    [[nodiscard]] std::expected<void, PhonelinkError> create_dir_all(const Path& path) override;
    [[nodiscard]] std::expected<void, PhonelinkError> remove(const Path& path) override;
    [[nodiscard]] std::expected<void, PhonelinkError> rename(const Path& from, const Path& to) override;
    [[nodiscard]] std::expected<void, PhonelinkError> copy(const Path& source, const Path& destination) override;
    bool exists(const Path& path) override;
    bool is_dir(const Path& path) override;
    [[nodiscard]] std::expected<std::vector<DirEntryInfo>, PhonelinkError> list_dir(const Path& path) override;

private:
    Path root_;
};

}  // namespace phonelink::services::mobilebackup2
