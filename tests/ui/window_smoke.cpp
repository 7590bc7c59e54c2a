// Smoke test of the real window (run under Xvfb): the embedded page loads under its policy, the
// bridge answers app_info and passes an error on as its text, events reach the page, an alert
// becomes a message box, the policy refuses an injected inline script, and the window keeps its
// minimum size. With TK_SHOT_DIR set it also saves a picture of the whole window.
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "desktop.hpp"
#include "dispatcher.hpp"
#include "platform/process.hpp"
#include "pool.hpp"
#include "shell/context.hpp"
#include "shell/window.hpp"
#include "shell/window_desktop.hpp"
#include "state.hpp"

// Last: the X11 headers define short macros (None, Status, Bool ...).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace {

using namespace threadkeep;

// A failed check adds one and the run goes on, so a single run reports as many results as it can.
// main turns the count into the exit status.
int failures = 0;

void check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) ++failures;
}

// Runs the main loop until `done` holds or the time is up.
bool wait_for(const std::function<bool()>& done, int ms = 15000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The condition is tested before the clock, so one that already holds succeeds even with no
    // time left. It may run the main loop itself, as run_js does, and the clock is read only
    // between calls, so a slow condition can overrun the limit.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        // FALSE means don't block: with no events pending the loop still comes back to look at the
        // clock, and the short sleep keeps it from spinning.
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The page's answer to an async function body, as text ("error: ..." when it failed). The answer
// is kept in shared memory, so that one arriving after the wait has given up lands nowhere harmful.
std::string run_js(WebKitWebView* view, const std::string& body) {
    struct Result {
        bool done = false;
        std::string text;
    };
    // Two owners share the result. This one, on the heap, travels through the C callback as a bare
    // pointer and is deleted there; `mine` belongs to the waiting side. Whichever goes last frees
    // the result.
    auto* result = new std::shared_ptr<Result>(std::make_shared<Result>());
    std::shared_ptr<Result> mine = *result;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* holder = static_cast<std::shared_ptr<Result>*>(data);
            Result& r = **holder;
            GError* error = nullptr;
            // Gives either a value or an error. The value, its string and the error belong to the
            // caller, so each is released here.
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
            if (value != nullptr) {
                // Whatever the script returns becomes text, so callers compare with "true" or
                // "undefined" rather than with typed values.
                char* s = jsc_value_to_string(value);
                r.text = s;
                g_free(s);
                g_object_unref(value);
            } else {
                r.text = std::string("error: ") + (error != nullptr ? error->message : "");
                g_clear_error(&error);
            }
            r.done = true;
            delete holder;
        },
        result);
    wait_for([&] { return mine->done; }, 60000);
    return mine->done ? mine->text : "error: no answer";
}

GtkWidget* find_chooser() {
    GList* top = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* it = top; it != nullptr; it = it->next) {
        // GTK may keep a hidden dialog in its list of windows, so one counts only while it is
        // visible.
        if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) found = GTK_WIDGET(it->data);
    }
    // Frees the list but not the widgets. The one returned still belongs to GTK and is valid only
    // until its dialog is destroyed.
    g_list_free(top);
    return found;
}

// Works like find_chooser. Null also tells smoke that the box has closed.
GtkWidget* find_message_box() {
    GList* top = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* it = top; it != nullptr; it = it->next) {
        if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) found = GTK_WIDGET(it->data);
    }
    g_list_free(top);
    return found;
}

void save_window(GtkWindow* window, const char* name) {
    const char* dir = std::getenv("TK_SHOT_DIR");
    if (dir == nullptr) return;
    std::filesystem::create_directories(dir);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
    // A picture that can't be taken or saved is passed over and doesn't count as a failed check.
    if (shot == nullptr) return;
    const std::string path = std::string(dir) + "/" + name + ".png";
    gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
}

