/*
 * Puts a WebKit view in a GTK window, serves the embedded page to it and carries messages between
 * page and native side. A call from the page reaches on_message as JSON text, is sorted by its op
 * in Impl::handle, and is answered through PendingReply on the main loop. Events run the other
 * way: emit queues a script, and the queued job evaluates it if a view is still attached by then.
 * The view pointer in PageEvents::Target is the state both sides share. The Window constructor
 * reads the menu bar that install_menu sets, hence their order.
 */
#include "shell/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <utility>

#include "shell/assets.hpp"
#include "shell/page_origin.hpp"

namespace threadkeep::shell {

namespace {

// The same name stands in shell_script as messageHandlers.threadkeep and in the detail of the
// signal that on_message is connected to. All three have to change together, or the page's
// messages find no handler.
constexpr const char* handler_name = "threadkeep";

// The shell's script object, injected before the page's own scripts. Commands and pickers travel
// as JSON text; a command's error comes back as its text, which the page's promise rejects with.
constexpr const char* shell_script = R"JS((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.threadkeep;
  const post = (message) => handler.postMessage(JSON.stringify(message)).then((text) => {
    const reply = JSON.parse(text);
    if (Object.prototype.hasOwnProperty.call(reply, 'error')) throw reply.error;
    return reply.ok;
  });
  const listeners = new Map();
  const shell = Object.freeze({
    invoke(cmd, args) {
      return post({ op: 'invoke', cmd: String(cmd), args: JSON.stringify(args === undefined ? {} : args) });
    },
    listen(event, cb) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, []);
      const list = listeners.get(name);
      const entry = (payload) => cb(payload);
      list.push(entry);
      return Promise.resolve(() => {
        const at = list.indexOf(entry);
        if (at >= 0) list.splice(at, 1);
      });
    },
    open(options) {
      const o = options || {};
      return post({ op: 'open', directory: Boolean(o.directory), title: String(o.title || '') });
    },
  });
  Object.defineProperty(window, '__TK__', { value: shell });
  Object.defineProperty(window, '__TK_EMIT__', {
    value: (name, payload) => {
      for (const cb of (listeners.get(name) || []).slice()) {
        try { cb(payload); } catch (e) { console.error(e); }
      }
    },
  });
  window.alert = (text) => {
    post({ op: 'alert', text: text === undefined ? '' : String(text) }).catch(() => {});
  };
})();)JS";

// The result is nested under its own key, so a command whose result has an "error" member still
// resolves: {"ok":{"error":1}} has no "error" at the top, which is where the script looks.
json::Value ok_reply(json::Value value) {
    json::Value reply = json::Value::object();
    reply["ok"] = std::move(value);
    return reply;
}

// The script throws this text as it is, so the page's promise rejects with a plain string and not
// with an Error object.
json::Value error_reply(std::string text) {
    json::Value reply = json::Value::object();
    reply["error"] = std::move(text);
    return reply;
}

// The JSON text as ASCII, so that no character can end the script it is put into.
std::string ascii_json(const json::Value& value) {
    return value.dump(-1, ' ', true, json::Value::error_handler_t::replace);
}

// A script message's reply, answered once on the main thread from any thread.
class PendingReply {
public:
    // WebKit lends both objects for the duration of the signal. Taking a reference to each lets
    // the answer come long after on_message has returned, for instance when a dialog closes.
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // Turns the reply into text on the calling thread and leaves all WebKit and JSC work to the
    // main loop. A message takes one answer, so a path through the handlers must call this once.
    static void send(std::shared_ptr<PendingReply> pending, const json::Value& reply) {
        struct Job {
            std::shared_ptr<PendingReply> pending;
            std::string text;
        };
        // The job shares ownership of the pending reply, so the reply and its context stay alive
        // until the idle callback has run, even if the caller drops its own pointer at once.
        auto* job = new Job{std::move(pending), ascii_json(reply)};
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* j = static_cast<Job*>(data);
                // The string is made in the context the message came from. The reply does not take
                // over this reference, so it is released right after.
                JSCValue* value = jsc_value_new_string(j->pending->context_, j->text.c_str());
                webkit_script_message_reply_return_value(j->pending->reply_, value);
                g_object_unref(value);
                // Ends the idle source after one run; removing it calls the destroy function
                // below, which deletes the job.
                return G_SOURCE_REMOVE;
            },
            job, [](gpointer data) { delete static_cast<Job*>(data); });
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

}  // namespace

