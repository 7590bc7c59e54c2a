#include "shell/program.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <string>

#include "startup.hpp"

namespace threadkeep::shell {

namespace {

std::optional<updates::Updater> make_updater(const AppContext& context, const ProgramOptions& options,
                                             std::function<void()> restart) {
    if (context.updates.endpoint.empty() || context.updates.public_key.empty()) return std::nullopt;
    updates::Settings settings;
    settings.endpoint = context.updates.endpoint;
    settings.public_key = context.updates.public_key;
    settings.current = context.version;
    settings.install_root = updates::install_root_of(options.program).value_or(std::filesystem::path());
    settings.ca_file = options.update_ca;
    return std::optional<updates::Updater>(std::in_place, std::move(settings), std::move(restart));
}

}  // namespace

Program::Program(AppContext context, std::unique_ptr<Desktop> desktop, EventSink& events, ProgramOptions options)
    : context_(std::move(context)),
      desktop_(std::move(desktop)),
      options_(std::move(options)),
      updater_(make_updater(context_, options_,
                            [this] {
                                restart_ = true;
                                if (options_.quit) options_.quit();
                            })),
      ctx_{state_, events, *desktop_, updater()},
      dispatcher_(command_table(), ctx_, pool_) {
    load_owners(state_, *desktop_);
}

std::optional<std::filesystem::path> Program::restart_program() const {
    if (!updater_ || updater_->settings().install_root.empty()) return std::nullopt;
    return updater_->settings().install_root / "current" / "threadkeep";
}

void restart_into(GtkApplication* app, const std::filesystem::path& program) {
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app))) {
        GVariant* released = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
            g_variant_new("(s)", g_application_get_application_id(G_APPLICATION(app))), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (released != nullptr) g_variant_unref(released);
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    const std::string path = program.string();
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execv(path.c_str(), argv);
}

}  // namespace threadkeep::shell
