// The store lock commands against a real encrypted image (gocryptfs over FUSE).
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backup/pull_info.hpp"
#include "command_harness.hpp"
#include "common/files.hpp"
#include "demo_set.hpp"
#include "platform/platform.hpp"
#include "processes.hpp"
#include "startup.hpp"
#include "storelock/lock.hpp"
#include "storelock/reset.hpp"
#include "temp_dir.hpp"

namespace threadkeep {
namespace {

namespace fs = std::filesystem;

// A read-only bind mount of the folder onto itself, which stops deleting it even as root; the
// sentence when mounts cannot be made here.
std::optional<std::string> hold_read_only(const fs::path& folder) {
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::strerror(errno);
    if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0) return std::nullopt;
    std::string why = std::strerror(errno);
    ::umount(folder.c_str());
    return why;
}

bool fuse_available() { return ::access("/dev/fuse", R_OK | W_OK) == 0 && fs::exists("/usr/bin/gocryptfs"); }

struct LockCommands : ::testing::Test, testing::Harness {
    void SetUp() override {
        if (!fuse_available()) GTEST_SKIP() << "no FUSE here";
        fs::create_directories(desktop.root);
        std::ofstream(desktop.root / "owners.json") << R"({"by_device": {"iphone:A": {"mine": true, "name": "Ann"}}})";
    }
    void TearDown() override {
        if (!desktop.root.empty()) (void)tk_core::lock::lock(desktop.root);
    }
    std::vector<std::string> owner_keys() {
        std::vector<std::string> keys;
        for (const auto& [k, o] : state.workspace->lock()->owners()) keys.push_back(k);
        return keys;
    }
};

TEST_F(LockCommands, EnableLockUnlockDisableAndTheInventoryWhileLocked) {
    const json::Value pw = {{"password", "correct horse"}};
    EXPECT_EQ(call("lock_enable", pw), nullptr);
    EXPECT_EQ(call("lock_status"), json::Value::parse(R"({"on":true,"open":true})"));
    EXPECT_EQ(call("lock_enable", pw), "ERR The lock is already on.");
    EXPECT_EQ(call("reset_stored")["owners"], 1);

    EXPECT_EQ(call("lock_now"), nullptr);
    json::Value stored = call("reset_stored");
    EXPECT_EQ(stored["protected"], true);
    EXPECT_EQ(stored["owners"], 0);
    EXPECT_GT(stored["bytes"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(call("lock_disable"), "ERR Unlock first.");

    // Unlocking keeps the open sources and installs the owners kept inside the image.
    auto opened = call("open_source", {{"source", {{"kind", "iphone_backup"},
                                                   {"backup_dir", tk_test::demo_backup("today").native()}}}});
    ASSERT_TRUE(opened.is_object()) << opened;
    state.workspace->lock()->set_owners({{"iphone:B", tk_core::devices::Owner{false, "Bo", {}}}});
    EXPECT_EQ(call("lock_unlock", {{"password", "wrong horse"}}), "ERR That password is not right.");
    EXPECT_EQ(owner_keys(), std::vector<std::string>{"iphone:B"});
    EXPECT_EQ(call("lock_unlock", pw), nullptr);
    EXPECT_EQ(owner_keys(), std::vector<std::string>{"iphone:A"});
    EXPECT_EQ(state.workspace->lock()->size(), 1u);

    EXPECT_EQ(call("lock_disable"), nullptr);
    EXPECT_EQ(state.workspace->lock()->size(), 0u);
    EXPECT_EQ(call("lock_status"), json::Value::parse(R"({"on":false,"open":false})"));
    EXPECT_TRUE(fs::exists(desktop.root / "owners.json"));
    for (const auto& [name, payload] : events.all()) EXPECT_EQ(payload.find("horse"), std::string::npos) << name;
}

TEST_F(LockCommands, ResetLocksThenErases) {
    EXPECT_EQ(call("lock_enable", {{"password", "correct horse"}}), nullptr);
    EXPECT_EQ(call("reset_app"), nullptr);
    EXPECT_FALSE(fs::exists(desktop.root));
}

// Files written into the mount point while the store is locked (by hand, or by an export that
// an earlier version let go there) keep the image from mounting. A wrong password leaves them as
// they were; the right one moves them aside whole, opens the store and says where they went, once.
TEST_F(LockCommands, AnUnlockOverFilesInTheMountPointMovesThemAsideAndOpens) {
    const json::Value pw = {{"password", "correct horse"}};
    ASSERT_EQ(call("lock_enable", pw), nullptr);
    ASSERT_EQ(call("lock_now"), nullptr);
    tmp.write("com.larkspire.threadkeep/Unlocked/Threadkeep Export/chat.csv", "plaintext rows");
    const fs::path found = desktop.root / "Unlocked (found while locked)";
    fs::create_directories(found);  // a name taken by an earlier such move
    const fs::path moved = desktop.root / "Unlocked (found while locked 2)";

    EXPECT_EQ(call("lock_unlock", {{"password", "wrong horse"}}), "ERR That password is not right.");
    EXPECT_EQ(tk_test::read_text(desktop.root / "Unlocked" / "Threadkeep Export" / "chat.csv"), "plaintext rows");
    EXPECT_FALSE(fs::exists(moved));

    EXPECT_EQ(call("lock_unlock", pw), nullptr);
    json::Value status = call("lock_status");
    EXPECT_EQ(status["open"], true);
    EXPECT_EQ(status["note"], "Files were found in " + (desktop.root / "Unlocked").string() +
                                  " while the store was locked, where the encrypted store opens. They were moved "
                                  "to " + moved.string() + ": look through them, then move or delete them.");
    EXPECT_EQ(tk_test::read_text(moved / "Threadkeep Export" / "chat.csv"), "plaintext rows");
    EXPECT_EQ(call("reset_stored")["owners"], 1);
    // The store locks and opens again as ever, with nothing more to say.
    EXPECT_EQ(call("lock_now"), nullptr);
    EXPECT_EQ(call("lock_unlock", pw), nullptr);
    EXPECT_EQ(call("lock_status"), json::Value::parse(R"({"on":true,"open":true})"));
}

// The system's image tool, with one of its steps replaced.
struct ChangedImage final : tk_core::platform::ImageTool {
    ImageTool& real = tk_core::platform::image_tool();
    std::function<std::expected<void, Failure>(const fs::path& mount_point)> before_attach;
    bool stuck = false;  // it cannot be unmounted, as while something still reads the saved data

    std::expected<void, Failure> create(const fs::path& image, std::string_view password) override {
        return real.create(image, password);
    }
    std::expected<void, Failure> attach(const fs::path& image, const fs::path& mount_point,
                                        std::string_view password) override {
        if (before_attach)
            if (auto r = before_attach(mount_point); !r) return r;
        return real.attach(image, mount_point, password);
    }
    bool detach(const fs::path& mount_point, bool force) override { return !stuck && real.detach(mount_point, force); }
    std::expected<void, Failure> copy(const fs::path& from, const fs::path& to) override { return real.copy(from, to); }
};

// Files in the mount point before the lock was ever turned on are moved aside as an unlock moves
// them, with the same note. When what a failed unlock moved aside cannot go back (something wrote
// into the mount point meanwhile), the answer says where it is.
TEST_F(LockCommands, EveryMoveAsideIsToldAndAFailedPutBackNamesTheFolder) {
    const json::Value pw = {{"password", "correct horse"}};
    tmp.write("com.larkspire.threadkeep/Unlocked/early.csv", "rows");
    const fs::path first = desktop.root / "Unlocked (found while locked)";
    ASSERT_EQ(call("lock_enable", pw), nullptr);
    EXPECT_EQ(call("lock_status")["note"], "Files were found in " + (desktop.root / "Unlocked").string() +
                                              " as the lock was turned on, where the encrypted store opens. They "
                                              "were moved to " + first.string() +
                                              ": look through them, then move or delete them.");
    EXPECT_EQ(tk_test::read_text(first / "early.csv"), "rows");
    EXPECT_EQ(call("reset_stored")["found_while_locked"][0]["path"], first.string());

    ASSERT_EQ(call("lock_now"), nullptr);
    tmp.write("com.larkspire.threadkeep/Unlocked/late.csv", "more rows");
    ChangedImage racing;
    racing.before_attach = [](const fs::path& mount_point) -> std::expected<void, ChangedImage::Failure> {
        std::ofstream(mount_point / "written meanwhile") << "x";
        return std::unexpected(ChangedImage::Failure{true, "Authentication error", false});
    };
    desktop.image = &racing;
    const fs::path second = desktop.root / "Unlocked (found while locked 2)";
    EXPECT_EQ(call("lock_unlock", {{"password", "wrong horse"}}),
              "ERR That password is not right. What was in " + (desktop.root / "Unlocked").string() +
                  " was moved to " + second.string() + " and could not be put back: look through it there, then "
                  "move or delete it.");
    desktop.image = nullptr;
    EXPECT_EQ(tk_test::read_text(second / "late.csv"), "more rows");
    // Both moved aside, and what was written into the mount point meanwhile: the user's all.
    EXPECT_EQ(call("reset_stored")["found_while_locked"].size(), 3u);
}

TEST_F(LockCommands, AResetThatCannotLockErasesNothing) {
    EXPECT_EQ(call("lock_enable", {{"password", "correct horse"}}), nullptr);
    auto opened = call("open_source", {{"source", {{"kind", "iphone_backup"},
                                                   {"backup_dir", tk_test::demo_backup("today").native()}}}});
    ASSERT_TRUE(opened.is_object()) << opened;
    state.workspace->lock()->set_owners({{"iphone:A", tk_core::devices::Owner{true, "Ann", {}}}});

    // An application folder reached through a link is not the application's own: nothing is
    // closed, locked or erased.
    const fs::path real_root = desktop.root;
    desktop.root = tmp.path() / "linked" / "com.larkspire.threadkeep";
    fs::create_directories(desktop.root.parent_path());
    fs::create_directory_symlink(real_root, desktop.root);
    EXPECT_EQ(call("reset_app"), "ERR " + desktop.root.string() +
                                     " is a link to another folder, not the application's own folder, so nothing was "
                                     "reset or deleted.");
    desktop.root = real_root;
    EXPECT_EQ(call("lock_status"), json::Value::parse(R"({"on":true,"open":true})"));
    EXPECT_EQ(state.workspace->lock()->size(), 1u);

    ChangedImage stuck;
    stuck.stuck = true;
    desktop.image = &stuck;
    EXPECT_EQ(call("reset_app"), "ERR Could not lock: something is still reading the saved data.");
    desktop.image = nullptr;
    EXPECT_EQ(call("lock_status"), json::Value::parse(R"({"on":true,"open":true})"));
    EXPECT_TRUE(fs::exists(desktop.root / "Unlocked" / "owners.json"));
    // The sources are closed, but the owners kept in the store are still the workspace's.
    EXPECT_EQ(state.workspace->lock()->size(), 0u);
    EXPECT_EQ(owner_keys(), std::vector<std::string>{"iphone:A"});

    EXPECT_EQ(call("reset_app"), nullptr);
    EXPECT_FALSE(fs::exists(desktop.root));
}

// A copy made for reading that cannot be deleted (here a read-only mount inside it, which stops
// even root) is told, not passed over: by removing its source (removed all the same) and by "Lock
// now" instead of a success, beside the lock once turning it on or off has succeeded, and by a
// reset that has erased the rest. The next start deletes it.
TEST_F(LockCommands, ACopyThatCouldNotBeDeletedIsNamedAndTheNextStartDeletesIt) {
    // Named as a copy of an ended process, as it is when the program starts next.
    const fs::path copy = tk_core::platform::temp_dir() / fmt::format("tk-vault-{}-0", tk_test::dead_pid());
    const fs::path held = copy / "00008030-001A2B3C4D5E6F70";
    fs::create_directories(held);
    std::ofstream(held / "Manifest.db") << "plaintext";
    if (auto why = hold_read_only(held)) {
        fs::remove_all(copy);
        GTEST_SKIP() << "no mounts here: " << *why;
    }
    const std::string sentence = "A copy made for reading could not be deleted and can still be read: " + copy.string() +
                                 ". Close what uses it; Threadkeep deletes it when it next starts.";

    // A source read from the copy, beside the part that cannot go.
    const fs::path source = copy / "00008030-00AA00AA00AA00AA";
    fs::copy(tk_test::demo_backup("today"), source, fs::copy_options::recursive);
    state.one_time.add(copy);
    auto opened = call("open_source", {{"source", {{"kind", "iphone_backup"}, {"backup_dir", source.native()}}}});
    ASSERT_TRUE(opened.is_object()) << opened;
    EXPECT_EQ(call("remove_source", {{"index", 0}}), "ERR " + sentence);
    EXPECT_EQ(state.workspace->lock()->size(), 0u);
    EXPECT_FALSE(fs::exists(source));

    const json::Value pw = {{"password", "correct horse"}};
    state.one_time.add(copy);
    EXPECT_EQ(call("lock_enable", pw), nullptr);
    EXPECT_EQ(call("lock_status"), (json::Value{{"on", true}, {"open", true}, {"note", sentence}}));
    state.one_time.add(copy);
    EXPECT_EQ(call("lock_disable"), nullptr);
    EXPECT_EQ(call("lock_status"), (json::Value{{"on", false}, {"open", false}, {"note", sentence}}));
    ASSERT_EQ(call("lock_enable", pw), nullptr);
    state.one_time.add(copy);
    EXPECT_EQ(call("lock_now"), "ERR " + sentence);
    EXPECT_EQ(call("lock_status"), json::Value::parse(R"({"on":true,"open":false})"));
    EXPECT_EQ(tk_test::read_text(held / "Manifest.db"), "plaintext");
    state.one_time.add(copy);
    EXPECT_EQ(call("reset_app"), "ERR The reset is done, but a" + sentence.substr(1));
    EXPECT_FALSE(fs::exists(desktop.root));

    ASSERT_EQ(::umount(held.c_str()), 0);
    AppState restarted;
    auto instance = start_up(restarted, desktop);
    ASSERT_TRUE(instance) << instance.error();
    EXPECT_FALSE(fs::exists(copy));
}

// Deleting a saved pull whose readable copy cannot be deleted deletes the pull and says the copy
// is still there.
TEST_F(LockCommands, DeletingASavedPullWhoseCopyStaysSaysSo) {
    const fs::path kept = desktop.root / "Backups" / "copy" / "00008130-00DE30DE30DE3001";
    fs::create_directories(kept.parent_path());
    fs::copy(tk_test::demo_backup("today"), kept, fs::copy_options::recursive);
    tk_core::backup::PullInfo info;
    info.keep = true;
    ASSERT_TRUE(tk_core::backup::write_pull_info(kept, info));
    ASSERT_TRUE(prepare_start(desktop, store_opener(desktop)));
    const json::Value id = {{"id", call("list_pulls")["pulls"][0]["id"]}};
    const json::Value opened = call("open_pull", id);
    ASSERT_TRUE(opened.is_object()) << opened;
    const fs::path dir = opened["backup_dir"].get<std::string>();
    ASSERT_TRUE(call("open_source", {{"source", {{"kind", "iphone_backup"}, {"backup_dir", dir.native()}}}}).is_object());
    const fs::path held = dir.parent_path() / "held";
    fs::create_directories(held);
    if (auto why = hold_read_only(held)) GTEST_SKIP() << "no mounts here: " << *why;

    EXPECT_EQ(call("delete_pull", id), "ERR A copy made for reading could not be deleted and can still be read: " +
                                           dir.parent_path().string() +
                                           ". Close what uses it; Threadkeep deletes it when it next starts.");
    EXPECT_EQ(call("list_pulls")["pulls"].size(), 0u);
    EXPECT_EQ(state.workspace->lock()->size(), 0u);
    ASSERT_EQ(::umount(held.c_str()), 0);
    fs::remove_all(dir.parent_path());
}

// The saved pull is being rebuilt into its readable copy when "Lock now" takes that copy away:
// the rebuild's last writes must not bring it back, and the answer says why there is none.
TEST_F(LockCommands, ARebuildRacingLockNowLeavesNoReadableCopy) {
    const std::string device = "00008130-00DE30DE30DE3001";
    const fs::path kept = desktop.root / "Backups" / "copy" / device;
    fs::create_directories(kept.parent_path());
    fs::copy(tk_test::demo_backup("today"), kept, fs::copy_options::recursive);
    tk_core::backup::PullInfo info;
    info.device.udid = device;
    info.keep = true;
    ASSERT_TRUE(tk_core::backup::write_pull_info(kept, info));
    ASSERT_TRUE(prepare_start(desktop, store_opener(desktop)));
    const json::Value listed = call("list_pulls");
    ASSERT_EQ(listed["pulls"].size(), 1u) << listed;
    const json::Value id = {{"id", listed["pulls"][0]["id"]}};

    struct Case {
        const char* what;
        bool protect;
        const char* reply;
    };
    const Case cases[] = {
        {"no lock", false, "ERR The copy was closed while it was being made; open the pull again."},
        {"the store locked by it", true, "ERR Unlock first."},
    };
    const std::string mine = fmt::format("tk-vault-{}-", tk_core::platform::current_pid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.protect) {
            ASSERT_EQ(call("lock_enable", {{"password", "correct horse"}}), nullptr);
        }
        std::optional<json::Value> locked_now;
        tk_core::files::set_fault_hook([&](const fs::path& p, tk_core::files::Op op) -> std::optional<std::error_code> {
            // The record is the rebuild's last file but one: the copy is taken while it is written.
            if (op == tk_core::files::Op::write && p.filename() == "pull.json" && !locked_now &&
                p.parent_path().parent_path().filename().string().starts_with(mine))
                locked_now = call("lock_now");
            return std::nullopt;
        });
        const json::Value opened = call("open_pull", id);
        tk_core::files::set_fault_hook({});
        ASSERT_TRUE(locked_now) << "the rebuild wrote no record: " << opened;
        EXPECT_EQ(*locked_now, nullptr);
        EXPECT_EQ(opened, c.reply);
        for (const auto& e : fs::directory_iterator(tk_core::platform::temp_dir()))
            EXPECT_FALSE(e.path().filename().string().starts_with(mine)) << e.path();
        EXPECT_EQ(call("lock_status")["open"], false);
    }
}

// The gocryptfs process serving a mount point, found by its command line: it runs in a session of
// its own, as after a crash of the application that started it.
pid_t image_process(const fs::path& mount) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = tk_test::read_text(e.path() / "cmdline");
        std::vector<std::string> args;
        for (std::size_t at = 0; at < cmdline.size();) {
            const std::size_t end = cmdline.find('\0', at);
            args.push_back(cmdline.substr(at, end - at));
            at = end == std::string::npos ? cmdline.size() : end + 1;
        }
        if (!args.empty() && args[0].ends_with("gocryptfs") && std::ranges::find(args, mount.string()) != args.end())
            return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

// kill -9 of the image's process (the out-of-memory killer, a session ending), then a wait for
// the mount to read dead: a state, with a generous deadline only against a hang.
void kill_image_process(const fs::path& base) {
    const pid_t pid = image_process(base / "Unlocked");
    ASSERT_GT(pid, 0) << "no image process";
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!tk_core::lock::is_dead(base)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the mount never read dead";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The end of reset_app (lock, then erase) in a child process killed at the chosen step of the
// erase; with no step, once it has locked and before the erase begins.
void reset_killed_at(const fs::path& base, std::string step) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        tk_core::reset::set_step_hook([&](std::string_view done) {
            if (done == step) ::kill(::getpid(), SIGKILL);
        });
        if (!tk_core::lock::lock(base)) ::_exit(1);
        if (step.empty()) ::kill(::getpid(), SIGKILL);
        if (tk_core::reset::erase(base)) ::_exit(0);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the reset was not cut short";
}

// Whatever an erase left beside the application folder.
std::vector<std::string> erase_leftovers(const fs::path& base) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(base.parent_path()))
        if (e.path().filename().string().starts_with(".com.larkspire.threadkeep-erasing-"))
            out.push_back(e.path().filename().string());
    return out;
}

