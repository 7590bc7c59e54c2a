/*
 * Runs the phone and backup folder commands, each reading its arguments first and touching the
 * disk only after they pass. A phone pull lands in a time-stamped folder under Backups. One that
 * arrives unencrypted is trimmed and, if wanted, saved at once, while an encrypted one waits there
 * for unlock_pull, which finishes the same steps after decryption. Both end in save_kept, which
 * moves the result into the pull store and gives back a new path. Commands that change or delete
 * under Backups compare resolved paths, so a link cannot lead them elsewhere.
 */
#include "commands/backup_commands.hpp"

#include <atomic>
#include <fmt/format.h>
#include <vector>

#include "available/available.hpp"
#include "available/counts.hpp"
#include "backup/phones.hpp"
#include "busy.hpp"
#include "commands/mac_commands.hpp"
#include "common/path_arg.hpp"
#include "common/utf8.hpp"
#include "common/display.hpp"
#include "devices/discovery.hpp"
#include "encrypted/encrypted.hpp"
#include "events.hpp"
#include "folders.hpp"
#include "foundation/backup_files.hpp"
#include "foundation/snapshot_files.hpp"
#include "one_time.hpp"
#include "platform/platform.hpp"
#include "platform/words.hpp"
#include "platform/zone.hpp"
#include "pull_store.hpp"
#include "pulls/macpull_copy.hpp"
#include "pulls/phone_pull.hpp"
#include "pulls/trim.hpp"

namespace threadkeep::commands {

namespace fs = std::filesystem;
namespace backup = tk_core::backup;
namespace library = tk_core::library;

namespace {

constexpr std::string_view not_ours_change = "Refusing to change a folder this app did not create.";
constexpr std::string_view not_ours_delete = "Refusing to delete a folder this app did not create.";

// The folder of the iPhone backups could not be listed: what grants access on this system.
std::string listing_refused() {
    const auto words = tk_core::platform::system_words();
    const std::string pick = "You can still pick a backup folder with \"A copied file or backup\".";
    if (words.privacy_settings) return "Listing Finder backups needs " + *words.privacy_settings + ". " + pick;
    return "Your account may not read the folder of iPhone backups. " + pick;
}
constexpr std::string_view record_missing = "The pull record is missing";

// Stands for an omitted `types` in start_backup. In unlock_pull a selection equal to it skips the
// trim.
constexpr backup::KeepTypes all_types{true, true, true, true, true};

// The copy folder under Backups of a backup folder, judged where both really lie.
std::optional<fs::path> copy_folder(const Desktop& desktop, const fs::path& backup_dir) {
    return pull_folder(resolved(backups_root(desktop)), resolved(backup_dir));
}

// Strictly below Backups, judged where both really lie.
bool below_backups(const Desktop& desktop, const fs::path& path) {
    const fs::path root = resolved(backups_root(desktop));
    const fs::path p = resolved(path);
    // Backups itself does not count: delete_backup relies on this, since naming the root would
    // otherwise remove all the copies in it.
    return within(root, p) && p != root;
}

// Best-effort cleanup: a missing folder is no error, and a failed removal is ignored.
// delete_backup calls remove_all itself because it has to report the failure.
void remove_folder(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
}

backup::Progress phase_only(std::string phase) {
    backup::Progress p;
    p.phase = std::move(phase);
    return p;
}

// Saves a kept pull folder, records its change log, removes its copy folder and answers the
// saved pull's readable copy.
std::expected<fs::path, std::string> save_kept(AppState& state, const Desktop& desktop, const fs::path& backup_dir) {
    // The record is read from the folder before anything is stored, so a pull without one is
    // refused with its files untouched.
    auto info = backup::read_pull_info(backup_dir);
    if (!info) return std::unexpected(std::string(record_missing));
    auto v = open_vault(desktop);
    if (!v) return std::unexpected(v.error());
    auto record = v->save_pull(backup_dir, *info);
    if (!record) return std::unexpected(record.error().message());
    (void)v->record_changes(record->id);
    // Reached only after save_pull succeeded, so a failed save still leaves the copy on disk.
    // Afterwards backup_dir may be gone, and callers must go on with the returned path.
    if (auto copy = copy_folder(desktop, backup_dir)) remove_folder(*copy);
    return open_saved(state, desktop, record->id);
}

// Names a pull's folder by local time: 13:07:09 UTC on 5 March 2024, one hour ahead of UTC, gives
// "2024-03-05 14.07.09". Dots replace the colons, which Windows does not allow in file names.
std::string local_stamp(const tk_core::time::UtcTime& t) {
    return t.format("%Y-%m-%d %H.%M.%S", tk_core::platform::Zone::local().offset_at(t));
}

constexpr std::string_view pull_running = "A pull from an iPhone is already running. Wait for it to finish, or cancel it.";

// The phone pull slot taken by one start_backup for as long as it runs, with the pull's own cancel
// flag: a cancel sent before it started is forgotten, and one sent later reaches this pull only.
class PullClaim {
public:
    // None while another pull holds the slot.
    static std::optional<PullClaim> take(AppState& state) {
        auto slot = state.phone_pull.lock();
        // Testing and setting `running` under one hold of the slot lets only one of two
        // simultaneous calls win.
        if (slot->running) return std::nullopt;
        slot->running = true;
        slot->cancel = std::make_shared<std::atomic<bool>>(false);
        return PullClaim(state, slot->cancel);
    }
    // take returns its claim by moving a temporary into the optional. Clearing the source's
    // pointer keeps that temporary's destructor from locking the slot again, while take still
    // holds it, and marking the new pull as finished.
    PullClaim(PullClaim&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)), cancel_(std::move(other.cancel_)) {}
    PullClaim& operator=(PullClaim&&) = delete;
    ~PullClaim() {
        if (state_ != nullptr) state_->phone_pull.lock()->running = false;
    }
    const std::atomic<bool>& cancel() const { return *cancel_; }

private:
    PullClaim(AppState& state, std::shared_ptr<std::atomic<bool>> cancel) : state_(&state), cancel_(std::move(cancel)) {}
    AppState* state_;
    // Shared with the slot, which keeps pointing at this flag after the pull ends, until the next
    // claim replaces it.
    std::shared_ptr<std::atomic<bool>> cancel_;
};

// Moves the value out, here a password, so no second copy is made. Call it only after the error
// check, and once: the expected still reports a value afterwards, but its content is spent.
template <class T>
T take(std::expected<T, std::string>& r) {
    return std::move(*r);
}

}  // namespace

