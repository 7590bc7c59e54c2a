// Change logs between successive saved pulls of one phone, and keeping an encrypted backup.
#include <openssl/crypto.h>

#include <atomic>
#include <fmt/format.h>

#include "common/display.hpp"
#include "encrypted/encrypted.hpp"
#include "foundation/snapshot_files.hpp"
#include "library/library.hpp"
#include "platform/platform.hpp"
#include "pulls/vault.hpp"
#include "pulls/vault_internal.hpp"
#include "workspace/compare.hpp"

namespace tk_core::vault {

namespace fs = std::filesystem;

namespace {

// A comparison folder of its own for each comparison, so two never share one; the "tk-vault-"
// prefix and the process id let the start-up clean-up find one left behind.
std::expected<fs::path, Error> comparison_folder() {
    // The counter is shared by all threads of the process, and each fetch_add gives a different
    // number, so simultaneous comparisons get different names.
    static std::atomic<std::uint64_t> next{0};
    const std::string name = fmt::format("tk-vault-{}-compare-{}", platform::current_pid(), next.fetch_add(1));
    auto made = library::create_temp_folder(name);
    if (!made) {
        // The counter starts at 0 in every process, so a process given a reused id can meet a
        // folder left under the same name. It is removed and creation is tried once more; a second
        // failure is returned.
        std::error_code ec;
        fs::remove_all(platform::temp_dir() / name, ec);
        made = library::create_temp_folder(name);
    }
    if (!made) return std::unexpected(Error(made.error().message()));
    return *made;
}

struct RemoveOnExit {
    fs::path folder;
    ~RemoveOnExit() {
        // The error_code overload keeps a failed removal from throwing out of the destructor; the
        // failure is ignored.
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

template <class Kind>
std::expected<void, Error> compare_pair(const fs::path& older, const fs::path& newer, const fs::path& changes) {
    auto a = library::Library::open_with(Kind{older, std::nullopt}, {.attachments = true, .contacts = true});
    auto b = library::Library::open_with(Kind{newer, std::nullopt}, {.attachments = true, .contacts = true});
    // A side that does not open, such as a pull without this kind's database, means there is
    // nothing to compare. That counts as success, so record_changes can go on to the next kind.
    if (!a || !b) return {};
    auto log = changelog::compare(*a, *b);
    if (!log) return std::unexpected(Error(log.error().message()));
    if (auto r = changelog::save(changes, *log); !r) return std::unexpected(Error(r.error().message()));
    return {};
}

}  // namespace

std::expected<void, Error> Vault::record_changes(std::string_view id) const {
    auto all = records();
    auto self = std::find_if(all.begin(), all.end(), [&](const PullRecord& r) { return r.id == id; });
    if (self == all.end()) return std::unexpected(Error("No such pull"));
    const PullRecord* previous = nullptr;
    for (const auto& r : all) {
        // Only a strictly earlier finish qualifies, so a pull finished at the same moment as this
        // one is not its predecessor.
        if (r.udid != self->udid || r.id == self->id || !(r.info.finished_at < self->info.finished_at)) continue;
        // Keeps the latest of the earlier pulls; on equal times the one listed later wins. With
        // this pull at 5 and others at 3, 3 and 1, the second 3 is chosen.
        if (previous == nullptr || !(r.info.finished_at < previous->info.finished_at)) previous = &r;
    }
    if (previous == nullptr) return {};
    auto folder = comparison_folder();
    if (!folder) return std::unexpected(folder.error());
    // Set up before rebuilding, because a failed materialize leaves its partial files for the
    // caller to remove.
    RemoveOnExit cleanup{*folder};
    // Both pulls share a udid and materialize writes to destination/<udid>, so each needs its own
    // parent folder.
    auto older = materialize(previous->id, *folder / "older");
    if (!older) return std::unexpected(older.error());
    auto newer = materialize(self->id, *folder / "newer");
    if (!newer) return std::unexpected(newer.error());
    if (auto r = compare_pair<library::IphoneBackup>(*older, *newer, changes_dir()); !r) return r;
    return compare_pair<library::WhatsappBackup>(*older, *newer, changes_dir());
}

std::expected<std::string, Error> Vault::keep_encrypted(const fs::path& backup, std::string&& password,
                                                        const fs::path& scratch, const time::UtcTime& date,
                                                        const library::DeviceInfo& device,
                                                        const Progress& progress) const {
    // Declared ahead of every return, so whatever bytes the password still holds are overwritten
    // on each way out.
    struct Wipe {
        std::string& s;
        ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
    } wipe{password};
    for (const auto& p : list()) {
        if (p.info.finished_at == date && p.info.device.udid == device.udid) return p.id;
    }
    // A path ending in "/" has an empty filename. The name is needed because save_pull takes the
    // record's udid from the folder's last name, and record_changes matches pulls by it.
    if (backup.filename().empty()) return std::unexpected(Error("not a backup folder"));
    // The returns above leave scratch untouched; from here every exit deletes it, decrypted copy
    // included.
    RemoveOnExit cleanup{scratch};
    const fs::path copy = scratch / backup.filename();
    auto decrypted = encrypted::decrypt_backup_with(backup, std::move(password), copy,
                                                    [&](std::string_view step, std::uint64_t done, std::uint64_t total) {
                                                        // An empty std::function throws when called, so
                                                        // progress is optional for the caller.
                                                        if (progress) progress(step, done, total);
                                                    });
    if (!decrypted) return std::unexpected(Error(decrypted.error().message()));
    if (progress) progress("Saving a private copy", 0, 0);
    backup::PullInfo info;
    info.started_at = date;
    // This date, with the device's udid, is what the check at the top finds when the same backup
    // is kept again.
    info.finished_at = date;
    info.device = device;
    info.mode = backup::BackupMode::full;
    info.keep = true;
    info.encrypted = true;
    auto saved = save_pull(copy, info);
    if (!saved) return std::unexpected(saved.error());
    (void)record_changes(saved->id);
    // The pull is already saved, so a failed comparison does not withhold its id.
    return saved->id;
}

}  // namespace tk_core::vault
