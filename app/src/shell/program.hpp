#pragma once
// The window program's parts beside its window: the application context, the desktop, the shared
// state with the owners, the command context, the worker pool, the dispatcher and, when the build
// names an update host and key, the updater. main.cpp builds one and runs the window around it.
//
// The updater's install root follows from where the running program lies: a program at
// {root}/versions/{version}/threadkeep (reached through {root}/current) can replace itself;
// anywhere else (a build folder) it only checks. An installed update asks for the restart: the
// event loop is ended, the bus name is given up while the application is still registered, and
// once the exit handler has run, main starts {root}/current/threadkeep in place of this process.
//
//   shell::Program program(context, std::move(desktop), events, {"/proc/self/exe", {}, quit});
//   ... g_application_run ...; on_exit(program.state(), program.desktop());
//   (at the application's shutdown) if (program.restart_requested()) shell::release_name(app);
//   if (program.restart_requested()) tell(shell::start_program(*program.restart_program()));
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// Gives the application's bus name up, so that the new process is not taken for a second start.
// Only a registered application holds its name: call it from the application's shutdown, before
// the run ends.
void release_name(GtkApplication* app);

// Replaces this process with `program` (argv[0] set to it, then `args`). Returns only when it
// cannot be started, with the sentence that says so and where the new version is installed.
[[nodiscard]] std::string start_program(const std::filesystem::path& program, const std::vector<std::string>& args = {});

// What app_info answers, as JSON text: `threadkeep --app-info` prints it without a window.
std::string app_info_text(Program& program);

}  // namespace threadkeep::shell