Outcome list_phones(Call& call) {
    auto phones = backup::list_phones({call.ctx().phone_patience.requests, nullptr});
    if (!phones) return std::unexpected(phones.error().message());
    return json::list_value(*phones, [](const backup::Phone& p) { return backup::to_json(p); });
}

Outcome start_backup(Call& call) {
    auto udid = call.arg("udid", json::read_string);
    if (!udid) return std::unexpected(udid.error());
    auto mode = call.arg("mode", backup::read_backup_mode);
    if (!mode) return std::unexpected(mode.error());
    auto keep = call.arg("keep", json::read_bool);
    if (!keep) return std::unexpected(keep.error());
    auto types = call.opt_arg("types", backup::read_keep_types);
    if (!types) return std::unexpected(types.error());
    AppState& state = call.state();
    // Claimed once the arguments are known to be good, so a malformed call never occupies the
    // slot. The claim lives to the end of the function, so trimming and saving also keep a second
    // pull out.
    auto claim = PullClaim::take(state);
    if (!claim) return std::unexpected(std::string(pull_running));
    call.raise_busy();
    const Desktop& desktop = call.ctx().desktop;
    EventSink& events = call.events();
    const fs::path copy = backups_root(desktop) / local_stamp(tk_core::time::UtcTime::now());
    auto progress = [&events](backup::Progress p) { events::backup_progress(events, backup::to_json(p)); };
    // Of these choices only whatsapp reaches the pull itself. The full set is applied by trim_to
    // once the files have arrived.
    const backup::KeepTypes kept = types->value_or(all_types);
    auto pulled = backup::run(copy, *udid, *mode, *keep, kept.whatsapp, claim->cancel(), progress,
                              backup::PullClock::system(), call.ctx().phone_patience);
    if (!pulled) {
        // A failed or cancelled pull can leave part of a backup behind, so the whole time-stamped
        // folder goes.
        remove_folder(copy);
        return std::unexpected(pulled.error().message());
    }
    // Until it is saved, the copy is one this process made and may delete.
    state.one_time.add(copy);
    backup::Outcome outcome = *pulled;
    // An encrypted pull can be neither trimmed nor saved yet. It is answered as it arrived, and
    // unlock_pull does both later, going by the `keep` in the pull's record.
    if (!outcome.encrypted) {
        progress(phase_only("Removing everything that isn't messages"));
        auto trimmed = backup::trim_to(outcome.backup_dir, kept);
        outcome.kept_bytes = trimmed.kept;
        outcome.removed_bytes = trimmed.removed;
        // Without its record the pull cannot be saved; it stays as it arrived and its note says why.
        if (*keep && outcome.recorded) {
            progress(phase_only("Saving the pull"));
            auto saved = save_kept(state, desktop, outcome.backup_dir);
            if (!saved) return std::unexpected(saved.error());
            // save_kept has removed the copy folder, so the reply must name the saved pull's
            // readable copy instead.
            outcome.backup_dir = *saved;
        }
    }
    auto reply = backup::to_json(outcome);
    if (!reply) return std::unexpected(reply.error().message());
    return *reply;
}

