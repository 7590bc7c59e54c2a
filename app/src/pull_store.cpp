/*
 * Gives commands access to saved pulls, turning a locked store or a library error into text for
 * the caller. open_vault checks the lock and opens the store, and the other two functions build on
 * it. open_saved also enters its temporary folder in the shared one_time set, through which it
 * learns whether the copy was taken away.
 */
#include "pull_store.hpp"

#include <atomic>
#include <fmt/format.h>

#include "folders.hpp"
#include "foundation/snapshot_files.hpp"
#include "foundation/changelog.hpp"
#include "platform/platform.hpp"

namespace threadkeep {

namespace fs = std::filesystem;

std::expected<tk_core::vault::Vault, std::string> open_vault(const Desktop& desktop) {
    if (store_locked(desktop)) return std::unexpected(std::string(unlock_first));
    auto v = tk_core::vault::Vault::open(store_root(desktop) / "Vault");
    if (!v) return std::unexpected(v.error().message());
    return *v;
}

std::expected<fs::path, std::string> changes_dir(const Desktop& desktop, std::string_view scope) {
    if (scope == "mac") {
        if (store_locked(desktop)) return std::unexpected(std::string(unlock_first));
        return tk_core::changelog::mac_dir(mac_pull_root(desktop));
    }
    auto v = open_vault(desktop);
    if (!v) return std::unexpected(v.error());
    return v->changes_dir();
}

std::expected<fs::path, std::string> open_saved(AppState& state, const Desktop& desktop, std::string_view id) {
    // The process id separates processes and the atomic counter separates calls within one:
    // process 4120 gets tk-vault-4120-0, then tk-vault-4120-1.
    static std::atomic<std::uint64_t> next{0};
    const std::string name = fmt::format("tk-vault-{}-{}", tk_core::platform::current_pid(), next.fetch_add(1));
    auto v = open_vault(desktop);
    if (!v) return std::unexpected(v.error());
    auto folder = tk_core::library::create_temp_folder(name);
    if (!folder) return std::unexpected(folder.error().message());
    // Registered before anything is written into it; the contains() test after the rebuild relies
    // on this entry.
    state.one_time.add(*folder);
    auto dir = v->materialize(id, *folder);
    // "Lock now" may have taken the copy away while it was rebuilt; the rebuild remakes what it
    // writes, and that must not outlive the lock either. The folder is this call's own.
    const bool taken = !state.one_time.contains(*folder);
    if (!dir || taken) {
        state.one_time.remove(*folder);
        std::error_code ec;
        fs::remove_all(*folder, ec);
        // If the folder was not taken, the rebuild must have failed, so there is an error to read.
        // If it was taken, dir may hold a value.
        if (!taken) return std::unexpected(dir.error().message());
        if (store_locked(desktop)) return std::unexpected(std::string(unlock_first));
        return std::unexpected(std::string("The copy was closed while it was being made; open the pull again."));
    }
    return *dir;
}

}  // namespace threadkeep
