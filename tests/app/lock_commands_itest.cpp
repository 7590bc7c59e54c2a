// The store lock commands against a real encrypted image (gocryptfs over FUSE).
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "command_harness.hpp"
#include "demo_set.hpp"
#include "storelock/lock.hpp"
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
    bool copy(const fs::path& from, const fs::path& to) override { return real.copy(from, to); }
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

}  // namespace
}  // namespace threadkeep