Outcome find_backups(Call& call) {
    std::optional<fs::path> root;
    // TK_BACKUP_ROOT replaces the system's usual folder. A value that is not valid UTF-8 is passed
    // over as if it were not set.
    if (auto v = call.ctx().desktop.env("TK_BACKUP_ROOT"); v && tk_core::utf8::is_valid(*v))
        root = fs::path(*v);
    else
        root = tk_core::devices::finder_backup_root();
    if (!root) return std::unexpected(std::string("No home folder"));
    auto found = tk_core::devices::discover(*root);
    if (!found) {
        // Only a refusal of access gets the longer advice. Other failures keep their own sentence.
        if (found.error().kind() == library::Error::Kind::blocked)
            return std::unexpected(listing_refused());
        return std::unexpected(found.error().message());
    }
    return json::list_value(*found, [](const tk_core::devices::FoundBackup& b) { return tk_core::devices::to_json(b); });
}

Outcome unlock_folder(Call& call) {
    auto dir = call.arg("backupDir", json::read_absolute_path);
    if (!dir) return std::unexpected(dir.error());
    auto password = call.arg("password", json::read_string);
    if (!password) return std::unexpected(password.error());
    if (auto why = library::not_a_backup(fs::path(*dir))) return std::unexpected(std::move(*why));
    call.raise_busy();
    // Shared by all calls in this process, so with the process id each folder name is distinct:
    // process 4321 makes tk-decrypted-4321-0, then tk-decrypted-4321-1.
    static std::atomic<std::uint64_t> next{0};
    auto folder = library::create_temp_folder(
        fmt::format("tk-decrypted-{}-{}", tk_core::platform::current_pid(), next.fetch_add(1)));
    if (!folder) return std::unexpected(folder.error().message());
    // Registered before the decryption starts, so the folder is already on the list while files
    // are being written to it.
    call.state().one_time.add(*folder);
    const fs::path given(*dir);
    // The copy keeps the backup folder's name. A path with a trailing slash has an empty last
    // part, so "/a/b/" gives "backup" rather than making dest the temporary folder itself.
    const fs::path name = given.filename().empty() ? fs::path("backup") : fs::path(tk_core::display::lossy_utf8(given.filename().string()));
    const fs::path dest = *folder / name;
    auto r = tk_core::encrypted::decrypt_backup_with(given, take(password), dest,
                                                     events::unlock_progress(call.events()));
    if (!r) {
        call.state().one_time.remove(*folder);
        return std::unexpected(r.error().message());
    }
    return dest.native();
}

Outcome unlock_pull(Call& call) {
    auto dir = call.arg("backupDir", json::read_absolute_path);
    if (!dir) return std::unexpected(dir.error());
    auto password = call.arg("password", json::read_string);
    if (!password) return std::unexpected(password.error());
    auto types = call.opt_arg("types", backup::read_keep_types);
    if (!types) return std::unexpected(types.error());
    call.raise_busy();
    const Desktop& desktop = call.ctx().desktop;
    const fs::path backup_dir(*dir);
    // This command replaces the folder it is given, so one that belongs to no copy under Backups
    // is refused before anything is written.
    if (!copy_folder(desktop, backup_dir)) return std::unexpected(std::string(not_ours_change));
    // Kept in memory across the swap below, because the record is written again into the decrypted
    // folder.
    auto info = backup::read_pull_info(backup_dir);
    if (!info) return std::unexpected(std::string(record_missing));
    const fs::path work = tk_core::encrypted::decrypted_dir_for(backup_dir);
    // Clears what an interrupted earlier run may have left, so that old files do not mix with the
    // new ones.
    remove_folder(work);
    auto r = tk_core::encrypted::decrypt_backup_with(backup_dir, take(password), work,
                                                     events::unlock_progress(call.events()));
    if (!r) {
        remove_folder(work);
        return std::unexpected(r.error().message());
    }
    // The encrypted copy goes aside first, so a failed rename loses neither form.
    const fs::path aside = backup_dir.parent_path() / (backup_dir.filename().native() + "-encrypted");
    remove_folder(aside);
    std::error_code ec;
    fs::rename(backup_dir, aside, ec);
    if (ec) return std::unexpected(library::Error::from_io(ec).message());
    fs::rename(work, backup_dir, ec);
    if (ec) {
        std::error_code back;
        // Puts the encrypted pull back under its own name. The second error code keeps this
        // attempt from overwriting the error that is reported.
        fs::rename(aside, backup_dir, back);
        return std::unexpected(library::Error::from_io(ec).message());
    }
    // Only now, with the decrypted folder in place, is the encrypted form given up.
    remove_folder(aside);
    info->encrypted = true;
    if (auto w = backup::write_pull_info(backup_dir, *info); !w) return std::unexpected(w.error().message());
    // Without `types` nothing is trimmed. The trim's result is dropped, as this reply carries only
    // a path.
    if (*types && **types != all_types) (void)backup::trim_to(backup_dir, **types);
    // The wish to keep was recorded when the pull was made, so this command takes no argument for
    // it.
    if (info->keep) {
        auto saved = save_kept(call.state(), desktop, backup_dir);
        if (!saved) return std::unexpected(saved.error());
        return saved->native();
    }
    return backup_dir.native();
}

