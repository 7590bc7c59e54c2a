// The window program's updates end to end: the program installed by the install script, its
// context built as main builds it (update host and key as build settings), releases made and
// signed by the release tool and served over HTTPS from 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "../app_fixture.hpp"
#include "../https_server.hpp"
#include "platform/process.hpp"
#include "shell/program.hpp"
#include "temp_dir.hpp"

namespace threadkeep {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the whole text is on disk before the
// next line runs. A file made here has no execute bit, which the test of a version that cannot
// start relies on.
void write_file(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Going through env lets leading NAME=value arguments set the child's environment, as install()
// below does with HOME. If the tool cannot be run at all, the test is marked failed but goes on
// with an empty ToolRun.
tk_core::platform::ToolRun run(std::vector<std::string> args) {
    auto ran = tk_core::platform::run_tool("/usr/bin/env", args);
    EXPECT_TRUE(ran.has_value());
    return ran.value_or(tk_core::platform::ToolRun{});
}

tk_core::platform::ToolRun release_tool(std::vector<std::string> args) {
    args.insert(args.begin(), TK_RELEASE_TOOL);
    return run(std::move(args));
}

// A key pair of the release tool; `key` is the build setting's form.
struct Keys {
    fs::path secret;
    std::string key;

    // The first line that keygen prints is the key; without a newline the whole output is taken.
    // EXPECT is used because ASSERT returns from its function, which does not compile in a
    // constructor.
    Keys(const fs::path& dir, const std::string& name) : secret(dir / (name + ".key")) {
        auto made = release_tool({"keygen", secret.string(), (dir / (name + ".pub")).string()});
        EXPECT_TRUE(made.ok()) << made.err;
        key = made.out.substr(0, made.out.find('\n'));
    }
};

// Serves a folder's files under /updates/ over HTTPS.
struct Server {
    // Must stay declared before files, whose path is built from this server's folder.
    tk_test::HttpsServer https;
    fs::path files = https.dir() / "served";

    // The handler keeps this, so a Server must stay where it was built. It looks in the folder on
    // each request, so a release made after the start is served without a new route.
    Server() {
        fs::create_directories(files);
        https.routes().Get(R"(/updates/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            const fs::path file = files / req.matches[1].str();
            if (!fs::is_regular_file(file)) {
                res.status = 404;
                return;
            }
            res.set_content(tk_test::read_text(file), "application/octet-stream");
        });
        https.start();
    }
    std::string host() const { return "localhost:" + std::to_string(https.port()); }

    // Makes the release of `program` as `version` with the tool and serves it.
    void release(const Keys& keys, const std::string& version, const fs::path& program) {
        // Leaves no files of an earlier release to mix with the new one. The folder itself goes
        // too, so the tool has to make it again.
        fs::remove_all(files);
        auto packed = release_tool({"pack", "--program", program.string(), "--key", keys.secret.string(), "--out",
                                    files.string(), "--version", version, "--notes", "Faster."});
        ASSERT_TRUE(packed.ok()) << packed.err;
    }
    fs::path archive(const std::string& version) const {
        return files / ("threadkeep-" + version + "-linux-x86_64.tar.gz");
    }
};

// An install of the real program into a scratch root, made by the install script.
struct Installed {
    tk_test::TempDir tmp;
    fs::path root = tmp.path() / "root";
    fs::path data = tmp.path() / "data";
    tk_core::platform::ToolRun output;

    Installed() { output = install(); }
    // HOME and XDG_DATA_HOME point into the scratch folder, so the desktop entry and the icon land
    // under data and not in the account of whoever runs the tests.
    tk_core::platform::ToolRun install() const {
        return run({"HOME=" + tmp.path().string(), "XDG_DATA_HOME=" + data.string(), TK_SOURCE_DIR "/scripts/install",
                    "--build", TK_BUILD_DIR, "--prefix", root.string()});
    }
    // Gives the link's stored text, unresolved, so tests compare it with the relative
    // versions/0.1.0. Throws if current is missing or is no link.
    fs::path current() const { return fs::read_symlink(root / "current"); }
    std::vector<std::string> versions() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root / "versions")) names.push_back(e.path().filename());
        std::ranges::sort(names);
        return names;
    }
};

