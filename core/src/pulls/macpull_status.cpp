/*
 * Gathers the figures for the screen in one call and turns them into JSON. The live Messages sizes
 * are measured only when access is enabled, while the pulls, their disk use and the sharing
 * figures come from the pull root whatever the access. The sharing figures are worked out from the
 * saved record, without looking at the files themselves.
 */
#include "pulls/macpull_status.hpp"

#include <sys/stat.h>

#include "foundation/snapshot_files.hpp"
#include "macpull/disk_space.hpp"
#include "pulls/macpull_sharing.hpp"

namespace tk_core::macpull {

namespace fs = std::filesystem;

json::Value to_json(const MacStatus& s) {
    json::Value pulls = json::Value::array();
    for (const auto& p : s.pulls) pulls.push_back(to_json(p));
    json::Value sharing = json::Value::object();
    sharing["enabled"] = s.sharing.enabled;
    sharing["saved_bytes"] = s.sharing.saved_bytes;
    sharing["files"] = s.sharing.files;
    json::Value v = json::Value::object();
    v["access"] = std::string(access_name(s.access));
    v["pulls"] = std::move(pulls);
    // Null means the size was not measured, which differs from a measured 0.
    v["database_bytes"] = s.database_bytes ? json::Value(*s.database_bytes) : json::Value(nullptr);
    v["attachments_bytes"] = s.attachments_bytes ? json::Value(*s.attachments_bytes) : json::Value(nullptr);
    v["disk_bytes"] = s.disk_bytes;
    v["sharing"] = std::move(sharing);
    return v;
}

MacStatus status(const fs::path& home, const fs::path& pull_root) {
    MacStatus s;
    s.access = access(home);
    if (s.access == Access::enabled) {
        const fs::path messages = home / messages_folder;
        std::uint64_t db = 0;
        for (const char* name : {"chat.db", "chat.db-wal", "chat.db-shm"}) {
            struct stat st {};
            // A file that is missing or cannot be read adds 0, so the sum still stands when the
            // companions are absent.
            if (::stat((messages / name).c_str(), &st) == 0) db += static_cast<std::uint64_t>(st.st_size);
        }
        s.database_bytes = db;
        s.attachments_bytes = library::folder_size(messages / "Attachments");
    }
    s.pulls = list(pull_root);
    s.disk_bytes = disk_bytes(pull_root);
    SharedRecord record = SharedRecord::load(pull_root);
    s.sharing.enabled = record.enabled;
    s.sharing.files = record.files.size();
    // The keeper's copy is needed anyway, so it is not counted: 5000 bytes under three paths save
    // 10000. The check for empty paths matters because size() - 1 is unsigned and would wrap to a
    // huge number.
    for (const auto& f : record.files)
        if (!f.paths.empty()) s.sharing.saved_bytes += f.size * (f.paths.size() - 1);
    return s;
}

}  // namespace tk_core::macpull
