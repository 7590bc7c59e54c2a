/*
 * Drives the development bridge over real HTTP and checks the login cookie, command replies, the
 * event list and what is refused. A small command table goes through a real dispatcher; a server
 * object runs the bridge in its own thread, waits for it to answer, and stops it at scope end. A
 * test trades the token for a cookie, then sends that cookie with its later requests. The last
 * test instead spawns the built program and talks to it through its standard output, HTTP and a
 * signal.
 */
#include "devserver/bridge.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "../app_fixture.hpp"
#include "page_policy.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace threadkeep {
namespace {

namespace fs = std::filesystem;
using testing::FakeDesktop;

Outcome echo(Call& c) {
    auto text = c.arg("text", json::read_string);
    if (!text) return std::unexpected(text.error());
    return *text;
}

Outcome fail(Call&) { return std::unexpected(std::string("That backup is gone")); }

// Reads no arguments, as reset_app does.
std::atomic<int> ERASED{0};
// Counts its runs so that a test can prove a refused request never reached a command. The counter
// belongs to the whole process, so a further test that calls erase would shift the exact counts
// checked below.
Outcome erase(Call&) {
    ++ERASED;
    return nullptr;
}

// Both reports are made before the command returns, so a caller that has the reply can already
// list them. On a fresh server they get ids 1 and 2.
Outcome emit(Call& c) {
    auto report = events::export_progress(c.events());
    report("Reading messages", 0.01f);
    report("Done", 1.0f);
    return nullptr;
}

constexpr Command table[] = {
    {"echo", CommandKind::quick, echo},
    {"fail", CommandKind::quick, fail},
    {"emit", CommandKind::async, emit},
    {"erase", CommandKind::quick, erase},
};

const std::string token = "0123456789abcdef";

// Members are built from top to bottom and destroyed in reverse, so everything an initializer
// names must stand above it. The destructor body runs before any of them goes, and that is where
// the thread must end.
struct Server {
    tk_test::TempDir ui;
    FakeDesktop desktop;
    devserver::EventLog events;
    AppState state;
    Context ctx{state, events, desktop};
    WorkerPool pool;
    SerialExecutor main;
    Dispatcher dispatcher{table, ctx, pool};
    std::unique_ptr<devserver::Bridge> bridge;
    int port = 0;
    std::thread thread;

