#pragma once
// The pull's own side of the backup service: it leaves the file work to the
// device link's file-system delegate, watches the files as they arrive (the
// messages database, WhatsApp's chat database, the address book, and whether
// the messages database came encrypted), refuses the next file once the user
// has cancelled or a messages-only pull has all it waits for, and turns the
// link's progress into reports, at most one every 500 ms except milestones.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/time.hpp"
#include "services/backup_delegate.hpp"

namespace tk_core::backup {

// One progress report of a phone pull, the payload of "backup-progress".
struct Progress {
    std::string phase;
    std::uint64_t elapsed_s = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total_est = 0;  // 0 in a limited pull
    std::uint64_t files = 0;
    double rate_mb_s = 0;  // 10^6 bytes per second since the start
    std::optional<std::uint64_t> eta_s;
    bool messages_received = false;
    bool contacts_received = false;
    friend bool operator==(const Progress&, const Progress&) = default;
};

// The keys in field order; `eta_s` null when there is no estimate.
json::Value to_json(const Progress& progress);

using ProgressCallback = std::function<void(Progress)>;

// The clocks a pull reads: a monotonic one for elapsed times and pacing, and
// UTC for the times of "pull.json". Tests pass their own.
struct PullClock {
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    std::function<time::UtcTime()> utc;

    static PullClock system();
};

// The phases the user sees.
namespace phase {
inline constexpr std::string_view asking = "Asking the iPhone to start a backup. Keep it unlocked.";
inline constexpr std::string_view preparing =
    "The iPhone is preparing the backup (usually 1 to 3 minutes). If it asks for its passcode, enter it on the "
    "iPhone.";
inline constexpr std::string_view copying = "Copying from iPhone";
inline constexpr std::string_view messages = "Messages received";
inline constexpr std::string_view encrypted =
    "This iPhone encrypts its backups, so the whole backup is copied: the keys arrive last";
inline constexpr std::string_view whatsapp = "WhatsApp received";
inline constexpr std::string_view contacts = "Contacts received";
inline constexpr std::string_view finished = "Backup finished";
inline constexpr std::string_view stopped_early = "Messages copied; stopped early as requested";
}  // namespace phase

// Why the delegate refused a file.
inline constexpr std::string_view stop_cancelled = "cancelled";
inline constexpr std::string_view stop_messages_only = "messages-only";
// The text of the refusal, the only way the delegate stops a transfer.
inline constexpr std::string_view stopped_by_host = "stopped by host";

class Delegate final : public phonelink::services::mobilebackup2::BackupDelegate {
  public:
    using Path = std::filesystem::path;

    // `root` is the pull's destination folder: every path the backup names lies
    // below it. `full` is a pull in mode "full"; `whatsapp_wanted` makes a
    // messages-only pull wait for WhatsApp's chat database. The cancel flag must
    // outlive the delegate.
    Delegate(Path root, const std::atomic<bool>& cancel, ProgressCallback progress, bool full,
             bool whatsapp_wanted, PullClock clock = PullClock::system());

    std::uint64_t get_free_disk_space(const Path& path) override;
    std::expected<std::unique_ptr<phonelink::services::mobilebackup2::BackupReader>,
                  phonelink::PhonelinkError>
    open_file_read(const Path& path) override;
    // Refuses, with the unexpected-response error "stopped by host" and nothing
    // created, once cancelled or once a messages-only pull has all it waits for;
    // the first reason is kept (stop_reason).
    std::expected<std::unique_ptr<phonelink::services::mobilebackup2::BackupWriter>,
                  phonelink::PhonelinkError>
    create_file_write(const Path& path) override;
    [[nodiscard]] std::expected<void, phonelink::PhonelinkError> create_dir_all(const Path& path) override;
    [[nodiscard]] std::expected<void, phonelink::PhonelinkError> remove(const Path& path) override;
    [[nodiscard]] std::expected<void, phonelink::PhonelinkError> rename(const Path& from, const Path& to) override;
    [[nodiscard]] std::expected<void, phonelink::PhonelinkError> copy(const Path& source, const Path& destination) override;
    bool exists(const Path& path) override;
    bool is_dir(const Path& path) override;
    std::expected<std::vector<phonelink::services::mobilebackup2::DirEntryInfo>, phonelink::PhonelinkError>
    list_dir(const Path& path) override;

    // Counts the file and recognises the three databases by name, each with its forced report.
    void on_file_received(std::string_view backup_path) override;
    // Keeps the byte counts and reports "Copying from iPhone", paced.
    void on_progress(const phonelink::services::mobilebackup2::ProgressSnapshot& progress) override;

    // Hands a report to the callback, unless it is not forced and comes less than
    // 500 ms after the previous one; reports never overlap.
    void emit(std::string_view phase, bool forced);

    std::optional<std::string> stop_reason() const;
    // Whole seconds since the delegate was made.
    std::uint64_t elapsed_s() const;
    std::uint64_t files() const { return files_; }
    bool messages_received() const { return messages_received_; }
    bool contacts_received() const { return contacts_received_; }
    bool whatsapp_received() const { return whatsapp_received_; }
    bool encrypted() const { return encrypted_; }

  private:
    bool may_write() const;
    bool has_sqlite_header(const Path& path, bool& exists);

    phonelink::services::mobilebackup2::FsBackupDelegate fs_;
    Path root_;
    PullClock clock_;
    std::chrono::steady_clock::time_point started_;
    const std::atomic<bool>& cancel_;
    ProgressCallback progress_;
    std::atomic<std::uint64_t> bytes_done_{0};
    std::atomic<std::uint64_t> bytes_total_{0};
    std::atomic<std::uint64_t> files_{0};
    mutable std::mutex stop_mutex_;
    std::optional<std::string> stop_reason_;
    std::mutex emit_mutex_;
    std::chrono::steady_clock::time_point last_emit_;
    const bool full_;
    const bool whatsapp_wanted_;
    std::atomic<bool> messages_received_{false};
    std::atomic<bool> contacts_received_{false};
    std::atomic<bool> whatsapp_received_{false};
    std::atomic<bool> encrypted_{false};
};

}  // namespace tk_core::backup
