// The store lock commands against a real encrypted image (gocryptfs over FUSE).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "command_harness.hpp"
#include "demo_set.hpp"
#include "startup.hpp"
#include "storelock/lock.hpp"
#include "storelock/reset.hpp"
#include "temp_dir.hpp"

namespace threadkeep {
namespace {

namespace fs = std::filesystem;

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

// The system's image, except that it cannot be unmounted, as while something still reads the
// saved data.
struct StuckImage final : tk_core::platform::ImageTool {
    ImageTool& real = tk_core::platform::image_tool();
    std::expected<void, Failure> create(const fs::path& image, std::string_view password) override {
        return real.create(image, password);
    }
    std::expected<void, Failure> attach(const fs::path& image, const fs::path& mount_point,
                                        std::string_view password) override {
        return real.attach(image, mount_point, password);
    }
    bool detach(const fs::path&, bool) override { return false; }
    std::expected<void, Failure> copy(const fs::path& from, const fs::path& to) override { return real.copy(from, to); }
};

TEST_F(LockCommands, AResetThatCannotLockErasesNothing) {
    EXPECT_EQ(call("lock_enable", {{"password", "correct horse"}}), nullptr);
    auto opened = call("open_source", {{"source", {{"kind", "iphone_backup"},
                                                   {"backup_dir", tk_test::demo_backup("today").native()}}}});
    ASSERT_TRUE(opened.is_object()) << opened;
    state.workspace->lock()->set_owners({{"iphone:A", tk_core::devices::Owner{true, "Ann", {}}}});

    StuckImage stuck;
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