// ---- events

struct PageEvents::Target {
    // Kept in a shared cell and not in PageEvents itself, so a job that is still queued when
    // PageEvents is destroyed finds a null view and not a dangling object.
    WebKitWebView* view = nullptr;  // main thread only
};

PageEvents::PageEvents() : target_(std::make_shared<Target>()) {}

PageEvents::~PageEvents() {
    // Queued jobs still own the cell; with the view cleared they run and do nothing.
    target_->view = nullptr;
}

void PageEvents::attach(WebKitWebView* view) {
    // The pointer is borrowed, without a reference. It has to be cleared before the view is
    // destroyed, which the window's destroy handler sees to.
    target_->view = view;
}

void PageEvents::detach() {
    target_->view = nullptr;
}

// The name goes through JSON like the payload, so quotes in it are escaped. Event sync with
// payload {"n":1} gives window.__TK_EMIT__ && window.__TK_EMIT__("sync",{"n":1}); and the test in
// front makes it a no-op in a document where the shell script has not run.
std::string event_script(std::string_view event, const json::Value& payload) {
    return "window.__TK_EMIT__ && window.__TK_EMIT__(" + ascii_json(json::Value(std::string(event))) + ","
        + ascii_json(payload) + ");";
}

void PageEvents::emit(std::string_view event, const json::Value& payload) {
    struct Job {
        std::shared_ptr<Target> target;
        std::string script;
    };
    // The script is built here, on the sender's thread, so the event and payload need not outlive
    // the call. The view is deliberately not looked at yet, since it belongs to the main thread.
    auto* job = new Job{target_, event_script(event, payload)};
    // Idle sources of equal priority run in the order they were added, which is what keeps one
    // thread's events in sequence. Giving some events another priority would break that.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* j = static_cast<Job*>(data);
            // Tested at delivery and not when sending: an event queued before detach and reached
            // after it is dropped here.
            if (j->target->view != nullptr) {
                // The null world name means the page's default script world, the same one the
                // shell script is injected into, so __TK_EMIT__ is visible. There is no callback,
                // so a failing script is not reported back to the sender.
                webkit_web_view_evaluate_javascript(j->target->view, j->script.c_str(),
                                                    static_cast<gssize>(j->script.size()), nullptr, nullptr,
                                                    nullptr, nullptr, nullptr);
            }
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
}

// ---- the window

struct Window::Impl {
    // These three are references, read long after construction: alert takes the product name from
    // the context, so the context too has to outlive the window.
    const AppContext& context;
    Dispatcher& dispatcher;
    PageEvents& events;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;

    Impl(const AppContext& c, Dispatcher& d, PageEvents& e) : context(c), dispatcher(d), events(e) {}

    // Asks the view for its address anew for each message, so the answer follows what is loaded
    // now. A view with no address yet counts as foreign.
    bool from_page() const {
        const char* uri = webkit_web_view_get_uri(view);
        return uri != nullptr && is_page_uri(uri);
    }

    void handle(const json::Value& message, std::shared_ptr<PendingReply> pending);
    void open_dialog(bool directory, std::string title, std::shared_ptr<PendingReply> pending);
    void alert(const std::string& text);
};