// The shown top-level window of the installed program on this display, by its class.
::Window program_window() {
    Display* d = gdk_x11_get_default_xdisplay();
    ::Window root = DefaultRootWindow(d);
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned n = 0;
    ::Window found = 0;
    // Windows of other programs come and go meanwhile: errors about them are expected.
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    // Looks at the root's direct children, which is where top-level windows sit when no window
    // manager puts them in frames. If the query fails, n = 0 skips the loop.
    if (XQueryTree(d, root, &root, &parent, &children, &n) == 0) n = 0;
    for (unsigned i = 0; i < n && found == 0; ++i) {
        XWindowAttributes attrs;
        XClassHint hint;
        // A zero result means the window went away after the query, so it is skipped like one that
        // isn't shown.
        if (XGetWindowAttributes(d, children[i], &attrs) == 0 || attrs.map_state != IsViewable) continue;
        if (XGetClassHint(d, children[i], &hint) == 0) continue;
        if (std::string(hint.res_class) == "com.larkspire.threadkeep") found = children[i];
        // XGetClassHint allocates both strings, so they are freed whether or not the class
        // matched.
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    if (children != nullptr) XFree(children);
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
    return found;
}

// The program as the desktop entry starts it, installed by the install script into a scratch
// root: it opens its window, and closing the window ends it normally (after its exit handler).
void installed_program(const std::filesystem::path& home) {
    const std::filesystem::path root = home / "installed";
    // env sets HOME for the script alone, so what it writes under the home folder lands in the
    // scratch folder.
    auto installed = tk_core::platform::run_tool(
        "/usr/bin/env", std::vector<std::string>{"HOME=" + home.string(), TK_SOURCE_DIR "/scripts/install", "--build",
                                                 TK_BUILD_DIR, "--prefix", root.string()});
    check(installed && installed->ok(), "the install script installs the program");
    if (!installed || !installed->ok()) return;
    const std::string program = (root / "current" / "threadkeep").string();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    GPid pid = 0;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would see to the child itself, and the waitpid below
    // could not collect its exit status.
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr)) {
        check(false, "the installed program starts");
        return;
    }
    ::Window window = 0;
    // The condition also stores the window it found, which the close message below is addressed
    // to.
    check(wait_for([&] { return (window = program_window()) != 0; }, 60000), "the installed program opens its window");
    if (window != 0) {
        Display* d = gdk_x11_get_default_xdisplay();
        XEvent close{};
        // This is the message a window manager sends when the user clicks the close button. It
        // asks the program to close, so its normal exit path runs, which killing the client would
        // cut short.
        close.xclient.type = ClientMessage;
        close.xclient.window = window;
        close.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        close.xclient.format = 32;
        close.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        close.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, window, False, NoEventMask, &close);
        // Sends the event out now instead of leaving it in Xlib's buffer.
        XFlush(d);
    }
    int status = -1;
    // WNOHANG returns at once while the child still runs, so the main loop keeps turning during
    // the wait.
    const bool ended = wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30000);
    // Also reached when no window appeared and so nothing asked the program to close. It is killed
    // and reaped so that it doesn't outlive the test, and `ended` stays false, so the check below
    // fails.
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    check(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0, "closing its window ends the installed program normally");
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

