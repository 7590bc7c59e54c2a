#include "devserver/bridge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <future>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "page_policy.hpp"

namespace threadkeep::devserver {

namespace fs = std::filesystem;

// ---- events ----

void EventLog::emit(std::string_view event, const json::Value& payload) {
    std::lock_guard lock(mutex_);
    // Ids only rise, and the oldest entries go first. With room for 3, after ids 1 to 5 the log
    // holds 3, 4 and 5; a reader that falls further behind misses the dropped ones.
    entries_.push_back({++last_id_, std::string(event), payload});
    while (entries_.size() > keep_) entries_.pop_front();
}

json::Value EventLog::since(std::uint64_t since) const {
    json::Value out = json::Value::array();
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
        // Strictly newer, so a reader passes the last id it has seen: with 3, 4 and 5 logged, 4
        // returns only 5. The lock is held while the payloads are copied.
        if (e.id <= since) continue;
        json::Value record = json::Value::object();
        record["id"] = e.id;
        record["name"] = e.name;
        record["payload"] = e.payload;
        out.push_back(std::move(record));
    }
    return out;
}

// ---- helpers ----

namespace {

constexpr std::string_view cookie_name = "tk_dev";
// 64 MiB, or 67,108,864 bytes.
constexpr std::uint64_t max_file_bytes = 64ull << 20;

// Two digits for each byte, so 32 bytes give 64 characters. It throws when the generator fails,
// and building a Bridge then fails too, instead of going on with a predictable value.
std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) throw std::runtime_error("no random bytes");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : buf) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

// The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
// sides. Its running time does not depend on where the contents differ.
bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The result is a view into the argument and lives no longer than it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast matters: `std::tolower` is undefined for negative values, which a plain char above
    // 127 can have.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The value of one cookie in the request's Cookie headers.
std::optional<std::string> cookie(const httplib::Request& req, std::string_view name) {
    auto n = req.get_header_value_count("Cookie");
    for (size_t i = 0; i < n; ++i) {
        // A copy that the views below point into, so a match is returned as a new string.
        const std::string header = req.get_header_value("Cookie", i);
        std::string_view all = header;
        while (!all.empty()) {
            auto semi = all.find(';');
            std::string_view part = trim(all.substr(0, semi));
            all = semi == std::string_view::npos ? std::string_view() : all.substr(semi + 1);
            // Split at the first equals sign, so a value may contain more of them. `a=1;
            // tk_dev=xyz` is cut into `a=1` and `tk_dev=xyz`, and the second yields `xyz`.
            auto eq = part.find('=');
            if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
        }
    }
    return std::nullopt;
}

// With `no-store` a reload fetches the files afresh, so edits to the page show at once. `nosniff`
// makes the browser rely on the declared type, so the type table below has to know the extensions
// the page uses.
void common_headers(httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
}

void plain(httplib::Response& res, int status, std::string_view text) {
    res.status = status;
    common_headers(res);
    res.set_content(std::string(text), "text/plain; charset=utf-8");
}

void json_reply(httplib::Response& res, int status, const json::Value& v) {
    res.status = status;
    common_headers(res);
    res.set_content(json::dump(v), "application/json");
}

std::string_view content_type(const fs::path& p) {
    static const std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
        {".woff2", "font/woff2"},              {".png", "image/png"},
        {".svg", "image/svg+xml"},             {".txt", "text/plain; charset=utf-8"},
        {".jpg", "image/jpeg"},                {".ico", "image/x-icon"},
    };
    std::string ext = lower(p.extension().native());
    for (const auto& [e, t] : types) {
        if (ext == e) return t;
    }
    return "application/octet-stream";
}