namespace {

// What the scheme handler needs; it lives as long as the program, like the handler.
struct ServeData {
    // Copies of the context's strings, since requests keep arriving after the window's constructor
    // has returned.
    std::string policy;
    std::string page;
};

// Answers a request for the app scheme from the embedded files. It finishes the request once on
// either path: with an error, or with a response built from the file's bytes.
void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto* serving = static_cast<const ServeData*>(data);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = raw_path != nullptr ? raw_path : "";
    // The bare origin stands for the start page: with page index.html, both an empty path and /
    // become /index.html. This comes before the lookup because the content type is derived from
    // the same path.
    if (path.empty() || path == "/") path = "/" + serving->page;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // Stays empty for a foreign address as well as for an unknown file, so both end in the same
    // not-found error.
    std::optional<std::string> body;
    if (uri != nullptr && is_page_uri(uri)) body = page_file(path);
    if (!body) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const auto size = static_cast<gint64>(body->size());
    // Copies the bytes, because WebKit may read the stream after this function has returned and
    // body is gone.
    GBytes* bytes = g_bytes_new(body->data(), body->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    const std::string type(content_type(path));
    // This setter gets the bare type while the header below keeps the parameters: text/html;
    // charset=utf-8 is cut to text/html. Without a semicolon, find returns npos and substr keeps
    // the whole string.
    webkit_uri_scheme_response_set_content_type(response, type.substr(0, type.find(';')).c_str());
    // The headers replace the response's own, so they carry the content type too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", serving->policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The response takes ownership of the headers, so they are missing from the releases below.
    // Response, stream and bytes are each kept alive by whoever still uses them.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Returns TRUE on all paths, which tells WebKit that the message is taken care of, even when the
// answer comes later. So each path must either send a reply or hand pending on.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* impl = static_cast<Window::Impl*>(data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    // The sender is checked before its text is parsed. The shell script posts strings, so another
    // type of value did not come through its post function.
    if (!impl->from_page() || !jsc_value_is_string(value)) {
        PendingReply::send(pending, error_reply("Not allowed"));
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    auto message = json::parse(text, json::Duplicates::last_wins);
    // jsc_value_to_string hands over a fresh allocation; freeing it here, ahead of the test,
    // covers the refused and the accepted message alike.
    g_free(text);
    if (!message || !message->is_object()) {
        PendingReply::send(pending, error_reply("Not allowed"));
        return TRUE;
    }
    impl->handle(*message, std::move(pending));
    return TRUE;
}

// A missing key and a value of another type both read as empty text. A message {"op":5} thus has
// an empty op, matches no branch in handle and is refused there.
std::string string_member(const json::Value& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// TRUE means the decision was made here, FALSE leaves it to WebKit. New windows are refused
// whatever their address; navigations are refused when the address is missing or outside the
// page's origin.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri == nullptr || !is_page_uri(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    // Reached by navigations within the page's origin and by the other decision types, such as
    // responses, which keep WebKit's default handling.
    return FALSE;
}

// Denies without looking at the kind of request, so a page feature that needs a permission would
// need a case here first.
gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    // The list belongs to the menu, and removing an item changes it. Walking a copy keeps it->next
    // valid; the copy is shallow, so only its nodes are freed afterwards.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* it = items; it != nullptr; it = it->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
        switch (webkit_context_menu_item_get_stock_action(item)) {
            case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
            case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
            case WEBKIT_CONTEXT_MENU_ACTION_STOP:
            case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
            case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
            case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
                webkit_context_menu_remove(menu, item);
                break;
            default:
                break;
        }
    }
    g_list_free(items);
    // FALSE lets WebKit show the menu with what is left in it; TRUE would suppress it altogether.
    return FALSE;
}

// The reload fetches the page through serve again and injects the shell script anew, so listeners
// start empty and the page has to register them again. A process ended through the API was stopped
// on purpose and is left alone.
void on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    // A crashed page starts afresh rather than leaving an empty window.
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_reload(view);
}

}  // namespace