// The steps share one page and one window, so their order counts: the start-up wait comes before
// the calls on api, and the resize comes after the check of the first size.
void smoke(GtkApplication* app, shell::AppContext& context, Dispatcher& dispatcher, shell::PageEvents& events) {
    shell::Window window(app, context, dispatcher, events);
    WebKitWebView* view = window.view();
    GtkWindow* gw = window.gtk_window();

    // Asked again until it matches, as the page loads meanwhile. The typeof test makes an early
    // try give an empty text instead of a ReferenceError.
    const bool started = wait_for([&] {
        return run_js(view, "return typeof state === 'object' && state.info ? state.info.version : ''") == context.version;
    }, 30000);
    check(started, "the page's scripts run and its start-up reads app_info through the bridge");
    if (!started) {
        // Shows how far the page got: its address, whether the bridge and api exist, how much
        // markup there is and any start-up error.
        std::printf("page: %s\n", run_js(view, "return location.href + ' | ' + typeof window.__TK__ + ' | ' + typeof api + ' | '"
                                                  " + document.documentElement.outerHTML.length + ' | ' + document.getElementById('startError')?.textContent").c_str());
    }
    const auto page_size = [&] { return run_js(view, "return innerWidth + ' x ' + innerHeight"); };
    const std::string inner = std::to_string(context.window.width) + " x " + std::to_string(context.window.height);
    // Polled because the page's layout may settle some time after its scripts run. The text must
    // match in full, as in "W x H".
    check(wait_for([&] { return page_size() == inner; }, 5000), "the page area has the window's inner size (" + page_size() + ")");
    check(run_js(view, "return api.mode") == "app", "the page runs in app mode");
    check(run_js(view, "return (await api.invoke('app_info')).version") == context.version, "app_info through the bridge");
    // The typeof prefix tells a plain string from an Error object, which would give "object:
    // Error: ..." instead.
    check(run_js(view, "try { await api.invoke('no_such_command'); return 'resolved'; } catch (e) { return typeof e + ': ' + e; }")
              == "string: Command no_such_command not found",
          "a rejection reaches the page as the error text itself");

    // The listener is in place before run_js returns, as listen is awaited. An event sent earlier
    // could be missed.
    run_js(view, "window.__got = []; await api.listen('export-progress', (p) => window.__got.push(p)); return ''");
    std::thread sender([&] { events.emit("export-progress", json::Value::array({"Reading messages", 0.01})); });
    // join holds up the main loop, so emit has to return without waiting for it. The page gets the
    // event during the wait below.
    sender.join();
    // The outer brackets are the list of payloads received and the inner ones the payload, so the
    // match also shows that the event came once.
    check(wait_for([&] { return run_js(view, "return JSON.stringify(window.__got)") == "[[\"Reading messages\",0.01]]"; }),
          "an event sent from another thread reaches the page's listener");

    // The pause gives the script time to run if it were let through. A refused one leaves the
    // variable unset, which String turns into "undefined".
    check(run_js(view, "const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
                       " document.body.append(s); await new Promise((r) => setTimeout(r, 50)); return String(window.__inline)")
              == "undefined",
          "the policy refuses an injected inline script");
    check(run_js(view, "try { eval('1'); return 'ran'; } catch (e) { return 'refused'; }") == "refused",
          "the policy refuses eval");

    save_window(gw, getenv("TK_SHOT_NAME") != nullptr ? getenv("TK_SHOT_NAME") : "window");

    // The script finishes while the box is still open, so alert must not wait for an answer.
    check(run_js(view, "alert('Hello from the page'); return 'returned'") == "returned", "alert returns at once");
    GtkWidget* box = nullptr;
    check(wait_for([&] { return (box = find_message_box()) != nullptr; }), "the alert shows a message box");
    if (box != nullptr) {
        gchar* text = nullptr;
        // g_object_get hands out a copy of the text, hence the g_free below.
        g_object_get(box, "text", &text, nullptr);
        check(text != nullptr && std::string(text) == "Hello from the page", "the message box shows the alert's text");
        g_free(text);
        // Answers the dialog as a click on OK would.
        gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
        check(wait_for([] { return find_message_box() == nullptr; }), "the message box closes");
    }

    // Cancels the first picker and accepts the second, resetting __picked each time so that an old
    // answer can't pass for a new one.
    for (const bool accept : {false, true}) {
        // The promise isn't awaited, because run_js would then wait for an answer that is given
        // further down. "pending" marks no answer yet, as distinct from the null of a cancelled
        // picker.
        run_js(view, "window.__picked = 'pending'; api.pickFolder().then((p) => { window.__picked = p; }); return ''");
        GtkWidget* chooser = nullptr;
        check(wait_for([&] { return (chooser = find_chooser()) != nullptr; }), "pickFolder opens the native open dialog");
        if (chooser == nullptr) break;
        check(std::string(gtk_window_get_title(GTK_WINDOW(chooser))) == "Choose where to save the export"
                  && gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
              "the folder picker's title and kind");
        const std::filesystem::path folder = std::filesystem::temp_directory_path();
        if (accept) {
            // The chooser selects asynchronously, once it has read the folder's parent.
            gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), folder.c_str());
            // The result isn't checked here: if the folder never gets selected, the check of the
            // page's answer below fails.
            wait_for([&] {
                char* now = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
                const bool there = now != nullptr && folder == now;
                g_free(now);
                return there;
            });
        }
        gtk_dialog_response(GTK_DIALOG(chooser), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        const std::string want = accept ? folder.string() : "null";
        check(wait_for([&] { return run_js(view, "return String(window.__picked)") == want; }),
              accept ? "a chosen folder reaches the page as its path" : "a cancelled picker gives nothing");
    }

    gtk_window_resize(gw, 500, 300);
    // The condition never holds, so this just runs the main loop for half a second to let the
    // resize take effect.
    wait_for([] { return false; }, 500);
    int width = 0;
    int height = 0;
    gtk_window_get_size(gw, &width, &height);
    check(width >= context.window.min_width && height >= context.window.min_height,
          "the window keeps its minimum size (" + std::to_string(width) + " x " + std::to_string(height) + ")");
    const std::string smallest = std::to_string(context.window.min_width) + " x " + std::to_string(context.window.min_height);
    // An exact match, where the check above accepts anything larger: the window must have shrunk
    // to its minimum, not merely refused to go below it.
    check(wait_for([&] { return page_size() == smallest; }, 5000), "the page area keeps its minimum size (" + page_size() + ")");
    // Nothing may overflow sideways, and a height of at most 60 pixels means the bar hasn't
    // wrapped.
    check(run_js(view, "const top = document.querySelector('.topbar');"
                       " return String(top.scrollWidth <= top.clientWidth && top.getBoundingClientRect().height <= 60)")
              == "true",
          "the top bar keeps one line at the smallest size");
    save_window(gw, (std::string(getenv("TK_SHOT_NAME") != nullptr ? getenv("TK_SHOT_NAME") : "window") + "-min").c_str());

    char title[64] = {};
    std::snprintf(title, sizeof title, "%s", gtk_window_get_title(gw));
    check(std::string(title) == "Threadkeep", "the window's title");
    gtk_widget_destroy(GTK_WIDGET(gw));
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering gets each result out as it is printed, even into a pipe, so a crash or a kill
    // doesn't lose the earlier ones.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The process id keeps runs at the same time out of each other's folders.
    const std::filesystem::path home = std::filesystem::temp_directory_path() / ("tk-smoke-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    // Set before the program is started and the context built, so that both inherit the scratch
    // folder as their data folder.
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    // The file chooser keeps its settings; a test session has no settings service to keep them in.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    // Comes after GTK's start, since it uses the default display to find the program's window.
    installed_program(home);
    auto context = shell::build_context();
    if (!context) {
        std::fprintf(stderr, "context: %s\n", context.error().c_str());
        return 1;
    }
    auto desktop = shell::window_desktop(system_desktop());
    AppState state;
    shell::PageEvents events;
    // The state, events, desktop and pool are locals of main, so they outlive the application's
    // run, during which the dispatcher works with them.
    Context ctx{state, events, *desktop};
    WorkerPool pool;
    Dispatcher dispatcher(command_table(), ctx, pool);

    // Non-unique, so that activation happens in this process and isn't passed on to an instance
    // already running.
    GtkApplication* app = gtk_application_new("com.larkspire.threadkeep.smoke", G_APPLICATION_NON_UNIQUE);
    if (!g_application_register(G_APPLICATION(app), nullptr, nullptr)) return 1;
    shell::install_menu(app, *context);
    // A signal handler gets a single data pointer, so the three are bundled. `run` stays alive
    // until g_application_run has returned.
    struct Run {
        shell::AppContext* context;
        Dispatcher* dispatcher;
        shell::PageEvents* events;
    } run{&*context, &dispatcher, &events};
    g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication* a, gpointer data) {
                         auto* r = static_cast<Run*>(data);
                         // Keeps the application alive while smoke closes its only window. The
                         // release afterwards lets g_application_run return.
                         g_application_hold(G_APPLICATION(a));
                         smoke(a, *r->context, *r->dispatcher, *r->events);
                         g_application_release(G_APPLICATION(a));
                     }),
                     &run);
    // Passes a count of 1, so GApplication sees the program's name and none of the test's own
    // arguments.
    g_application_run(G_APPLICATION(app), 1, argv);
    g_object_unref(app);
    pool.shutdown();
    // The web processes of the installed program may still be writing their last files here.
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    std::printf("%s\n", failures == 0 ? "all passed" : "some failed");
    return failures == 0 ? 0 : 1;
}
