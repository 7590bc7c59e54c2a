#pragma once
// A backup as a phone sends it, for tests and benchmarks of the pull: the files
// in the order the phone uploads them, in batches with an overall percentage,
// and how the phone ends the backup (its final status, a disconnect, or the
// cable pulled). Large files are streamed, never held whole.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup_peer.hpp"
#include "common/plist.hpp"
#include "installation_proxy_peer.hpp"
#include "simulated_phone.hpp"

namespace tk_test {

struct PhoneFile {
    std::string path;        // as the phone names it, below the backup root ("<udid>/3d/3d0d…")
    std::string content;     // the first bytes
    std::uint64_t size = 0;  // the whole size, filler after `content`; 0: the content's size
};

// "<udid>/<first two characters>/<name>", where a backup keeps the file named `name`.
std::string backup_path(std::string_view udid, std::string_view name);
// A messages database the pull sees as plain (the SQLite header) or encrypted.
PhoneFile plain_database(std::string_view udid, std::string_view name, std::uint64_t size = 4096);
PhoneFile encrypted_database(std::string_view udid, std::string_view name, std::uint64_t size = 4096);

struct PhoneBackup {
    enum class Ending {
        status,      // ["DLMessageProcessMessage", final_status]
        disconnect,  // ["DLMessageDisconnect"]
        hang_up,     // the connection closes (the cable is pulled)
    };
    std::vector<PhoneFile> files;
    std::size_t files_per_batch = 1;
    Ending ending = Ending::status;
    plist::Dict final_status = [] {
        plist::Dict d;
        d.set("ErrorCode", 0);
        return d;
    }();
    // The phone goes away after sending this many files, as a pulled cable does.
    std::size_t hang_up_after = std::numeric_limits<std::size_t>::max();
    // Runs on the phone's thread before it announces each batch, numbered from 0; batch 0 comes
    // while the phone prepares or waits for its passcode. A slow or held phone waits in it.
    std::function<void(std::size_t batch)> before_batch = nullptr;
};

// What the phone saw while it played a backup.
struct PhoneBackupSeen {
    mutable std::mutex mutex;
    std::optional<plist::Dict> request;  // the host's "Backup" request
    std::size_t files_sent = 0;          // files sent whole before the end or the host's leaving
    bool host_left = false;              // the host closed the connection before the backup ended

    std::size_t sent() const {
        std::lock_guard lock(mutex);
        return files_sent;
    }
};

// The phone's side of the backup service playing `backup`; `seen`, when given, records what it saw.
ScriptedBackup::Script play_backup(PhoneBackup backup, std::shared_ptr<PhoneBackupSeen> seen = nullptr);

// A phone ready to be pulled on the simulated daemon: typical values, its
// backup service on port 49170 playing `backup`, and, when `apps` is given, its
// installation proxy on 49171.
void attach_backup_phone(SimulatedPhone& phone, SimDevice device, PhoneBackup backup, bool tls,
                         std::shared_ptr<InstalledApps> apps,
                         std::shared_ptr<PhoneBackupSeen> seen = nullptr);

}  // namespace tk_test