// Sorts a message by its op and makes sure it is answered: invoke when the command finishes, open
// when the dialog closes, alert at once. A new op needs its own route to PendingReply::send, or
// the page's promise stays pending.
void Window::Impl::handle(const json::Value& message, std::shared_ptr<PendingReply> pending) {
    const std::string op = string_member(message, "op");
    if (op == "invoke") {
        const std::string cmd = string_member(message, "cmd");
        // The arguments are passed on as the JSON text the page produced. The callback keeps its
        // own share of pending, so the command may finish after handle has returned, on whichever
        // thread it likes, since send moves the answer to the main loop.
        dispatcher.invoke_text(cmd, string_member(message, "args"), Reply([pending](Outcome outcome) {
            PendingReply::send(pending, outcome ? ok_reply(std::move(*outcome)) : error_reply(std::move(outcome.error())));
        }));
        return;
    }
    if (op == "open") {
        auto it = message.find("directory");
        // A missing or non-boolean member counts as false and gives the file chooser.
        const bool directory = it != message.end() && it->is_boolean() && it->get<bool>();
        open_dialog(directory, string_member(message, "title"), std::move(pending));
        return;
    }
    if (op == "alert") {
        alert(string_member(message, "text"));
        // Answered as soon as the box is shown, not when it is closed, so unlike a browser's alert
        // this one does not hold up the page's script.
        PendingReply::send(pending, ok_reply(nullptr));
        return;
    }
    PendingReply::send(pending, error_reply("Not allowed"));
}

// Shows the chooser and returns at once; the answer is sent from its response handler. Accepting
// gives the path as a string, cancelling gives {"ok":null}, so a cancelled choice resolves the
// promise and does not reject it.
void Window::Impl::open_dialog(bool directory, std::string title, std::shared_ptr<PendingReply> pending) {
    // A native chooser is a plain object that no parent widget owns. This reference keeps it alive
    // while it is shown, and the response handler releases it.
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(window),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // Signal data is a raw pointer, so the shared pointer is boxed on the heap. The closure's
    // destroy function deletes the box when the connection goes away together with the chooser.
    auto* holder = new std::shared_ptr<PendingReply>(std::move(pending));
    g_signal_connect_data(
        chooser, "response",
        G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
            auto* p = static_cast<std::shared_ptr<PendingReply>*>(data);
            json::Value path = nullptr;
            if (response == GTK_RESPONSE_ACCEPT) {
                // Null when the choice has no local path; path then stays null, as if nothing had
                // been chosen.
                char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                if (name != nullptr) {
                    // A path that is not UTF-8 cannot travel to the page: it counts as no choice.
                    char* utf8 = g_filename_to_utf8(name, -1, nullptr, nullptr, nullptr);
                    if (utf8 != nullptr) path = std::string(utf8);
                    g_free(utf8);
                    g_free(name);
                }
            }
            // Sent before the chooser is released, since that release can free the box p points
            // to.
            PendingReply::send(*p, ok_reply(std::move(path)));
            g_object_unref(dialog);
        }),
        holder, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PendingReply>*>(data); },
        G_CONNECT_DEFAULT);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void Window::Impl::alert(const std::string& text) {
    // The text is passed as an argument to the %s format, so a percent sign in it, as in 100%, is
    // shown literally.
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(window), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), context.product_name.c_str());
    // The box destroys itself on its response; nothing else holds or waits for it.
    g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(box);
}