// A file of the page's folder named by a request path: plain segments only, no link at its
// end, nothing outside the folder, a regular file under the size cap.
std::optional<std::string> read_ui_file(const fs::path& root, std::string_view request_path, fs::path& found) {
    if (request_path.empty() || request_path.front() != '/') return std::nullopt;
    request_path.remove_prefix(1);
    fs::path rel;
    if (request_path.empty()) rel = "index.html";
    while (!request_path.empty()) {
        auto slash = request_path.find('/');
        std::string_view seg = request_path.substr(0, slash);
        request_path = slash == std::string_view::npos ? std::string_view() : request_path.substr(slash + 1);
        // An empty segment comes from a doubled slash. The leading dot rules out `.` and `..`
        // along with hidden files. `/js/app.js` passes as `js` and `app.js`; `/js/../x` is
        // refused.
        if (seg.empty() || seg.front() == '.' || seg.find('\\') != std::string_view::npos ||
            seg.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        rel /= std::string(seg);
    }
    std::error_code ec;
    fs::path base = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    fs::path full = base / rel;
    fs::path real = fs::weakly_canonical(full, ec);
    if (ec) return std::nullopt;
    // Both paths have their links resolved and are compared part by part, not as text: for the
    // base `/srv/ui`, the path `/srv/ui-old/a` differs at the second name although the text begins
    // alike.
    auto [end, _] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
    if (end != base.end()) return std::nullopt;

    // The unresolved path is passed on because in `real` a link at the end has already been
    // replaced by its target, and could no longer be noticed.
    auto data = tk_core::files::read_file(full, max_file_bytes);
    if (!data) return std::nullopt;
    found = full;
    return std::move(*data);
}

}  // namespace

// ---- the server ----

struct Bridge::Impl {
    Dispatcher& dispatcher;
    SerialExecutor& main;
    const EventLog& events;
    BridgeOptions options;
    // Made anew for each bridge, so a cookie from an earlier run is refused and the address with
    // the token must be opened again.
    std::string session = random_hex(32);
    // Stays 0 until `bind` stores the real port; `own_host` compares against it.
    int port = 0;
    httplib::Server server;

    Impl(Dispatcher& d, SerialExecutor& m, const EventLog& e, BridgeOptions o)
        : dispatcher(d), main(m), events(e), options(std::move(o)) {
        // A token given by the caller is kept, so the address can stay the same between runs.
        if (options.token.empty()) options.token = random_hex(32);
    }

    bool own_host(std::string_view host) const {
        const std::string p = std::to_string(port);
        return host == "127.0.0.1:" + p || host == "localhost:" + p;
    }

