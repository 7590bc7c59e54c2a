#pragma once
// The application's one window: a GTK window with the default menu and a WebKit view showing the
// embedded page from the program's own origin (app://localhost) under the page's
// content-security policy. The page reaches the native side only through the shell's script
// object `__TK__`: commands go to the dispatcher and come back as their JSON result or their
// error text, events arrive through PageEvents, the open dialog and the page's alerts become
// native dialogs. Nothing else of the shell is open to the page, and the view never leaves the
// program's origin.
//
//   shell::PageEvents events;
//   Dispatcher dispatcher(command_table(), ctx, pool);       // ctx.events is `events`
//   shell::Window window(app, context, dispatcher, events);  // in the application's activate
#include <memory>
#include <string>
#include <string_view>

#include "dispatcher.hpp"
#include "events.hpp"
#include "shell/context.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace threadkeep::shell {

// The events of the native side, delivered to the page's listeners on the main thread, in the
// order in which each thread sent them. Sending is allowed from any thread; while no page is
// attached, or once it is gone, events are dropped.
class PageEvents final : public EventSink {
public:
    PageEvents();
    ~PageEvents() override;
    PageEvents(const PageEvents&) = delete;
    PageEvents& operator=(const PageEvents&) = delete;

    void emit(std::string_view event, const json::Value& payload) override;

    // Main thread only.
    void attach(WebKitWebView* view);
    void detach();

    struct Target;

private:
    std::shared_ptr<Target> target_;
};

// The script that runs an event's listeners in the page; the payload is written as ASCII JSON.
std::string event_script(std::string_view event, const json::Value& payload);

class Window {
public:
    // Builds and shows the window in the application; main thread only. The dispatcher and the
    // events must outlive the window.
    Window(GtkApplication* app, const AppContext& context, Dispatcher& dispatcher, PageEvents& events);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    GtkWindow* gtk_window() const;
    WebKitWebView* view() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The application's default menu (File, Edit, View, Window, Help) and its actions. Call once,
// before the first window is created.
void install_menu(GtkApplication* app, const AppContext& context);

}  // namespace threadkeep::shell
