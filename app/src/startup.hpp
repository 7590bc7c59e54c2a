#pragma once
// What the program does before its window opens and after it closes: lock the protected store
// again, tidy the phone copies and temporary folders that earlier runs left, and at exit close
// every source (deleting one-time copies) and lock the store.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup/pull_info.hpp"
#include "desktop.hpp"
#include "events.hpp"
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
// The folders in Backups now: the copies a sweep may take.
std::vector<std::filesystem::path> leftover_copies(const std::filesystem::path& backups_root);
// sweep_backups over the given copies only.
void sweep_copies(const std::vector<std::filesystem::path>& copies, const OpenStore& open_store);

// Start-up before the window: takes the instance lock of the application folder (and does
// nothing more when another instance holds it: its error), finishes or undoes a change of the
// store lock cut short by a crash (detaching a mount whose process died) and locks the protected
// store (a failure is ignored). When recovery turned the lock off, its sentence is kept for the
// page. The lock returned is held until the program ends.
std::expected<InstanceLock, std::string> begin_start(const Desktop& desktop);

// What start-up finishes, as a line for the user, when it is worth saying.
using TellStart = std::function<void(const std::string& line)>;

// The rest of start-up, which can take seconds: finishes a reset cut short by a crash, removes
// the store's leftovers of dead processes while it is not locked, sweeps Backups, removes the
// temporary folders of processes that no longer run and the recorded staging places of dead
// writers outside the application folder. `tell` (when set) hears the line of each long step.
// `copies` are the folders of Backups to sweep, listed by leftover_copies.
void finish_start(const Desktop& desktop, const std::vector<std::filesystem::path>& copies,
                  const OpenStore& open_store, const TellStart& tell = {});

// begin_start, then finish_start when the instance lock was taken.
std::expected<InstanceLock, std::string> prepare_start(const Desktop& desktop, const OpenStore& open_store);

// The window's start-up after it shows: finish_start on a thread of its own. Until it ends the
// state's `finishing` holds the line of what it finishes (empty before a step worth saying);
// each line, and at the end null, is sent as "start-progress". State, desktop and events must
// live until the process ends.
void finish_start_meanwhile(AppState& state, const Desktop& desktop, EventSink& events);

// While start-up still finishes (it may be deleting or saving into the store): the sentence of a
// command that must not change the store meanwhile, "Wait for start-up to finish ..." with the
// line of what it finishes. None once it has ended.
std::optional<std::string> finishing_refusal(AppState& state);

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