    // The checks every request passes before it is routed; true when it was refused.
    bool refuse(const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value_count("Host") != 1 || !own_host(req.get_header_value("Host"))) {
            plain(res, 403, "Forbidden");
            return true;
        }
        if (req.has_header("Origin")) {
            std::string origin = req.get_header_value("Origin");
            if (req.get_header_value_count("Origin") != 1 || !origin.starts_with("http://") ||
                !own_host(std::string_view(origin).substr(7))) {
                plain(res, 403, "Forbidden");
                return true;
            }
        }
        if (req.has_header("Sec-Fetch-Site")) {
            std::string site = req.get_header_value("Sec-Fetch-Site");
            // `none` is what browsers send when the user typed the address or opened a bookmark.
            if (site != "same-origin" && site != "none") {
                plain(res, 403, "Forbidden");
                return true;
            }
        }
        // Must come before the cookie check, since the first visit has no cookie yet. The 303
        // sends the browser on to `/`, which takes the token out of the address shown.
        if (req.method == "GET" && req.path == "/" && req.has_param("token")) {
            if (!same_secret(req.get_param_value("token"), options.token)) {
                plain(res, 403, "Forbidden");
                return true;
            }
            res.status = 303;
            common_headers(res);
            res.set_header("Set-Cookie", std::string(cookie_name) + "=" + session +
                                             "; Path=/; HttpOnly; SameSite=Strict");
            res.set_header("Location", "/");
            return true;
        }
        auto c = cookie(req, cookie_name);
        if (!c || !same_secret(*c, session)) {
            plain(res, 403, "Forbidden: open the address that the development server printed.");
            return true;
        }
        return false;
    }

    void invoke(const httplib::Request& req, httplib::Response& res) {
        const std::string content_type = req.get_header_value("Content-Type");
        std::string type = lower(trim(std::string_view(content_type).substr(0, content_type.find(';'))));
        // A plain HTML form cannot send this type, and a script of another origin must ask first
        // with a preflight request. Parameters are cut off, so `application/json; charset=utf-8`
        // passes.
        if (type != "application/json") {
            plain(res, 415, "Unsupported Media Type");
            return;
        }
        std::string name = req.matches[1];
        std::promise<Outcome> promise;
        auto answer = promise.get_future();
        // The body is captured by reference, which holds only because this thread waits for the
        // answer below and so keeps the request alive. Returning earlier would leave the command
        // with a dangling reference.
        main.post([this, name, &body = req.body, promise = std::move(promise)]() mutable {
            Reply reply([promise = std::move(promise)](Outcome o) mutable { promise.set_value(std::move(o)); });
            dispatcher.invoke_text(name, body, std::move(reply));
        });
        // Occupies one server thread until the command replies, from whichever thread that
        // happens.
        Outcome out = answer.get();
        if (out) {
            json_reply(res, 200, *out);
        } else {
            json_reply(res, 400, json::Value::object({{"error", out.error()}}));
        }
    }

    void event_list(const httplib::Request& req, httplib::Response& res) {
        std::uint64_t since = 0;
        if (req.has_param("since")) {
            std::string s = req.get_param_value("since");
            // Text that is not a number, or one too large, leaves `since` at 0 and returns the
            // whole log; `12x` counts as 12.
            std::from_chars(s.data(), s.data() + s.size(), since);
        }
        json_reply(res, 200, events.since(since));
    }

    void file(const httplib::Request& req, httplib::Response& res) {
        fs::path found;
        auto data = read_ui_file(options.ui_dir, req.path, found);
        if (!data) {
            plain(res, 404, "Not Found");
            return;
        }
        res.status = 200;
        common_headers(res);
        const std::string type(content_type(found));
        // The page runs under the same policy as in the window.
        if (type.starts_with("text/html")) res.set_header("Content-Security-Policy", std::string(page_policy()));
        res.set_content(std::move(*data), type);
    }

    void routes() {
        // Each running command blocks a thread in `invoke`, so the pool needs room for several of
        // them besides the event requests and files.
        server.new_task_queue = [] { return new httplib::ThreadPool(32); };
        // 256 MiB for a request body.
        server.set_payload_max_length(256ull << 20);
        // `Handled` ends the request with the answer that `refuse` has already written;
        // `Unhandled` lets routing go on.
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            return refuse(req, res) ? httplib::Server::HandlerResponse::Handled
                                    : httplib::Server::HandlerResponse::Unhandled;
        });
        server.Post(R"(/invoke/(.*))", [this](const httplib::Request& req, httplib::Response& res) { invoke(req, res); });
        server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) { event_list(req, res); });
        // Matches any path, so it has to be registered last: handlers are tried in order, and
        // earlier it would take /events as a file name.
        server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { file(req, res); });
    }
};

// The dispatcher, executor and event log are kept as references and must outlive the bridge. The
// handlers capture the Impl, whose address on the heap does not change.
Bridge::Bridge(Dispatcher& dispatcher, SerialExecutor& main, const EventLog& events, BridgeOptions options)
    : impl_(std::make_unique<Impl>(dispatcher, main, events, std::move(options))) {
    impl_->routes();
}

Bridge::~Bridge() { stop(); }

std::expected<int, std::string> Bridge::bind() {
    int port = impl_->options.port;
    // Port 0 asks the system for a free one; a fixed port that is taken gives an error and no
    // other is tried.
    if (port == 0) {
        port = impl_->server.bind_to_any_port("127.0.0.1");
        if (port < 0) return std::unexpected(std::string("Could not listen on 127.0.0.1."));
    } else if (!impl_->server.bind_to_port("127.0.0.1", port)) {
        return std::unexpected("Could not listen on 127.0.0.1:" + std::to_string(port) + ".");
    }
    impl_->port = port;
    return port;
}

// Blocks the calling thread until `stop` is called, so `stop` has to come from another one.
void Bridge::run() { impl_->server.listen_after_bind(); }

void Bridge::stop() { impl_->server.stop(); }

// Useful only after `bind`, before which the port in it is 0. It contains the token, so whoever
// has the address can open a session.
std::string Bridge::url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->options.token;
}

}  // namespace threadkeep::devserver
