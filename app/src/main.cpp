// The window program: Threadkeep's one window around the application layer.
//
// Start-up: the toolkit and the single-instance check (a second start only raises the first
// window, before it could sweep folders the first one uses), the store locked again, the
// application context built on a thread with an 8 MiB stack, the program (the application state
// with the owners, the dispatcher and the updater), then the window and the event loop on the main
// thread, while a thread of its own tidies the leftovers of earlier runs and the page says so. When the loop ends, the exit handler closes
// every source and locks the store, and the process ends without waiting for work still running,
// or, after an installed update, starts the new version in its place. `threadkeep --app-info`
// prints what app_info answers and ends, without a window.
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/memory.hpp"
#include "desktop.hpp"
#include "platform/platform.hpp"
#include "shell/context.hpp"
#include "shell/program.hpp"
#include "shell/window.hpp"
#include "shell/window_desktop.hpp"
#include "startup.hpp"

namespace {

using namespace threadkeep;

constexpr std::size_t context_stack = 8 * 1024 * 1024;

// Builds the application context on a thread of its own with an 8 MiB stack and waits for it.
// Both failures end the process with status 101 and one line on standard error.
shell::AppContext context_on_big_stack() {
    struct Slot {
        std::optional<std::expected<shell::AppContext, std::string>> result;
    } slot;
    pthread_attr_t attr;
    pthread_t thread;
    const bool made = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, context_stack) == 0
        && pthread_create(
               &thread, &attr,
               [](void* data) -> void* {
                   static_cast<Slot*>(data)->result = shell::build_context();
                   return nullptr;
               },
               &slot) == 0;
    pthread_attr_destroy(&attr);
    if (!made) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::exit(101);
    }
    pthread_join(thread, nullptr);
    if (!slot.result || !*slot.result) {
        const std::string why = slot.result ? slot.result->error() : "no result";
        std::fprintf(stderr, "error: the generated application context failed during its creation: %s\n", why.c_str());
        std::exit(101);
    }
    return std::move(**slot.result);
}

struct Window {
    shell::Program* program = nullptr;
    shell::PageEvents* events = nullptr;
    std::unique_ptr<shell::Window> window;
};

void activate(GtkApplication* app, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->window) {
        gtk_window_present(w->window->gtk_window());
        return;
    }
    w->window = std::make_unique<shell::Window>(app, w->program->context(), w->program->dispatcher(), *w->events);
}

// Ends the event loop from any thread, as the window's Quit does.
void quit_soon(GtkApplication* app) {
    g_idle_add(
        [](gpointer data) -> gboolean {
            g_application_quit(G_APPLICATION(data));
            return G_SOURCE_REMOVE;
        },
        app);
}

// Events of a run without a page go nowhere.
struct NoPage : EventSink {
    void emit(std::string_view, const json::Value&) override {}
};

// `threadkeep --app-info`: what app_info answers, on standard output, with no window and nothing
// swept or locked; an update's restart can be checked with it.
int print_app_info() {
    NoPage events;
    shell::Program program(context_on_big_stack(), system_desktop(), events, {"/proc/self/exe", {}, {}});
    std::printf("%s\n", shell::app_info_text(program).c_str());
    std::fflush(stdout);
    _exit(0);
}

// The new version could not be started and the window has gone: said on standard error and in a
// message box of its own.
void tell(const std::string& sentence) {
    std::fprintf(stderr, "%s\n", sentence.c_str());
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                            sentence.c_str());
    gtk_window_set_title(GTK_WINDOW(box), std::string(shell::product_name).c_str());
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
}

// At the application's shutdown it is still registered and holds its bus name: the last moment
// to give the name up for the version that starts next.
void on_shutdown(GtkApplication* app, gpointer data) {
    if (static_cast<shell::Program*>(data)->restart_requested()) shell::release_name(app);
}

}  // namespace

int main(int argc, char** argv) {
    tk_core::memory::share_arenas();
    if (argc == 2 && std::string_view(argv[1]) == "--app-info") return print_app_info();
    g_set_prgname(std::string(tk_core::platform::bundle_id).c_str());
    g_set_application_name(std::string(shell::product_name).c_str());
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("error while building Threadkeep: cannot open a display\n", stderr);
        return 1;
    }
    gdk_set_program_class(std::string(tk_core::platform::bundle_id).c_str());
    GtkApplication* app = gtk_application_new(std::string(tk_core::platform::bundle_id).c_str(),
                                              G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
        std::fprintf(stderr, "error while building Threadkeep: %s\n", error != nullptr ? error->message : "");
        g_clear_error(&error);
        g_object_unref(app);
        return 1;
    }
    if (g_application_get_is_remote(G_APPLICATION(app))) {
        g_application_activate(G_APPLICATION(app));
        g_object_unref(app);
        return 0;
    }

    auto desktop = shell::window_desktop(system_desktop());
    auto instance = begin_start(*desktop);
    if (!instance) {
        std::fprintf(stderr, "%s\n", instance.error().c_str());
        g_object_unref(app);
        return 1;
    }
    auto context = context_on_big_stack();
    shell::PageEvents events;
    auto program = std::make_unique<shell::Program>(std::move(context), std::move(desktop), events,
                                                    shell::ProgramOptions{"/proc/self/exe", {}, [app] { quit_soon(app); }});
    // What can take seconds (an erase cut short, kept copies to save) runs once the window shows,
    // which says what it finishes.
    finish_start_meanwhile(program->state(), program->desktop(), events);
    Window window{program.get(), &events, nullptr};
    shell::install_menu(app, program->context());
    g_signal_connect(app, "activate", G_CALLBACK(activate), &window);
    g_signal_connect(app, "shutdown", G_CALLBACK(on_shutdown), program.get());
    const int status = g_application_run(G_APPLICATION(app), 1, argv);
    on_exit(program->state(), program->desktop());

    // An installed update starts in place of this process, once the exit handler has run.
    std::fflush(nullptr);
    if (program->restart_requested()) {
        if (auto next = program->restart_program()) tell(shell::start_program(*next));
    }
    // The process ends without waiting for work still running on the pool, as a quit does.
    _exit(status);
}
