#pragma once
// What the program does before its window opens and after it closes: lock the protected store
// again, tidy the phone copies and temporary folders that earlier runs left, and at exit close
// every source (deleting one-time copies) and lock the store.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "backup/pull_info.hpp"
#include "desktop.hpp"
#include "instance.hpp"
#include "state.hpp"

namespace threadkeep {

// Saves one kept backup folder into the pull store; true when it was saved.
using SaveKept = std::function<bool(const std::filesystem::path& backup_dir, const tk_core::backup::PullInfo& info)>;
// Opens the pull store for one copy folder; none while it is locked or cannot be opened.
using OpenStore = std::function<std::optional<SaveKept>()>;

// Sweeps the copy folders under Backups, in listing order: a copy holding a backup marked not
// kept is removed, else one holding an encrypted backup is removed, else each kept backup is
// saved into the store (and removed once saved), and the copy is removed when all of them were
// saved. What cannot be listed or read is left alone; failures are ignored.
void sweep_backups(const std::filesystem::path& backups_root, const OpenStore& open_store);

// Start-up before the window: takes the instance lock of the application folder (and does
// nothing more when another instance holds it: its error), finishes a reset cut short by a crash,
// finishes or undoes a change of the store lock cut short by a crash (detaching a mount whose
// process died), locks the protected store (a failure is ignored), removes the store's leftovers
// of dead processes while it is not locked, sweeps Backups, removes the temporary folders of
// processes that no longer run and the recorded staging places of dead writers outside the
// application folder. When recovery turned the lock off, its sentence is kept for the page. The
// lock returned is held until the program ends.
std::expected<InstanceLock, std::string> prepare_start(const Desktop& desktop, const OpenStore& open_store);

// The sentence of a start-up recovery that turned the lock off, or of an unlock that moved files
// aside, once: it is gone after this.
std::optional<std::string> take_lock_note(const Desktop& desktop);
// Keeps a sentence about the lock for the page, which shows it where it reads the lock.
void keep_lock_note(const Desktop& desktop, const std::string& note);

// The pull store as the sweep opens it: none while it is locked or cannot be opened.
OpenStore store_opener(const Desktop& desktop);

// Everything before the first command is served: prepare_start with the pull store, then the
// owners into the state's workspace.
std::expected<InstanceLock, std::string> start_up(AppState& state, const Desktop& desktop);

// Installs the owners read from the owners file (none when it is missing or unreadable) into the
// state's workspace.
void load_owners(AppState& state, const Desktop& desktop);

// The exit handler's work: ends demo mode (deleting its folder), closes every open source,
// deleting the one-time copies, and locks the protected store again (a failure is ignored). Waits for a worker that holds the workspace.
void on_exit(AppState& state, const Desktop& desktop);

}  // namespace threadkeep
