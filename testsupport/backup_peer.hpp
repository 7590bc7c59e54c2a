#pragma once
// The phone's side of the backup service, for tests and benchmarks: DeviceLink
// frames and raw file streams written and read by a script, a client connected
// to such a script over a socket pair, and a delegate that records what the
// backup asked of it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/plist.hpp"
#include "services/backup_delegate.hpp"
#include "services/mobilebackup2.hpp"
#include "simulated_phone.hpp"
#include "stream.hpp"

namespace tk_test {

namespace plist = tk_core::plist;

class BackupPeer {
public:
    explicit BackupPeer(phonelink::Stream stream, bool xml = false);

    // One frame holding a property list (binary, or XML when the peer was made so).
    void send(const plist::Value& value);
    void send_frame(std::string_view body);
    void send_raw(std::string_view bytes);
    // One frame from the host, which must be a binary property list; an empty
    // value after a failure (recorded in failed()).
    plist::Value read();
    std::string read_raw(std::size_t n);
    // The host's status response to the last request, recorded in statuses().
    plist::Array read_status();
    // DeviceLink version exchange, device ready, and "Hello" answered with `version`.
    void handshake(double version = 2.1);
    void close();

    const std::vector<plist::Array>& statuses() const { return statuses_; }
    bool failed() const { return failed_; }

private:
    phonelink::Stream stream_;
    bool xml_;
    bool failed_ = false;
    std::vector<plist::Array> statuses_;
};

// The upload stream of one file: header, data blocks of at most `block` bytes, end.
std::string upload_file(std::string_view backup_path, std::string_view content, std::size_t block = 65536);
std::string u32_be(std::uint32_t n);
// A data block (code 0x0C) and a block of another code with its text.
std::string data_block(std::string_view bytes);
std::string code_block(std::uint8_t code, std::string_view text = {});

// A backup client connected to a scripted phone over a socket pair. The script
// runs on its own thread; with `handshake` it first completes both handshakes.
class ScriptedBackup {
public:
    using Script = std::function<void(BackupPeer&)>;
    explicit ScriptedBackup(Script script, bool handshake = true,
                            std::optional<std::string> udid = std::string("UDID-1"));
    ~ScriptedBackup();

    // The connected client, or the handshake's error.
    std::expected<phonelink::services::mobilebackup2::MobileBackup2Client, phonelink::PhonelinkError>& client() {
        return client_;
    }
    // Waits for the script to end.
    void join();

private:
    std::thread phone_;
    std::expected<phonelink::services::mobilebackup2::MobileBackup2Client, phonelink::PhonelinkError> client_;
};

// The backup service on a simulated phone: the device's lockdown routes its
// service name to `port` (with TLS when asked); the connection runs the
// handshakes and `script`. Install before the device is added to the phone.
void install_backup_service(SimulatedPhone& phone, SimDevice& device, std::uint16_t port, bool tls,
                            ScriptedBackup::Script script);

// Forwards to a file-system delegate and records every call; chosen operations can fail.
class RecordingDelegate : public phonelink::services::mobilebackup2::FsBackupDelegate {
public:
    using Path = std::filesystem::path;
    using Snapshot = phonelink::services::mobilebackup2::ProgressSnapshot;
    explicit RecordingDelegate(Path root) : FsBackupDelegate(std::move(root)) {}

    std::uint64_t get_free_disk_space(const Path& path) override;
    std::expected<std::unique_ptr<phonelink::services::mobilebackup2::BackupWriter>, phonelink::PhonelinkError>
    create_file_write(const Path& path) override;
    [[nodiscard]] std::expected<void, phonelink::PhonelinkError> create_dir_all(const Path& path) override;
    [[nodiscard]] std::expected<void, phonelink::PhonelinkError> remove(const Path& path) override;
    [[nodiscard]] std::expected<void, phonelink::PhonelinkError> rename(const Path& from, const Path& to) override;
    [[nodiscard]] std::expected<void, phonelink::PhonelinkError> copy(const Path& source, const Path& destination) override;
    void on_file_received(std::string_view backup_path) override;
    void on_progress(const Snapshot& progress) override;

    // Calls as "operation path [path]", paths relative to the root.
    std::vector<std::string> calls;
    std::vector<std::string> received;
    std::vector<std::string> received_contents;  // each file as it was when reported
    std::vector<Snapshot> progress;
    std::set<std::string> failing;  // operation names that fail; "write-data" fails writes to a file
    std::optional<phonelink::PhonelinkError> write_error;  // create_file_write fails with this
    std::optional<std::uint64_t> free_space;

private:
    void record(std::string_view op, const Path& a, const Path* b = nullptr);
    bool fails(std::string_view op) const { return failing.contains(std::string(op)); }
};

}  // namespace tk_test
