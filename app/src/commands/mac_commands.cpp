/*
 * Answers requests about this Mac's own data, the copies of it in the store, and disk use. Each
 * command takes its folders from the desktop, passes the work to the core library and turns the
 * result into JSON or an error sentence; no state is kept between calls. Where they occur, the
 * steps run in a fixed order: read the arguments, refuse while the store is locked, raise busy,
 * work. A refused call therefore never shows the application as busy.
 */
#include "commands/mac_commands.hpp"

#include "available/available.hpp"
#include "common/path_arg.hpp"
#include "folders.hpp"
#include "macpull/disk_space.hpp"
#include "pulls/macpull_copy.hpp"
#include "pulls/macpull_sharing.hpp"
#include "pulls/macpull_status.hpp"
#include "storelock/lock.hpp"

namespace threadkeep::commands {

namespace fs = std::filesystem;
namespace macpull = tk_core::macpull;

namespace {


// A missing number becomes null, so the page can tell an unknown size from a real 0.
json::Value optional_number(const std::optional<std::uint64_t>& n) { return n ? json::Value(*n) : json::Value(nullptr); }

// The qualified name selects the check that takes the desktop, not this shorthand for a call.
bool store_locked(Call& call) { return threadkeep::store_locked(call.ctx().desktop); }

}  // namespace

Outcome mac_pull(Call& call) {
    auto choice = call.arg("choice", macpull::read_pull_choice);
    if (!choice) return std::unexpected(choice.error());
    if (store_locked(call)) return std::unexpected(std::string(unlock_first));
    call.raise_busy();
    const Desktop& desktop = call.ctx().desktop;
    auto pull = macpull::pull_chosen(home_folder(desktop), mac_pull_root(desktop), *choice,
                                     events::mac_pull_progress(call.events()));
    if (!pull) return std::unexpected(pull.error().message());
    json::Value reply = macpull::to_json(*pull);
    // A change log that could not be written does not fail the pull: the copy is answered as a
    // success, with the sentence added under "warning".
    if (pull->change_log_failure) reply["warning"] = *pull->change_log_failure;
    return reply;
}

Outcome mac_status(Call& call) {
    if (store_locked(call)) return std::unexpected(std::string(unlock_first));
    const Desktop& desktop = call.ctx().desktop;
    return macpull::to_json(macpull::status(home_folder(desktop), mac_pull_root(desktop)));
}

// No lock check here: the scan reads the home folder, not the store, so it also works while the
// store is locked.
Outcome mac_scan(Call& call) {
    call.raise_busy();
    auto rows = tk_core::available::mac(home_folder(call.ctx().desktop));
    if (!rows) return std::unexpected(rows.error().message());
    return tk_core::available::to_json(*rows);
}

Outcome mac_pull_counts(Call& call) {
    auto dir = call.arg("dir", json::read_absolute_path);
    if (!dir) return std::unexpected(dir.error());
    if (store_locked(call)) return std::unexpected(std::string(unlock_first));
    // Only a copy that lies directly in this store's copies folder is counted.
    const fs::path root = mac_pull_root(call.ctx().desktop);
    const fs::path given(*dir);
    // The last part of the path is looked up again under the root, and both must be the same
    // folder. With root /s/pulls, /s/pulls/a passes, while /s/pulls/a/sub is compared with
    // /s/pulls/sub and fails. A trailing slash gives an empty name and is refused. The
    // symlink_status test also turns down a link placed in the root, which equivalent alone would
    // follow.
    const fs::path name = given.filename();
    std::error_code ec;
    std::optional<macpull::MacPull> pull;
    if (!name.empty() && name != "." && name != ".." && fs::equivalent(given, root / name, ec) && !ec &&
        fs::is_directory(fs::symlink_status(root / name, ec)))
        pull = macpull::record_of(root / name);
    // A path that fails the test and a folder without a record get the same answer.
    if (!pull) return std::unexpected(std::string(pull_gone));
    auto counts = tk_core::available::pull_counts(*pull);
    if (!counts) return std::unexpected(counts.error().message());
    return tk_core::available::to_json(*counts);
}

Outcome mac_share(Call& call) {
    if (store_locked(call)) return std::unexpected(std::string(unlock_first));
    call.raise_busy();
    return macpull::share_files(mac_pull_root(call.ctx().desktop));
}

Outcome mac_sharing_set(Call& call) {
    auto on = call.arg("on", json::read_bool);
    if (!on) return std::unexpected(on.error());
    if (store_locked(call)) return std::unexpected(std::string(unlock_first));
    call.raise_busy();
    const fs::path root = mac_pull_root(call.ctx().desktop);
    // Switching on records the setting first and then shares what is already there, so the answer
    // is that of mac_share. Switching off can fail, and then answers the error's sentence.
    if (*on) {
        macpull::enable_sharing(root);
        return macpull::share_files(root);
    }
    auto copied = macpull::unshare_files(root);
    if (!copied) return std::unexpected(copied.error().message());
    return *copied;
}

Outcome mac_sharing_check(Call& call) {
    if (store_locked(call)) return std::unexpected(std::string(unlock_first));
    return macpull::to_json(macpull::check_shared(mac_pull_root(call.ctx().desktop)));
}

Outcome disk_space(Call& call) {
    const fs::path app = data_root(call.ctx().desktop);
    json::Value v = json::Value::object();
    // Free and total are asked for separately, so one can be null while the other is known.
    v["free"] = optional_number(macpull::free_bytes(app));
    v["total"] = optional_number(macpull::total_bytes(app));
    v["used_by_app"] = tk_core::lock::used_bytes(app);
    return v;
}

// While the store is locked only folders inside the store root are refused; a folder elsewhere is
// still measured.
Outcome backup_bytes(Call& call) {
    auto dir = call.arg("dir", json::read_absolute_path);
    if (!dir) return std::unexpected(dir.error());
    // A pull inside a locked store reads as an empty folder: its size is unknown then, not 0.
    if (store_locked(call) && within(resolved(store_root(call.ctx().desktop)), resolved(fs::path(*dir))))
        return std::unexpected(std::string(unlock_first));
    return macpull::disk_bytes(*dir);
}

}  // namespace threadkeep::commands