// Order matters here: the scheme, the message handler and the script are in place before the view
// exists, and the view's signals are connected before the load, so that already the first
// navigation passes through on_decide_policy.
Window::Window(GtkApplication* app, const AppContext& context, Dispatcher& dispatcher, PageEvents& events)
    : impl_(std::make_unique<Impl>(context, dispatcher, events)) {
    Impl& w = *impl_;
    w.window = gtk_application_window_new(app);
    GtkWindow* gw = GTK_WINDOW(w.window);
    gtk_window_set_title(gw, context.window.title.c_str());
    gtk_window_set_resizable(gw, context.window.resizable);
    gtk_window_set_decorated(gw, context.window.decorations);
    gtk_window_set_deletable(gw, context.window.closable);

    const RawIcon& icon = context.window_icon;
    if (!icon.rgba.empty()) {
        GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        // Four bytes a pixel with no padding between rows: an icon 32 wide has a row stride of 32
        // * 4 = 128. The buffer must therefore hold width * height * 4 bytes. The pixbuf keeps its
        // own reference to them.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                      icon.width * 4);
        gtk_window_set_icon(gw, pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(pixels);
    }

    // Set up once and shared by later windows. Registering the scheme as secure makes WebKit treat
    // the page as a secure context, as it would one served over https.
    static WebKitWebContext* web_context = [] {
        WebKitWebContext* c = webkit_web_context_get_default();
        webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(c), "app");
        return c;
    }();
    static bool scheme_registered = false;
    if (!scheme_registered) {
        // Runs for the first window in the program, so the policy and start page that serve uses
        // stay those of the first context, even if a later window is given another.
        webkit_web_context_register_uri_scheme(web_context, "app", serve,
                                               new ServeData{context.policy, context.window.page}, nullptr);
        scheme_registered = true;
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name, nullptr);
    // The handler receives the Impl as its data and reads its view. That is still null here but is
    // set before the page is loaded, and no message can come earlier.
    g_signal_connect(content, "script-message-with-reply-received::threadkeep", G_CALLBACK(on_message), impl_.get());
    // Top frame only, so the script gives an embedded frame no __TK__ object; at document start,
    // so the object exists before the page's first script asks for it.
    WebKitUserScript* script = webkit_user_script_new(shell_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    // Made through g_object_new because the context, the content manager and the default policy
    // can only be given at construction.
    w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                          content, "default-content-security-policy", context.policy.c_str(),
                                          nullptr));
    // The view holds its own reference to the content manager by now.
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(w.view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // This concerns script only: the Edit menu's cut, copy and paste are editing commands run on
    // the view from the native side.
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    // Also keeps WebKit's inspect entry out of the context menu, which is why on_context_menu does
    // not list it.
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

    g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(w.view, "permission-request", G_CALLBACK(on_permission), nullptr);
    g_signal_connect(w.view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_gone), nullptr);

    // The sizes are the page's own: the menu bar comes on top of them, not out of them. The bar
    // is the window's own widget, so that its height is known before the window is shown.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // Stays 0 when the application has no menu bar, and the default size below is then the page's
    // alone.
    int bar_height = 0;
    if (GMenuModel* menu = gtk_application_get_menubar(app); menu != nullptr) {
        // Stops GTK from adding a bar of its own to the window, which would show the menu twice.
        gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(w.window), FALSE);
        GtkWidget* bar = gtk_menu_bar_new_from_model(menu);
        gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
        gtk_widget_show_all(bar);  // hidden items would measure nothing
        // Asks for the natural height; the minimum is not needed.
        gtk_widget_get_preferred_height(bar, nullptr, &bar_height);
    }
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(w.view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(w.window), box);
    // Set on the view and not on the window, so the bar's height is added to the minimum as well.
    gtk_widget_set_size_request(GTK_WIDGET(w.view), context.window.min_width, context.window.min_height);
    // For a page of 800 and a bar of 27 the window asks for 827, which leaves the view its 800.
    gtk_window_set_default_size(gw, context.window.width, context.window.height + bar_height);
    // The menu actions know just the application; active_view gets from its active window to the
    // view by this key.
    g_object_set_data(G_OBJECT(w.window), "tk-view", w.view);
    events.attach(w.view);
    // The user can close the GTK window while the Window object still exists. Detaching on destroy
    // clears the borrowed view pointer before an event can reach a dead view.
    g_signal_connect(w.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         static_cast<PageEvents*>(data)->detach();
                     }),
                     &events);

    // Must be an address that is_page_uri accepts, or on_decide_policy would refuse the very first
    // load, and its scheme must be the one registered above.
    const std::string uri = std::string(page_scheme) + "://" + std::string(page_host) + "/" + context.window.page;
    webkit_web_view_load_uri(w.view, uri.c_str());
    gtk_widget_show_all(w.window);
    gtk_window_present(gw);
}

Window::~Window() {
    // Clears the pointer again if the destroy handler already has, which changes nothing. The GTK
    // window itself is not closed here.
    impl_->events.detach();
}

GtkWindow* Window::gtk_window() const {
    return GTK_WINDOW(impl_->window);
}

WebKitWebView* Window::view() const {
    return impl_->view;
}

// ---- the default menu

