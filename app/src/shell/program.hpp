#pragma once
// The window program's parts beside its window: the application context, the desktop, the shared
// state with the owners, the command context, the worker pool, the dispatcher and, when the build
// names an update host and key, the updater. main.cpp builds one and runs the window around it.
//
// The updater's install root follows from where the running program lies: a program at
// {root}/versions/{version}/threadkeep (reached through {root}/current) can replace itself;
// anywhere else (a build folder) it only checks. An installed update asks for the restart: the
// event loop is ended, and once the exit handler has run, main starts {root}/current/threadkeep
// in place of this process (restart_into).
//
//   shell::Program program(context, std::move(desktop), events, {"/proc/self/exe", {}, quit});
//   ... g_application_run ...; on_exit(program.state(), program.desktop());
//   if (program.restart_requested()) shell::restart_into(app, *program.restart_program(), argv);
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "desktop.hpp"
#include "dispatcher.hpp"
#include "events.hpp"
#include "pool.hpp"
#include "shell/context.hpp"
#include "state.hpp"
#include "updater.hpp"

typedef struct _GtkApplication GtkApplication;

namespace threadkeep::shell {

struct ProgramOptions {
    std::filesystem::path program;    // the running program ("/proc/self/exe")
    std::filesystem::path update_ca;  // an extra certificate authority of the update server; tests only
    std::function<void()> quit;       // ends the event loop; may be called from any thread
};

class Program {
public:
    // Loads the owners into the state. The events must outlive the program.
    Program(AppContext context, std::unique_ptr<Desktop> desktop, EventSink& events, ProgramOptions options);
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    const AppContext& context() const { return context_; }
    Desktop& desktop() { return *desktop_; }
    AppState& state() { return state_; }
    Dispatcher& dispatcher() { return dispatcher_; }
    // The updater; none when the build names no update host or key.
    const updates::Updater* updater() const { return updater_ ? &*updater_ : nullptr; }

    // Whether an installed update asked for the restart.
    bool restart_requested() const { return restart_.load(); }
    // {root}/current/threadkeep of the install this program belongs to; none outside one.
    std::optional<std::filesystem::path> restart_program() const;

private:
    AppContext context_;
    std::unique_ptr<Desktop> desktop_;
    ProgramOptions options_;
    std::optional<updates::Updater> updater_;
    std::atomic<bool> restart_{false};
    AppState state_;
    Context ctx_;
    WorkerPool pool_;
    Dispatcher dispatcher_;
};

// Gives the application's bus name up, so that the new process is not taken for a second start,
// and replaces this process with `program` (argv[0] set to it). Returns only when it cannot be
// started.
void restart_into(GtkApplication* app, const std::filesystem::path& program);

}  // namespace threadkeep::shell