// What the program started by the restart writes on standard output, and how it ended; the
// restart runs in a child, which it replaces.
std::string started_by_restart(const fs::path& program, const std::vector<std::string>& args = {}) {
    int out[2];
    if (::pipe(out) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        // On success this process becomes the program and nothing below runs. It comes back only
        // on failure, with a sentence that goes down the same pipe before the child ends with
        // status 1.
        const std::string said = shell::start_program(program, args);
        (void)!::write(STDOUT_FILENO, said.data(), said.size());
        ::_exit(1);
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    // read gives 0 only once every write end is closed, so the parent had to close its own first.
    // Reading to the end before waiting also keeps a child with much output from blocking on a
    // full pipe.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A program that prints 0.2.0 and ends well gives 0.2.0, a newline and then exit 0, so one
    // comparison covers output and status.
    return text + (WIFEXITED(status) ? " exit " + std::to_string(WEXITSTATUS(status)) : " killed");
}

// A program context over an install, with a fake desktop, recorded events and a quit that only
// counts. program is declared last because it is given events and a callback into quits: it is
// built after them and destroyed before them.
struct Running {
    testing::RecordingEvents events;
    int quits = 0;
    shell::Program program;

    Running(shell::UpdateBuild build, const Installed& at, const fs::path& ca)
        : program(*shell::build_context(build), desktop(at), events,
                  {at.root / "current" / "threadkeep", ca, [this] { ++quits; }}) {}

    static std::unique_ptr<Desktop> desktop(const Installed& at) {
        auto d = std::make_unique<testing::FakeDesktop>();
        d->root = at.tmp.path() / "app-data";
        return d;
    }
    std::string call(std::string_view name, json::Value args = json::Value::object()) {
        testing::Answer a;
        program.dispatcher().invoke(name, std::move(args), a.reply());
        return a.get();
    }
};

TEST(InstallScript, InstallsAVersionFolderTheLinkAndTheDesktopEntry) {
    Installed at;
    ASSERT_TRUE(at.output.ok()) << at.output.out << at.output.err;
    EXPECT_EQ(at.versions(), std::vector<std::string>{"0.1.0"});
    EXPECT_EQ(at.current(), fs::path("versions/0.1.0"));
    const auto program = fs::status(at.root / "current/threadkeep");
    EXPECT_TRUE(fs::is_regular_file(program));
    EXPECT_NE(program.permissions() & fs::perms::owner_exec, fs::perms::none);
    const std::string entry = tk_test::read_text(at.data / "applications/com.larkspire.threadkeep.desktop");
    // The newlines on both sides make this a whole line of the entry. The path leads through
    // current, so the entry still holds after an update moves the link.
    EXPECT_NE(entry.find("\nExec=" + fs::canonical(at.root).string() + "/current/threadkeep\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=com.larkspire.threadkeep\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(at.data / "icons/hicolor/256x256/apps/com.larkspire.threadkeep.png"));

    // The same version again, or an older one, changes nothing.
    const auto link_time = fs::symlink_status(at.root / "current");
    const auto before = fs::last_write_time(at.root / "versions/0.1.0/threadkeep");
    // Taken away so that a second install that wrote anything here would show: the entry would be
    // back.
    fs::remove(at.data / "applications/com.larkspire.threadkeep.desktop");
    auto again = at.install();
    EXPECT_TRUE(again.ok()) << again.err;
    EXPECT_NE(again.out.find("nothing changed"), std::string::npos) << again.out;
    // The older version goes straight through the tool. Installing the same version again succeeds
    // with a message, while an older one ends with status 3.
    auto older = release_tool({"install", "--program", TK_BUILD_DIR "/threadkeep", "--prefix", at.root.string(),
                               "--version", "0.0.9"});
    EXPECT_EQ(older.status, 3) << older.err;
    EXPECT_EQ(at.versions(), std::vector<std::string>{"0.1.0"});
    EXPECT_EQ(at.current(), fs::path("versions/0.1.0"));
    EXPECT_EQ(fs::last_write_time(at.root / "versions/0.1.0/threadkeep"), before);
    EXPECT_FALSE(fs::exists(at.data / "applications/com.larkspire.threadkeep.desktop"));
}

TEST(ProgramUpdates, ABuildWithoutUpdateSettingsAnswersAsBefore) {
    Installed at;
    ASSERT_TRUE(at.output.ok()) << at.output.err;
    Running app({}, at, {});
    EXPECT_EQ(app.program.updater(), nullptr);
    EXPECT_EQ(app.call("update_check"), "error: Updates are not set up in this build.");
    EXPECT_EQ(json::Value::parse(app.call("app_info"))["updates"], false);
}

TEST(ProgramUpdates, InstallsASignedNewerReleaseAndAsksForTheRestart) {
    Server server;
    Keys keys(server.https.dir(), "release");
    Installed at;
    ASSERT_TRUE(at.output.ok()) << at.output.err;
    Running app({server.host(), keys.key}, at, server.https.ca_file());
    EXPECT_EQ(json::Value::parse(app.call("app_info"))["updates"], true);

    const fs::path next = server.https.dir() / "next";
    write_file(next, "#!/bin/sh\necho 0.2.0\n");
    server.release(keys, "0.2.0", next);
    EXPECT_EQ(app.call("update_check"), R"({"version":"0.2.0","current":"0.1.0","notes":"Faster."})");
    EXPECT_EQ(app.call("update_install", {{"version", "0.2.0"}}), "null");

    const std::string size = std::to_string(fs::file_size(server.archive("0.2.0")));
    auto sent = app.events.all();
    ASSERT_FALSE(sent.empty());
    // The last progress event must report the archive's full size as both done and total. The
    // extra parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(sent.back(), (std::pair<std::string, std::string>{"update-progress", "[" + size + "," + size + "]"}));
    EXPECT_EQ(at.versions(), (std::vector<std::string>{"0.1.0", "0.2.0"}));
    EXPECT_EQ(at.current(), fs::path("versions/0.2.0"));
    EXPECT_EQ(tk_test::read_text(at.root / "current/threadkeep"), "#!/bin/sh\necho 0.2.0\n");
    EXPECT_TRUE(app.program.restart_requested());
    EXPECT_EQ(app.quits, 1);
    EXPECT_EQ(app.program.restart_program(), fs::canonical(at.root) / "current/threadkeep");
    // next was written without an execute bit, so this run also shows that the installed copy got
    // one.
    EXPECT_EQ(started_by_restart(*app.program.restart_program()), "0.2.0\n exit 0");
}

// The version that the program started by the restart reports through app_info.
std::string version_started_by_restart(const fs::path& program) {
    const std::string said = started_by_restart(program, {"--app-info"});
    constexpr std::string_view ended = "\n exit 0";
    // Anything but a normal end, or output that is no JSON object with a version, is returned
    // whole, so a failed comparison shows what the program said.
    if (!said.ends_with(ended)) return said;
    const auto info = json::Value::parse(said.substr(0, said.size() - ended.size()), nullptr, false);
    return info.is_object() && info["version"].is_string() ? info["version"].get<std::string>() : said;
}

// The whole way of an update as a user meets it: version N installed by the install script, N+1
// (the real program, released as N+1) signed with a key made here and served over HTTPS, installed
// through the program, and the restart's start of the installed program, which is N+1.
TEST(ProgramUpdates, TheRestartStartsTheInstalledNewVersion) {
    Server server;
    Keys keys(server.https.dir(), "release");
    Installed at;
    ASSERT_TRUE(at.output.ok()) << at.output.err;
    EXPECT_EQ(version_started_by_restart(at.root / "current/threadkeep"), "0.1.0");
    Running app({server.host(), keys.key}, at, server.https.ca_file());

    server.release(keys, "0.2.0", TK_BUILD_DIR "/threadkeep");
    // Asked for without an update_check first: the install looks up the offer by itself.
    EXPECT_EQ(app.call("update_install", {{"version", "0.2.0"}}), "null");
    ASSERT_TRUE(app.program.restart_requested());
    EXPECT_EQ(at.current(), fs::path("versions/0.2.0"));
    EXPECT_EQ(version_started_by_restart(*app.program.restart_program()), "0.2.0");
}

TEST(ProgramUpdates, ANewVersionThatCannotStartIsNamedWithItsFolder) {
    tk_test::TempDir tmp;
    const fs::path dir = tmp.path() / "versions" / "0.2.0";
    fs::create_directories(dir);
    write_file(dir / "threadkeep", "#!/bin/sh\necho 0.2.0\n");  // not executable
    fs::create_directory_symlink("versions/0.2.0", tmp.path() / "current");
    // The start goes through current, but the sentence must name the real folder, versions/0.2.0.
    // It ends without a newline, so exit 1 follows on the same line.
    EXPECT_EQ(started_by_restart(tmp.path() / "current" / "threadkeep"),
              "The new version of Threadkeep is installed in " + fs::canonical(dir).string() +
                  ", but it could not be started (Permission denied). Start it from there. exit 1");
}

TEST(ProgramUpdates, NothingIsInstalledFromAFaultyOffer) {
    Server server;
    Keys keys(server.https.dir(), "release");
    Keys stranger(server.https.dir(), "stranger");
    const fs::path next = server.https.dir() / "next";
    write_file(next, "#!/bin/sh\n");
    // Each row puts one faulty offer on the server. The tampered archive gets one more byte after
    // signing; the downgrade is signed with the right key, so only its version can rule it out;
    // the last has a version with a slash, which is no single folder name.
    struct Case {
        std::string name;
        std::function<void()> serve;
        std::string reply;
    } cases[] = {
        {"tampered archive",
         [&] {
             server.release(keys, "0.2.0", next);
             std::ofstream(server.archive("0.2.0"), std::ios::app) << "x";
         },
         "error: The update's signature does not match. Nothing was installed."},
        {"another key", [&] { server.release(stranger, "0.2.0", next); },
         "error: The update's signature does not match. Nothing was installed."},
        {"a downgrade", [&] { server.release(keys, "0.0.9", next); }, "error: No update is available any more."},
        {"a version leaving its folder",
         [&] {
             server.release(keys, "0.2.0", next);
             write_file(server.files / "latest.json",
                        R"({"version":"1.2.3-../x","archive":"threadkeep-0.2.0-linux-x86_64.tar.gz"})");
         },
         "error: The update manifest could not be read."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new install for each row, so that what one row leaves behind cannot affect the next.
        // The server is shared, as release() clears its folder first.
        Installed at;
        ASSERT_TRUE(at.output.ok()) << at.output.err;
        Running app({server.host(), keys.key}, at, server.https.ca_file());
        c.serve();
        EXPECT_EQ(app.call("update_install", {{"version", "0.2.0"}}), c.reply);
        EXPECT_EQ(at.versions(), std::vector<std::string>{"0.1.0"});
        EXPECT_EQ(at.current(), fs::path("versions/0.1.0"));
        EXPECT_FALSE(app.program.restart_requested());
        EXPECT_EQ(app.quits, 0);
    }
}

}  // namespace
}  // namespace threadkeep