namespace {

// Gives null both when no window is active and when the active one carries no tk-view entry, so
// callers have one case to test.
WebKitWebView* active_view(GtkApplication* app) {
    GtkWindow* window = gtk_application_get_active_window(app);
    return window == nullptr ? nullptr : static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(window), "tk-view"));
}

// Serves all the editing actions and tells them apart by name. The names repeat those registered
// in install_menu: one missing from this table would activate and do nothing.
void edit_action(GSimpleAction* action, GVariant*, gpointer app) {
    WebKitWebView* view = active_view(static_cast<GtkApplication*>(app));
    if (view == nullptr) return;
    const char* name = g_action_get_name(G_ACTION(action));
    const std::pair<const char*, const char*> commands[] = {
        {"undo", WEBKIT_EDITING_COMMAND_UNDO}, {"redo", WEBKIT_EDITING_COMMAND_REDO},
        {"cut", WEBKIT_EDITING_COMMAND_CUT},   {"copy", WEBKIT_EDITING_COMMAND_COPY},
        {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
    };
    for (const auto& [action_name, command] : commands) {
        if (g_strcmp0(name, action_name) == 0) webkit_web_view_execute_editing_command(view, command);
    }
}

void window_action(GSimpleAction* action, GVariant*, gpointer app) {
    GtkWindow* window = gtk_application_get_active_window(static_cast<GtkApplication*>(app));
    if (window == nullptr) return;
    const char* name = g_action_get_name(G_ACTION(action));
    if (g_strcmp0(name, "close-window") == 0) {
        // Asks the window to close as its close button would, rather than destroying it outright.
        gtk_window_close(window);
    } else if (g_strcmp0(name, "minimize") == 0) {
        gtk_window_iconify(window);
    } else if (g_strcmp0(name, "maximize") == 0) {
        if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
        else gtk_window_maximize(window);
    } else if (g_strcmp0(name, "fullscreen") == 0) {
        // The GDK window is null until the widget is realized; that counts as not full screen, so
        // the action then turns it on.
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
        const bool full = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        if (full) gtk_window_unfullscreen(window);
        else gtk_window_fullscreen(window);
    }
}

void quit_action(GSimpleAction*, GVariant*, gpointer app) {
    // Closing the windows ends the loop the same way as closing the last one by hand.
    GList* windows = g_list_copy(gtk_application_get_windows(static_cast<GtkApplication*>(app)));
    for (GList* it = windows; it != nullptr; it = it->next) gtk_window_close(GTK_WINDOW(it->data));
    g_list_free(windows);
}

struct AboutData {
    std::string name;
    std::string version;
};

// The user data is the about text here, not the application as in the other actions, so the
// application comes from the process default. Without an active window the dialog has no parent.
void about_action(GSimpleAction*, GVariant*, gpointer data) {
    auto* about = static_cast<AboutData*>(data);
    GtkApplication* app = GTK_APPLICATION(g_application_get_default());
    GtkWindow* parent = app != nullptr ? gtk_application_get_active_window(app) : nullptr;
    // The arguments are name and value pairs, and the list ends at a null in a name's place. The
    // null after logo-icon-name is a value, so comments is still read.
    gtk_show_about_dialog(parent, "program-name", about->name.c_str(), "version", about->version.c_str(),
                          "logo-icon-name", nullptr, "comments",
                          "Your message history, read and exported from copies, never in place.", nullptr);
}

// The caller gets the reference; add takes it over.
GMenuItem* item(const char* label, const char* action, const char* accel = nullptr) {
    GMenuItem* it = g_menu_item_new(label, action);
    if (accel != nullptr) g_menu_item_set_attribute(it, "accel", "s", accel);
    return it;
}

// The menu copies the item's attributes and links, so the item can be released at once.
void add(GMenu* menu, GMenuItem* it) {
    g_menu_append_item(menu, it);
    g_object_unref(it);
}

}  // namespace