    Server() {
        ui.write("index.html", "<!doctype html><title>page</title>");
        ui.write("api.js", "var api = {};");
        ui.write(".hidden", "secret");
        bridge = std::make_unique<devserver::Bridge>(dispatcher, main, events,
                                                     devserver::BridgeOptions{ui.path(), 0, token});
        // Port 0 asks the system for a free one, so bind() comes first and reports the real
        // number. run() then blocks, which is why it gets its own thread.
        auto p = bridge->bind();
        EXPECT_TRUE(p.has_value());
        port = *p;
        thread = std::thread([this] { bridge->run(); });
        // Up to 200 tries with 10 ms between them, about 2 seconds of sleeping. A probe counts as
        // true once an HTTP response arrives, whatever its status, so it needs no cookie.
        for (int i = 0; i < 200; ++i) {
            httplib::Client probe("127.0.0.1", port);
            if (probe.Get("/")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Server() {
        // stop() must come before join(), since the thread sits in run() until then. Without the
        // join, destroying a joinable std::thread would end the whole process.
        bridge->stop();
        thread.join();
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

    httplib::Client client() { return httplib::Client("127.0.0.1", port); }

    // The session cookie that the printed address gives.
    std::string login() {
        auto cli = client();
        auto res = cli.Get("/?token=" + token);
        EXPECT_TRUE(res);
        EXPECT_EQ(res->status, 303);
        std::string set = res->get_header_value("Set-Cookie");
        // Keeps only the name and value: "tk_dev=abc; HttpOnly" becomes "tk_dev=abc", the form a
        // Cookie header takes.
        return set.substr(0, set.find(';'));
    }

    httplib::Result invoke(const std::string& cookie, const std::string& name, const std::string& body,
                           httplib::Headers extra = {}) {
        auto cli = client();
        extra.emplace("Cookie", cookie);
        return cli.Post("/invoke/" + name, extra, body, "application/json");
    }
};

TEST(Bridge, PrintedAddressSetsAStrictCookie) {
    Server s;
    EXPECT_EQ(s.bridge->url(), s.origin() + "/?token=" + token);
    auto cli = s.client();
    auto wrong = cli.Get("/?token=0123456789abcdeX");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 403);
    EXPECT_FALSE(wrong->has_header("Set-Cookie"));

    auto res = cli.Get("/?token=" + token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/");
    std::string set = res->get_header_value("Set-Cookie");
    EXPECT_TRUE(set.starts_with("tk_dev="));
    EXPECT_NE(set.find("; HttpOnly"), std::string::npos);
    EXPECT_NE(set.find("; SameSite=Strict"), std::string::npos);

    std::string cookie = set.substr(0, set.find(';'));
    auto page = cli.Get("/", {{"Cookie", cookie}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, "<!doctype html><title>page</title>");
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page->get_header_value("Content-Security-Policy"), page_policy());
    auto script = cli.Get("/api.js", {{"Cookie", cookie}});
    ASSERT_TRUE(script);
    EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
}

TEST(Bridge, CommandsRoundTripWithResultsAndErrors) {
    Server s;
    std::string cookie = s.login();
    struct Case {
        std::string name, body;
        int status;
        std::string reply;
    };
    // The extra key in the first row is ignored. Missing arguments, failures and unknown names
    // share status 400 and the same error object. emit runs on the worker pool, yet its reply
    // still comes back in the same HTTP response.
    const Case cases[] = {
        {"echo", R"({"text":"hi","chat_ids":[1]})", 200, R"("hi")"},
        {"echo", "{}", 400, R"({"error":"invalid args `text` for command `echo`: command echo missing required key text"})"},
        {"fail", "{}", 400, R"({"error":"That backup is gone"})"},
        {"peoples", "{}", 400, R"({"error":"Command peoples not found"})"},
        {"emit", "{}", 200, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.body);
        auto res = s.invoke(cookie, c.name, c.body, {{"Origin", s.origin()}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->body, c.reply);
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    }
}

TEST(Bridge, BodiesThatAreNotAJsonObjectRunNothing) {
    Server s;
    std::string cookie = s.login();
    const std::string bodies[] = {"xx", "[]", "1", R"("s")", "null", "true", R"({"a":1)", "", " ", R"([{}])"};
    // erase reads no arguments, so no check inside the command could stop it; the refusal has to
    // come before the command starts. echo shows that this message wins over the one about a
    // missing key.
    for (const auto& command : {"erase", "echo"}) {
        for (const auto& body : bodies) {
            SCOPED_TRACE(std::string(command) + " <" + body + ">");
            auto res = s.invoke(cookie, command, body);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 400);
            EXPECT_EQ(res->body, std::string(R"({"error":"invalid args `args` for command `)") + command +
                                     "`: the arguments must be a JSON object\"}");
        }
    }
    EXPECT_EQ(ERASED.load(), 0);
    auto res = s.invoke(cookie, "erase", "{}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(ERASED.load(), 1);
}

TEST(Bridge, EventsAreListedAfterTheGivenId) {
    Server s;
    std::string cookie = s.login();
    auto res = s.invoke(cookie, "emit", "{}");
    ASSERT_TRUE(res);
    auto cli = s.client();
    auto all = cli.Get("/events?since=0", {{"Cookie", cookie}});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->body,
              R"([{"id":1,"name":"export-progress","payload":["Reading messages",0.01]},)"
              R"({"id":2,"name":"export-progress","payload":["Done",1.0]}])");
    // The id is exclusive: since=1 leaves out event 1, so a page can pass the last id it has seen.
    auto later = cli.Get("/events?since=1", {{"Cookie", cookie}});
    ASSERT_TRUE(later);
    EXPECT_EQ(later->body, R"([{"id":2,"name":"export-progress","payload":["Done",1.0]}])");
}

TEST(Bridge, RefusesRequestsFromElsewhere) {
    Server s;
    std::string cookie = s.login();
    const std::string host = "127.0.0.1:" + std::to_string(s.port);
    struct Case {
        std::string what;
        httplib::Headers headers;
        std::string content_type;
        int status;
    };
    // Each refused row spoils one part of an otherwise good request: a wrong sender gives 403, a
    // body type other than JSON gives 415. The last row shows what is still allowed: the name
    // localhost with the server's own port, and a charset after the JSON type.
    const Case cases[] = {
        {"no cookie", {}, "application/json", 403},
        {"wrong cookie", {{"Cookie", "tk_dev=abc"}}, "application/json", 403},
        {"foreign origin", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}, "application/json", 403},
        {"origin on another port", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}}, "application/json", 403},
        {"null origin", {{"Cookie", cookie}, {"Origin", "null"}}, "application/json", 403},
        {"foreign host", {{"Cookie", cookie}, {"Host", "evil.example:" + std::to_string(s.port)}}, "application/json", 403},
        {"cross-site fetch", {{"Cookie", cookie}, {"Sec-Fetch-Site", "cross-site"}}, "application/json", 403},
        {"form post", {{"Cookie", cookie}}, "application/x-www-form-urlencoded", 415},
        {"text post", {{"Cookie", cookie}}, "text/plain", 415},
        {"json with charset", {{"Cookie", cookie}, {"Origin", "http://localhost:" + std::to_string(s.port)}},
         "application/json; charset=utf-8", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto cli = s.client();
        auto res = cli.Post("/invoke/echo", c.headers, R"({"text":"x"})", c.content_type);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    }
    auto cli = s.client();
    auto events = cli.Get("/events?since=0");
    ASSERT_TRUE(events);
    EXPECT_EQ(events->status, 403);
    auto page = cli.Get("/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 403);
}

TEST(Bridge, ServesOnlyPlainFilesInsideThePageFolder) {
    Server s;
    std::string cookie = s.login();
    tk_test::TempDir outside;
    const fs::path secret = outside.write("secret.txt", "secret");
    fs::create_symlink(secret, s.ui.path() / "link.txt");
    fs::create_directory_symlink(outside.path(), s.ui.path() / "dir");
    // "%2e%2e" is the escaped form of "..". Refused paths get the same 404 as the missing file, so
    // the status does not tell whether something exists there.
    for (const std::string path : {"/.hidden", "/link.txt", "/dir/secret.txt", "/../secret.txt", "/%2e%2e/secret.txt",
                                   "/missing.js", "//etc/passwd"}) {
        SCOPED_TRACE(path);
        auto cli = s.client();
        auto res = cli.Get(path, {{"Cookie", cookie}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
        EXPECT_EQ(res->body.find("secret"), std::string::npos);
    }
}

// The program itself: prints its address, serves app_info, stops on SIGTERM.
TEST(DevServerProgram, PrintsItsAddressAndAnswersCommands) {
    tk_test::TempDir tmp;
    tmp.write("ui/index.html", "page");
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        if (!std::string_view(*e).starts_with("XDG_DATA_HOME=")) env_text.emplace_back(*e);
    }
    env_text.push_back("XDG_DATA_HOME=" + tmp.path().native());
    std::vector<char*> envp;
    // These pointers reach into the strings of env_text, so that vector must not change from here
    // until the spawn. The list has to end with a null pointer.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string ui = (tmp.path() / "ui").native();
    const char* argv[] = {TK_DEVSERVER, "--ui", ui.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, TK_DEVSERVER, &actions, nullptr, const_cast<char**>(argv), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    // Reads one byte at a time up to the newline. The parent has closed its own write end by now,
    // so a child that dies without printing gives end of file here, not an endless wait.
    std::string line;
    char ch = 0;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    ::close(out[0]);
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    auto slash = line.find('/', prefix.size());
    int port = std::stoi(line.substr(prefix.size(), slash - prefix.size()));
    std::string path = line.substr(slash);
    EXPECT_TRUE(path.starts_with("/?token=")) << path;
    // "/?token=" is 8 characters, which leaves 64 for the token the program made.
    EXPECT_EQ(path.size(), 8u + 64u);

    httplib::Client cli("127.0.0.1", port);
    auto login = cli.Get(path);
    ASSERT_TRUE(login);
    std::string set = login->get_header_value("Set-Cookie");
    std::string cookie = set.substr(0, set.find(';'));
    auto res = cli.Post("/invoke/app_info", {{"Cookie", cookie}}, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto info = json::Value::parse(res->body);
    EXPECT_EQ(info["version"], "0.1.0");
    EXPECT_EQ(info["backups_dir"], (tmp.path() / "com.larkspire.threadkeep" / "Backups").native());

    ::kill(pid, SIGTERM);
    int status = 0;
    // A process killed by SIGTERM's default action does not count as exited, so both checks pass
    // only if the program handles the signal and ends with 0.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace threadkeep
