#pragma once
// The application state that every command shares. Each field is behind its own lock; a command
// that holds several takes them in the order workspace, real_workspace, demo, message_cache, and
// never waits for an earlier one while it holds a later one. The message cache's lock is a leaf,
// held only to compare, copy or replace its entry. Workers get a copy of the workspace pointer,
// so a running worker keeps the workspace alive by itself. Commands that only read the workspace
// share it (read()); changes hold it alone (lock()), and those the user asks for refuse with
// busy_sentence rather than wait for an export (lock_unless_long()). No command on the window's
// thread takes it.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "demo/demo.hpp"
#include "guarded.hpp"
#include "message_cache.hpp"
#include "one_time.hpp"
#include "workspace/workspace.hpp"
#include "workspace_guard.hpp"

namespace threadkeep {

using Workspace = tk_core::workspace::Workspace;
using SharedWorkspace = std::shared_ptr<WorkspaceGuard>;

// The one phone pull that may run at a time and its cancel flag. The flag is read by the pull on
// its own thread without the lock; the pull holds a reference of its own.
struct PhonePullSlot {
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    bool running = false;
};
using PhonePull = Guarded<PhonePullSlot>;

struct AppState {
    // The open sources and the owners. While demo mode is on it holds the demo workspace.
    SharedWorkspace workspace = std::make_shared<WorkspaceGuard>();
    // Messages of the last selection read; cleared (new generation) by every change of the
    // sources, the owners or demo mode, while the workspace lock is still held.
    MessageCache message_cache;
    // The phone pull: set by cancel_backup, replaced by a fresh flag of its own when a pull starts.
    PhonePull phone_pull;
    // The user's own workspace, put aside while demo mode runs; holds a value exactly when `demo` does.
    Guarded<std::optional<Workspace>> real_workspace;
    // Demo mode is on while this holds a value.
    Guarded<std::optional<tk_core::demo::Demo>> demo;
    // The folder of the last phone copy.
    Guarded<std::optional<std::filesystem::path>> last_copy;
    // The one-time copies this process made, the only folders that closing a source may delete.
    OneTimeCopies one_time;
    // While start-up still finishes after the window showed: the line of what it finishes
    // (empty before a step worth saying).
    Guarded<std::optional<std::string>> finishing;
};

// Whether demo mode is on (takes and releases the demo lock).
bool demo_on(AppState& state);

// Ends demo mode, for `ws`, the held workspace: the user's workspace put aside takes the demo's
// place (whose sources close) and the demo's folder is deleted. Nothing while demo mode is off.
void leave_demo(AppState& state, Workspace& ws);

}  // namespace threadkeep
