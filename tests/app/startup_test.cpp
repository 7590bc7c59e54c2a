#include "startup.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <optional>

#include "command_harness.hpp"
#include "platform/platform.hpp"
#include "processes.hpp"
#include "storelock/reset.hpp"
#include "temp_dir.hpp"

namespace threadkeep {
namespace {

namespace fs = std::filesystem;
namespace backup = tk_core::backup;

constexpr std::string_view encrypted_manifest =
    R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>IsEncrypted</key><true/></dict></plist>)";

void pull(const fs::path& backup_dir, bool keep) {
    fs::create_directories(backup_dir);
    backup::PullInfo info;
    info.keep = keep;
    ASSERT_TRUE(backup::write_pull_info(backup_dir, info).has_value());
}

struct Store {
    bool available = true;
    std::map<std::string, bool> saves;  // backup folder name -> whether its save succeeds
    std::vector<fs::path> saved;

    OpenStore opener() {
        return [this]() -> std::optional<SaveKept> {
            if (!available) return std::nullopt;
            return SaveKept([this](const fs::path& dir, const backup::PullInfo& info) {
                EXPECT_TRUE(info.keep);
                saved.push_back(dir);
                return saves[dir.filename().native()];
            });
        };
    }
};

// The sweep after the window shows takes only what was there before it: a pull this process
// started meanwhile, not marked to keep yet, is no leftover.
TEST(SweepBackups, ACopyMadeAfterTheListingIsLeftAlone) {
    tk_test::TempDir app;
    const fs::path b = app / "Backups";
    pull(b / "left-over" / "dev", false);
    const auto copies = leftover_copies(b);
    pull(b / "pulling-now" / "dev", false);

    Store store;
    sweep_copies(copies, store.opener());

    EXPECT_FALSE(fs::exists(b / "left-over"));
    EXPECT_TRUE(fs::exists(b / "pulling-now" / "dev" / "pull.json"));
}

TEST(SweepBackups, AppliesTheRulesInOrderOverEachCopyFolder) {
    tk_test::TempDir app;
    const fs::path b = app / "Backups";
    app.write("Backups/loose-file", "x");
    pull(b / "mixed" / "one", false);
    pull(b / "mixed" / "two", true);
    pull(b / "encrypted-kept" / "dev", true);
    app.write("Backups/encrypted-kept/dev/Manifest.plist", encrypted_manifest);
    app.write("Backups/unmarked/dev/Manifest.db", "");
    pull(b / "kept" / "dev", true);
    pull(b / "kept" / "dev3", true);
    pull(b / "save-fails" / "dev2", true);
    pull(b / "save-fails" / "dev4", true);
    fs::create_directories(b / "empty");

    Store store;
    store.saves = {{"dev", true}, {"dev2", false}, {"dev3", true}, {"dev4", true}};
    sweep_backups(b, store.opener());

    EXPECT_TRUE(fs::exists(b / "loose-file"));
    EXPECT_FALSE(fs::exists(b / "mixed"));
    EXPECT_FALSE(fs::exists(b / "encrypted-kept"));
    EXPECT_TRUE(fs::exists(b / "unmarked" / "dev" / "Manifest.db"));
    // Every kept backup of a copy is saved before the copy goes.
    EXPECT_FALSE(fs::exists(b / "kept"));
    // A failed save keeps its backup for the next start; the one saved is not saved twice.
    EXPECT_TRUE(fs::exists(b / "save-fails" / "dev2" / "pull.json"));
    EXPECT_FALSE(fs::exists(b / "save-fails" / "dev4"));
    EXPECT_TRUE(fs::exists(b / "empty"));
    std::vector<std::string> saved;
    for (const auto& p : store.saved) saved.push_back(p.parent_path().filename().native() + "/" + p.filename().native());
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(saved, (std::vector<std::string>{"kept/dev", "kept/dev3", "save-fails/dev2", "save-fails/dev4"}));
}

TEST(SweepBackups, KeptCopiesWaitWhileTheStoreIsLocked) {
    tk_test::TempDir app;
    const fs::path b = app / "Backups";
    pull(b / "kept" / "dev", true);
    pull(b / "one-time" / "dev", false);
    Store store;
    store.available = false;
    sweep_backups(b, store.opener());
    EXPECT_TRUE(fs::exists(b / "kept" / "dev" / "pull.json"));
    EXPECT_FALSE(fs::exists(b / "one-time"));
    EXPECT_TRUE(store.saved.empty());
}

TEST(SweepBackups, NoBackupsFolderIsNothingToDo) {
    tk_test::TempDir app;
    Store store;
    sweep_backups(app / "Backups", store.opener());
    EXPECT_FALSE(fs::exists(app / "Backups"));
}

TEST(StartUp, ASecondInstanceIsRefusedAndSweepsNothing) {
    testing::Harness h;
    std::optional<InstanceLock> first;
    {
        auto taken = prepare_start(h.desktop, store_opener(h.desktop));
        ASSERT_TRUE(taken) << taken.error();
        first.emplace(std::move(*taken));
    }
    // The running instance's one-time copy, which a sweep would delete.
    const fs::path copy = h.desktop.root / "Backups" / "one-time";
    pull(copy / "dev", false);
    struct Case {
        const char* who;
        std::function<std::expected<InstanceLock, std::string>()> start;
    };
    AppState state;
    const Case cases[] = {
        {"window", [&] { return prepare_start(h.desktop, store_opener(h.desktop)); }},
        {"development bridge", [&] { return start_up(state, h.desktop); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        auto second = c.start();
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "Threadkeep is already running.");
        EXPECT_TRUE(fs::exists(copy / "dev" / "pull.json"));
    }
    first.reset();
    EXPECT_TRUE(prepare_start(h.desktop, store_opener(h.desktop)));
    EXPECT_FALSE(fs::exists(copy));
}

// The application folder is the user's own. Without a home folder it lies in the temporary
// folder, where another user could have made it (or its lock) first and read what is written
// there: such a folder is refused with a sentence that names it, and so is one that cannot be
// made or locked. Nothing is made inside a refused folder.
TEST(StartUp, TheApplicationFolderIsTheUsersOwn) {
    const std::string advice = ", so Threadkeep will not keep your data there. Remove it or choose another data folder.";
    struct Case {
        const char* what;
        std::function<void(const fs::path& holder)> arrange;
        std::function<std::string(const fs::path& holder)> sentence;
    };
    const fs::path app = "com.larkspire.threadkeep";
    tk_test::TempDir elsewhere;
    const fs::path own = elsewhere.path() / "own";
    const Case cases[] = {
        {"the folder in the temporary folder is a link to a folder of the user's own",
         [&](const fs::path& holder) {
             fs::create_directory(own);
             fs::permissions(own, fs::perms(0700));
             fs::remove(holder);
             fs::create_directory_symlink(own, holder);
         },
         [&](const fs::path& holder) { return holder.string() + " is a link" + advice; }},
        {"the folder in the temporary folder is another user's",
         [](const fs::path& holder) { ASSERT_EQ(::chown(holder.c_str(), 4242, 4242), 0); },
         [&](const fs::path& holder) { return holder.string() + " belongs to another user" + advice; }},
        {"the folder in the temporary folder is open to others' changes",
         [](const fs::path& holder) { fs::permissions(holder, fs::perms(0775)); },
         [&](const fs::path& holder) { return holder.string() + " is open to other users" + advice; }},
        {"the application folder is another user's",
         [&](const fs::path& holder) {
             fs::create_directory(holder / app);
             ASSERT_EQ(::chown((holder / app).c_str(), 4242, 4242), 0);
         },
         [&](const fs::path& holder) { return (holder / app).string() + " belongs to another user" + advice; }},
        {"the application folder cannot be made",
         [&](const fs::path& holder) { std::ofstream(holder / app) << "a file"; },
         [&](const fs::path& holder) {
             return "Threadkeep could not make its folder " + (holder / app).string() + ": Not a directory.";
         }},
        {"its lock cannot be made",
         [&](const fs::path& holder) { fs::create_directories(holder / ".com.larkspire.threadkeep.lock" / "x"); },
         [&](const fs::path& holder) {
             return "Threadkeep could not lock its folder " + (holder / app).string() + " with " +
                    (holder / ".com.larkspire.threadkeep.lock").string() + ": Is a directory.";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tk_test::TempDir tmp;  // directly in the temporary folder, as the fallback is
        c.arrange(tmp.path());
        const bool made_before = fs::is_directory(tmp.path() / app);
        auto taken = InstanceLock::take(tmp.path() / app);
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error(), c.sentence(tmp.path()));
        if (made_before) {
            EXPECT_TRUE(fs::is_empty(tmp.path() / app));
        }
    }
    EXPECT_TRUE(fs::is_empty(own));
    {
        // A data folder of the user's own that others may only read is taken, as a test's or a
        // user's XDG_DATA_HOME made under the usual umask is.
        tk_test::TempDir tmp;
        fs::permissions(tmp.path(), fs::perms(0755));
        auto taken = InstanceLock::take(tmp.path() / app);
        EXPECT_TRUE(taken) << (taken ? "" : taken.error());
    }
    // Without a home folder each user has a folder of his own there, named with his user id.
    const fs::path fallback = tk_core::platform::temp_app_dir();
    EXPECT_EQ(fallback.filename(), app);
    EXPECT_EQ(fallback.parent_path(), tk_core::platform::temp_dir() / ("threadkeep-" + std::to_string(::geteuid())));
}

// The lock is taken where the folder really lies: a second path to it (a link) is the same
// instance.
TEST(StartUp, TwoPathsToOneFolderLockOneFile) {
    tk_test::TempDir tmp;
    const fs::path real = tmp.path() / "data" / "com.larkspire.threadkeep";
    fs::create_directories(real);
    fs::create_directories(tmp.path() / "other");
    fs::create_directory_symlink(real, tmp.path() / "other" / "com.larkspire.threadkeep");
    auto first = InstanceLock::take(real);
    ASSERT_TRUE(first) << first.error();
    auto second = InstanceLock::take(tmp.path() / "other" / "com.larkspire.threadkeep");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Threadkeep is already running.");
}

// A reset moves the application folder aside and the next folder takes its name: the instance
// that reset goes on holding the one-instance lock, so a second start is refused and the data the
// first saves after the reset stays.
TEST(StartUp, AfterAResetASecondInstanceIsStillRefused) {
    testing::Harness h;
    auto first = prepare_start(h.desktop, store_opener(h.desktop));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(h.call("reset_app"), nullptr);
    EXPECT_FALSE(fs::exists(h.desktop.root));
    const json::Value saved = json::Value::parse(R"({"items":[{"id":"e1","name":"after the reset","runs":[]}]})");
    EXPECT_EQ(h.call("saved_exports_save", {{"saved", saved}}), nullptr);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto second = prepare_start(h.desktop, store_opener(h.desktop));
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "Threadkeep is already running.");
    }
    EXPECT_EQ(h.call("saved_exports_load"), saved);
    first = std::unexpected(std::string());
    EXPECT_TRUE(prepare_start(h.desktop, store_opener(h.desktop)));
    EXPECT_EQ(h.call("saved_exports_load"), saved);
}

// An instance killed at each step of its reset: the system drops its lock, and the next start
// takes it, finishes the erase and holds the lock against a third.
TEST(StartUp, AResetKilledAtAnyStepLeavesTheNextStartTheLockAndAFreshFolder) {
    for (const std::string step : {"", "moved aside", "found kept", "Protected.sparsebundle"}) {
        SCOPED_TRACE("killed after: " + (step.empty() ? std::string("nothing") : step));
        testing::Harness h;
        h.tmp.write("com.larkspire.threadkeep/owners.json", "{}");
        // The user's own files, found in the mount point by an unlock: a reset keeps them.
        const fs::path found = h.tmp.write("com.larkspire.threadkeep/Unlocked (found while locked)/mine.txt", "mine");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto held = InstanceLock::take(h.desktop.root);
            if (!held) ::_exit(1);
            tk_core::reset::set_step_hook([&](std::string_view done) {
                if (done == step) ::kill(::getpid(), SIGKILL);
            });
            if (step.empty()) ::kill(::getpid(), SIGKILL);
            (void)tk_core::reset::erase(h.desktop.root);
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the reset was not cut short";

        auto next = prepare_start(h.desktop, store_opener(h.desktop));
        ASSERT_TRUE(next) << next.error();
        std::vector<std::string> beside;
        for (const auto& e : fs::directory_iterator(h.tmp.path()))
            if (e.path().filename().string().find("-erasing-") != std::string::npos)
                beside.push_back(e.path().filename().string());
        EXPECT_TRUE(beside.empty()) << beside.front();
        EXPECT_EQ(fs::exists(h.desktop.root / "owners.json"), step.empty());
        EXPECT_EQ(tk_test::read_text(found), "mine");
        auto third = prepare_start(h.desktop, store_opener(h.desktop));
        ASSERT_FALSE(third);
        EXPECT_EQ(third.error(), "Threadkeep is already running.");
    }
}

// The window shows before what can take seconds: the rest of start-up runs meanwhile, the lock's
// status says what it finishes, and its end is sent, after which the status says nothing more.
TEST(StartUp, TheWindowsStartUpFinishesMeanwhileAndSaysWhat) {
    testing::Harness h;
    const std::string dead = std::to_string(tk_test::dead_pid());
    h.tmp.write(".com.larkspire.threadkeep-erasing-" + dead + "-0/owners.json", "{}");
    pull(h.desktop.root / "Backups" / "kept" / "dev", true);
    auto instance = begin_start(h.desktop);
    ASSERT_TRUE(instance) << instance.error();

    std::vector<json::Value> told, status;
    std::promise<void> ended;
    h.events.hook = [&](std::string_view name, const json::Value& line) {
        if (name != "start-progress") return;
        told.push_back(line);
        status.push_back(h.call("lock_status"));
        if (line.is_null()) ended.set_value();
    };
    finish_start_meanwhile(h.state, h.desktop, h.events);
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    h.events.hook = nullptr;

    const json::Value lines[] = {"Finishing the reset that was cut short: deleting what it left.",
                                 "Saving the iPhone copies you chose to keep into your saved pulls.", nullptr};
    ASSERT_EQ(told, std::vector<json::Value>(std::begin(lines), std::end(lines)));
    EXPECT_EQ(status[0]["finishing"], lines[0]);
    EXPECT_EQ(status[1]["finishing"], lines[1]);
    EXPECT_FALSE(status[2].contains("finishing")) << status[2];
    EXPECT_FALSE(fs::exists(h.tmp / (".com.larkspire.threadkeep-erasing-" + dead + "-0")));
    EXPECT_EQ(h.call("lock_status"), json::Value::parse(R"({"on":false,"open":false})"));
}

// A lock change cut short by a crash with an image that cannot be proven whole: recovery turns
// protection off, and the page is told so once, where it reads the lock.
TEST(StartUp, ARecoveryThatTurnsTheLockOffIsToldOnce) {
    testing::Harness h;
    fs::create_directories(h.desktop.root / "Protected.sparsebundle");
    std::ofstream(h.desktop.root / "owners.json") << R"({"by_device": {}})";
    AppState state;
    auto instance = start_up(state, h.desktop);
    ASSERT_TRUE(instance) << instance.error();
    const json::Value first = h.call("lock_status");
    EXPECT_EQ(first["on"], false);
    EXPECT_EQ(first["open"], false);
    ASSERT_TRUE(first.contains("note")) << first;
    EXPECT_EQ(first["note"].get<std::string>(),
              "The store lock was left half changed. It is off and the data is where it was; the encrypted store "
              "that could not be proven whole is kept as " +
                  (h.desktop.root / "Protected (unfinished).sparsebundle").string() + ".");
    EXPECT_EQ(h.call("lock_status"), json::Value::parse(R"({"on":false,"open":false})"));
}

// An export killed while writing leaves its staging folder, with its plaintext, in the folder the
// user chose; an update killed while downloading leaves its download. Each was recorded first.
TEST(StartUp, RemovesTheRecordedStagingPlacesOfEndedWriters) {
    testing::Harness h;
    const std::string dead = std::to_string(tk_test::dead_pid());
    const fs::path export_staging = h.tmp / "Exports" / (".tk-export-" + dead + "-0-host");
    const fs::path download = h.tmp / "install" / "versions" / (".download-" + dead);
    h.tmp.write("Exports/.tk-export-" + dead + "-0-host/chat.pdf", "plaintext");
    h.tmp.write("install/versions/.download-" + dead, "archive");
    h.tmp.write("Exports/earlier export/chat.pdf", "kept");
    h.tmp.write("com.larkspire.threadkeep/Staging/staging-" + dead + "-0", export_staging.string() + "\n");
    h.tmp.write("com.larkspire.threadkeep/Staging/staging-" + dead + "-1", download.string() + "\n");
    AppState state;
    auto instance = start_up(state, h.desktop);
    ASSERT_TRUE(instance) << instance.error();
    EXPECT_FALSE(fs::exists(export_staging));
    EXPECT_FALSE(fs::exists(download));
    EXPECT_TRUE(fs::is_empty(h.desktop.root / "Staging"));
    EXPECT_EQ(tk_test::read_text(h.tmp / "Exports" / "earlier export" / "chat.pdf"), "kept");
}

}  // namespace
}  // namespace threadkeep
