/*
 * Ties the context, desktop and shared state into a program that answers commands, and holds the
 * steps that let an installed update take over the process. The constructor settles the version
 * first, because the updater and the command context both take it from there. The updater's
 * callback only records the restart and asks the event loop to end; release_name and start_program
 * do the rest afterwards.
 */
#include "shell/program.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "folders.hpp"
#include "startup.hpp"

namespace threadkeep::shell {

namespace {

std::optional<updates::Updater> make_updater(const AppContext& context, const ProgramOptions& options,
                                             const Desktop& desktop, std::function<void()> restart) {
    if (context.updates.endpoint.empty() || context.updates.public_key.empty()) return std::nullopt;
    updates::Settings settings;
    settings.endpoint = context.updates.endpoint;
    settings.public_key = context.updates.public_key;
    settings.current = context.version;
    // Outside an install the root stays an empty path, which restart_program reads as having
    // nothing to restart.
    settings.install_root = updates::install_root_of(options.program).value_or(std::filesystem::path());
    settings.ca_file = options.update_ca;
    settings.staging_records = staging_records(desktop);
    return std::optional<updates::Updater>(std::in_place, std::move(settings), std::move(restart));
}

// An installed program is the version its install names, which its release was signed as.
AppContext installed_as(AppContext context, const std::filesystem::path& program) {
    // A program with no installed version keeps the version it was built with.
    if (auto version = updates::installed_version(program)) context.version = *version;
    return context;
}

}  // namespace

// Members are initialised in the order of their declaration, and this relies on it:
// options.program is read before options is moved, and the updater is made from the finished
// context_, options_ and desktop_. In reverse, the pool is destroyed before the state, so its
// threads are joined while the state still exists.
Program::Program(AppContext context, std::unique_ptr<Desktop> desktop, EventSink& events, ProgramOptions options)
    : context_(installed_as(std::move(context), options.program)),
      desktop_(std::move(desktop)),
      options_(std::move(options)),
      updater_(make_updater(context_, options_, *desktop_,
                            [this] {
                                // The flag is set before the loop is asked to end, so code that
                                // runs after the loop already sees it.
                                restart_ = true;
                                if (options_.quit) options_.quit();
                            })),
      ctx_{state_, events, *desktop_, updater(), context_.version},
      dispatcher_(command_table(), ctx_, pool_) {
    load_owners(state_, *desktop_);
}

std::optional<std::filesystem::path> Program::restart_program() const {
    if (!updater_ || updater_->settings().install_root.empty()) return std::nullopt;
    return updater_->settings().install_root / "current" / "threadkeep";
}

void release_name(GtkApplication* app) {
    if (!g_application_get_is_registered(G_APPLICATION(app))) return;
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app));
    if (bus == nullptr) return;
    // The call waits for the bus to answer, but for 2000 ms at most. Neither the answer nor an
    // error is examined, so the shutdown goes on either way.
    GVariant* released = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", g_application_get_application_id(G_APPLICATION(app))), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (released != nullptr) g_variant_unref(released);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

std::string start_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
    const std::string path = program.string();
    // argv holds pointers into path and args and no copies, so both must stay unchanged until
    // execv.
    std::vector<char*> argv = {const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    // Reached only if execv failed. errno is read first, because later calls may overwrite it.
    const std::string why = std::error_code(errno, std::generic_category()).message();
    std::error_code ec;
    // Resolving links lets the message name the real version folder and not the "current" link; if
    // that fails, the path is used as given.
    const std::filesystem::path real = std::filesystem::canonical(program, ec);
    const std::filesystem::path folder = (ec ? program : real).parent_path();
    return "The new version of Threadkeep is installed in " + folder.string() + ", but it could not be started (" +
           why + "). Start it from there.";
}

std::string app_info_text(Program& program) {
    std::string text;
    // The reply writes into a local variable that is returned right after invoke, so this relies
    // on app_info being answered before invoke returns.
    program.dispatcher().invoke("app_info", json::Value::object(), Reply([&text](Outcome answer) {
        text = answer ? json::dump(*answer) : answer.error();
    }));
    return text;
}

}  // namespace threadkeep::shell