void install_menu(GtkApplication* app, const AppContext& context) {
    // Entries without parameter type or state, so the callbacks ignore the variant. On the
    // application's map undo is addressed as app.undo, the form the menu items below use.
    const GActionEntry edit_entries[] = {
        {"undo", edit_action, nullptr, nullptr, nullptr, {}},
        {"redo", edit_action, nullptr, nullptr, nullptr, {}},
        {"cut", edit_action, nullptr, nullptr, nullptr, {}},
        {"copy", edit_action, nullptr, nullptr, nullptr, {}},
        {"paste", edit_action, nullptr, nullptr, nullptr, {}},
        {"select-all", edit_action, nullptr, nullptr, nullptr, {}},
        {"close-window", window_action, nullptr, nullptr, nullptr, {}},
        {"minimize", window_action, nullptr, nullptr, nullptr, {}},
        {"maximize", window_action, nullptr, nullptr, nullptr, {}},
        {"fullscreen", window_action, nullptr, nullptr, nullptr, {}},
        {"quit", quit_action, nullptr, nullptr, nullptr, {}},
    };
    g_action_map_add_action_entries(G_ACTION_MAP(app), edit_entries, G_N_ELEMENTS(edit_entries), app);
    // Static because the action keeps its address and reads it whenever the dialog is opened, long
    // after this function has returned.
    static AboutData about;
    about = {context.product_name, context.version};
    const GActionEntry about_entry[] = {{"about", about_action, nullptr, nullptr, nullptr, {}}};
    g_action_map_add_action_entries(G_ACTION_MAP(app), about_entry, 1, &about);

    // The editing keys stay with the page's own fields; only these are taken by the menu.
    const char* quit_keys[] = {"<Control>q", nullptr};
    const char* close_keys[] = {"<Control>w", nullptr};
    const char* full_keys[] = {"F11", nullptr};
    gtk_application_set_accels_for_action(app, "app.quit", quit_keys);
    gtk_application_set_accels_for_action(app, "app.close-window", close_keys);
    gtk_application_set_accels_for_action(app, "app.fullscreen", full_keys);

    GMenu* bar = g_menu_new();
    GMenu* file = g_menu_new();
    add(file, item("Close Window", "app.close-window", "<Control>w"));
    add(file, item(("Quit " + context.product_name).c_str(), "app.quit", "<Control>q"));
    GMenu* edit = g_menu_new();
    GMenu* history = g_menu_new();
    add(history, item("Undo", "app.undo", "<Control>z"));
    add(history, item("Redo", "app.redo", "<Shift><Control>z"));
    GMenu* clipboard = g_menu_new();
    add(clipboard, item("Cut", "app.cut", "<Control>x"));
    add(clipboard, item("Copy", "app.copy", "<Control>c"));
    add(clipboard, item("Paste", "app.paste", "<Control>v"));
    add(clipboard, item("Select All", "app.select-all", "<Control>a"));
    // Two unlabelled sections, which GTK sets apart with a separator: undo and redo above, the
    // clipboard commands below.
    g_menu_append_section(edit, nullptr, G_MENU_MODEL(history));
    g_menu_append_section(edit, nullptr, G_MENU_MODEL(clipboard));
    GMenu* view = g_menu_new();
    add(view, item("Toggle Full Screen", "app.fullscreen", "F11"));
    GMenu* window = g_menu_new();
    add(window, item("Minimize", "app.minimize"));
    add(window, item("Zoom", "app.maximize"));
    GMenu* help = g_menu_new();
    add(help, item(("About " + context.product_name).c_str(), "app.about"));

    g_menu_append_submenu(bar, "File", G_MENU_MODEL(file));
    g_menu_append_submenu(bar, "Edit", G_MENU_MODEL(edit));
    g_menu_append_submenu(bar, "View", G_MENU_MODEL(view));
    g_menu_append_submenu(bar, "Window", G_MENU_MODEL(window));
    g_menu_append_submenu(bar, "Help", G_MENU_MODEL(help));
    gtk_application_set_menubar(app, G_MENU_MODEL(bar));
    // The application and the parent menus hold references of their own by now. A menu added above
    // belongs in this list too, or its first reference is never given back.
    for (GMenu* m : {file, history, clipboard, edit, view, window, help, bar}) g_object_unref(m);
}

}  // namespace threadkeep::shell