TEST_F(LockCommands, AfterAKilledImageProcessOrResetTheNextStartAndActionFindEverythingWholeOrErased) {
    const json::Value pw = {{"password", "correct horse"}};
    const std::string owners_text = tk_test::read_text(desktop.root / "owners.json");
    struct Case {
        const char* what;
        std::function<void()> crash;
        bool erased;  // the reset happened: the next start finds a fresh store
    };
    const Case cases[] = {
        {"the image process killed while unlocked", [&] { kill_image_process(desktop.root); }, false},
        {"the image process killed, then reset", [&] {
             kill_image_process(desktop.root);
             EXPECT_EQ(call("reset_app"), nullptr);
         }, true},
        {"reset killed before it erased anything", [&] { reset_killed_at(desktop.root, ""); }, false},
        {"reset killed once the folder was moved aside", [&] { reset_killed_at(desktop.root, "moved aside"); }, true},
        {"reset killed with the image deleted and the rest not",
         [&] { reset_killed_at(desktop.root, std::string(tk_core::lock::image_name)); }, true},
        {"reset killed with the image process dead", [&] {
             kill_image_process(desktop.root);
             reset_killed_at(desktop.root, "moved aside");
         }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(desktop.root);
        std::ofstream(desktop.root / "owners.json") << owners_text;
        ASSERT_EQ(call("lock_enable", pw), nullptr);
        c.crash();
        if (!c.erased) {
            // Before any restart the data reads locked, never empty.
            EXPECT_EQ(call("lock_status"), json::Value::parse(R"({"on":true,"open":false})"));
            EXPECT_EQ(call("merges_load"), "ERR Unlock first.");
        }

        AppState restarted;
        auto instance = start_up(restarted, desktop);
        ASSERT_TRUE(instance) << instance.error();
        EXPECT_TRUE(erase_leftovers(desktop.root).empty());
        if (c.erased) {
            EXPECT_EQ(call("lock_status"), json::Value::parse(R"({"on":false,"open":false})"));
            EXPECT_EQ(call("reset_stored")["owners"], 0);
            // The user starts again: the lock can be turned on anew.
            EXPECT_EQ(call("lock_enable", pw), nullptr);
            EXPECT_EQ(call("lock_status"), json::Value::parse(R"({"on":true,"open":true})"));
        } else {
            EXPECT_EQ(call("lock_status"), json::Value::parse(R"({"on":true,"open":false})"));
            EXPECT_EQ(call("lock_unlock", pw), nullptr);
            EXPECT_EQ(call("lock_status"), json::Value::parse(R"({"on":true,"open":true})"));
            EXPECT_EQ(tk_test::read_text(desktop.root / "Unlocked" / "owners.json"), owners_text);
            EXPECT_EQ(owner_keys(), std::vector<std::string>{"iphone:A"});
            // Locking again with the process killed once more detaches it too.
            kill_image_process(desktop.root);
            EXPECT_EQ(call("lock_now"), nullptr);
            EXPECT_FALSE(tk_core::lock::is_dead(desktop.root));
            EXPECT_EQ(call("lock_unlock", pw), nullptr);
            EXPECT_EQ(call("reset_stored")["owners"], 1);
        }
        instance = std::unexpected(std::string());
        ASSERT_EQ(call("reset_app"), nullptr);
        EXPECT_TRUE(erase_leftovers(desktop.root).empty());
    }
}

}  // namespace
}  // namespace threadkeep