Outcome keep_backup(Call& call) {
    auto dir = call.arg("backupDir", json::read_absolute_path);
    if (!dir) return std::unexpected(dir.error());
    auto password = call.arg("password", json::read_string);
    if (!password) return std::unexpected(password.error());
    call.raise_busy();
    auto found = tk_core::devices::found_backup(*dir);
    if (!found) return std::unexpected(std::string("That backup is gone"));
    // The date is handed to the store with the backup, so a backup without one is turned away
    // before the store is opened or a scratch folder made.
    if (!found->last_backup) return std::unexpected(std::string("That backup has no date"));
    auto v = open_vault(call.ctx().desktop);
    if (!v) return std::unexpected(v.error());
    // Each run decrypts into a scratch folder of its own.
    static std::atomic<std::uint64_t> next{0};
    auto scratch = library::create_temp_folder(
        fmt::format("tk-decrypted-{}-keep-{}", tk_core::platform::current_pid(), next.fetch_add(1)));
    if (!scratch) return std::unexpected(scratch.error().message());
    auto id = v->keep_encrypted(*dir, take(password), *scratch, *found->last_backup, found->device.info,
                                events::unlock_progress(call.events()));
    // Comes before the check of `id`, so a wrong password clears the scratch folder as well.
    remove_folder(*scratch);  // also when the backup was kept before and nothing was decrypted
    if (!id) return std::unexpected(id.error().message());
    return *id;
}

Outcome backup_contents(Call& call) {
    auto dir = call.arg("backupDir", json::read_absolute_path);
    if (!dir) return std::unexpected(dir.error());
    return tk_core::available::to_json(tk_core::available::backup(*dir));
}

Outcome delete_backup(Call& call) {
    auto path = call.arg("path", json::read_absolute_path);
    if (!path) return std::unexpected(path.error());
    const Desktop& desktop = call.ctx().desktop;
    if (!below_backups(desktop, *path)) return std::unexpected(std::string(not_ours_delete));
    const fs::path target = resolved(*path);
    AppState& state = call.state();
    // Refuses instead of waiting when a long reader holds the workspace, as run_export does while
    // it copies attachments out of its sources.
    auto held = state.workspace->lock_unless_long();
    if (!held) return std::unexpected(std::string(busy_sentence));
    auto& ws = *held;
    // Runs from the last source to the first, because removing one shifts those after it. With
    // sources 0, 1 and 2, removing 2 leaves 0 and 1 where they were.
    for (std::size_t i = ws->size(); i-- > 0;) {
        const fs::path* dir = library::backup_dir_of(ws->libraries()[i].source());
        if (dir == nullptr) continue;
        const fs::path d = resolved(*dir);
        // Checked both ways: a source may lie inside the deleted folder, or the deleted path may
        // be a part of an open source's folder.
        if (within(target, d) || within(d, target)) (void)ws->remove(i);
    }
    // Emptied while the workspace is still held, so no reader can pair the remaining sources with
    // messages of the closed ones.
    state.message_cache.clear();
    // A path inside a pull's copy folder widens to that whole folder. Any other path is deleted as
    // given.
    const fs::path doomed = copy_folder(desktop, target).value_or(target);
    std::error_code ec;
    fs::remove_all(doomed, ec);
    // The sources were closed before the deletion, so they stay closed even when it fails.
    if (ec) return std::unexpected(library::Error::from_io(ec).message());
    return nullptr;
}

Outcome mac_delete(Call& call) {
    auto dir = call.arg("dir", json::read_absolute_path);
    if (!dir) return std::unexpected(dir.error());
    // A locked store is refused before anything in it is looked at or deleted.
    if (store_locked(call.ctx().desktop)) return std::unexpected(std::string(unlock_first));
    auto r = tk_core::macpull::delete_pull(mac_pull_root(call.ctx().desktop), *dir);
    // Refused as no copy of this computer's data: gone, or never one of this store's.
    if (!r && r.error().kind() == tk_core::library::Error::Kind::not_found)
        return std::unexpected(std::string(pull_gone));
    if (!r) return std::unexpected(r.error().message());
    return nullptr;
}

}  // namespace threadkeep::commands
