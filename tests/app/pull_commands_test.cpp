// Saved pulls and change logs through the dispatcher, over the demo backups kept in the store.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include "backup/pull_info.hpp"
#include "command_harness.hpp"
#include "demo/demo.hpp"
#include "demo_set.hpp"
#include "pulls/vault.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"

namespace threadkeep {
namespace {

namespace fs = std::filesystem;
namespace backup = tk_core::backup;
using namespace std::chrono_literals;

struct Harness : testing::Harness {
    // A copy of a demo backup under Backups, as a pull leaves it.
    fs::path kept_copy(std::string_view copy, std::string_view sample, std::int64_t finished) {
        const fs::path dir = desktop.root / "Backups" / copy / "00008130-00DE30DE30DE3001";
        fs::create_directories(dir.parent_path());
        fs::copy(tk_test::demo_backup(sample), dir, fs::copy_options::recursive);
        backup::PullInfo info;
        info.started_at = *tk_core::time::UtcTime::from_unix(finished - 10);
        info.finished_at = *tk_core::time::UtcTime::from_unix(finished);
        info.device.udid = "00008130-00DE30DE30DE3001";
        info.keep = true;
        EXPECT_TRUE(backup::write_pull_info(dir, info));
        return dir;
    }
};

TEST(PullCommands, KeptCopiesSavedAtStartListedOpenedComparedAndDeleted) {
    Harness h;
    h.kept_copy("one", "march", 1'710'000'000);
    prepare_start(h.desktop, store_opener(h.desktop));
    h.kept_copy("two", "today", 1'790'000'000);
    prepare_start(h.desktop, store_opener(h.desktop));
    EXPECT_TRUE(fs::is_empty(h.desktop.root / "Backups"));
    auto vault = tk_core::vault::Vault::open(h.desktop.root / "Vault");
    auto records = vault->records();
    ASSERT_EQ(records.size(), 2u);
    ASSERT_TRUE(vault->record_changes(records[0].id));

    json::Value listed = h.call("list_pulls");
    ASSERT_EQ(listed["pulls"].size(), 2u) << listed;
    EXPECT_EQ(listed["usage"]["pulls"], 2);
    EXPECT_EQ(listed["unreadable"], json::Value::array());
    const std::string id = listed["pulls"][0]["id"].get<std::string>();
    ASSERT_FALSE(listed["pulls"][0]["changes"].empty());
    const std::string log_id = listed["pulls"][0]["changes"][0]["id"].get<std::string>();

    // Opened twice as two sources of one copy: deleting the pull closes both and the copy once.
    json::Value opened = h.call("open_pull", {{"id", id}});
    ASSERT_TRUE(opened.is_object()) << opened;
    EXPECT_EQ(opened["device"]["udid"], "00008130-00DE30DE30DE3001");
    const fs::path dir = opened["backup_dir"].get<std::string>();
    EXPECT_TRUE(dir.parent_path().filename().string().starts_with("tk-vault-"));
    for (const char* kind : {"iphone_backup", "whatsapp_backup"}) {
        auto r = h.call("open_source", {{"source", {{"kind", kind}, {"backup_dir", dir.native()}}}, {"add", true}});
        ASSERT_TRUE(r.is_object()) << r;
    }
    EXPECT_EQ(h.state.workspace->lock()->size(), 2u);
    json::Value freed = h.call("delete_pull", {{"id", id}});
    EXPECT_TRUE(freed.is_number_unsigned()) << freed;
    EXPECT_EQ(h.state.workspace->lock()->size(), 0u);
    EXPECT_FALSE(fs::exists(dir.parent_path()));
    EXPECT_EQ(h.call("delete_pull", {{"id", id}}), "ERR No saved pull called " + id);
    EXPECT_EQ(h.call("open_pull", {{"id", id}}), "ERR No saved pull called " + id);

    json::Value log = h.call("change_log", {{"scope", "vault"}, {"id", log_id}});
    EXPECT_EQ(log["id"], log_id);
    EXPECT_EQ(h.call("change_log_delete", {{"scope", "vault"}, {"id", log_id}}), nullptr);
    EXPECT_EQ(h.call("change_log", {{"scope", "vault"}, {"id", log_id}}), "ERR That change log is gone");
    EXPECT_EQ(h.call("change_log", {{"scope", "vault"}, {"id", "../../owners"}}), "ERR That change log is gone");
}

// "Lock now" and exit leave no readable copy of a saved pull behind: neither one opened as a
// source nor one the page opened and then loaded nothing from (an encrypted backup, a kind it does
// not read, a next step that failed). Exit also ends demo mode, whose samples and the workspace it
// put aside would outlive the process.
TEST(PullCommands, LockNowAndExitRemoveEveryReadableCopy) {
    struct Case {
        const char* what;
        bool demo;
        std::function<void(Harness&)> end;
    };
    const Case cases[] = {
        {"lock now", false, [](Harness& h) { EXPECT_EQ(h.call("lock_now"), nullptr); }},
        {"exit", false, [](Harness& h) { on_exit(h.state, h.desktop); }},
        {"exit in demo mode", true, [](Harness& h) { on_exit(h.state, h.desktop); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.kept_copy("one", "today", 1'790'000'000);
        ASSERT_TRUE(prepare_start(h.desktop, store_opener(h.desktop)));
        const std::string id = h.call("list_pulls")["pulls"][0]["id"].get<std::string>();
        std::vector<fs::path> copies;
        for (int n = 0; n < 2; ++n) {
            json::Value opened = h.call("open_pull", {{"id", id}});
            ASSERT_TRUE(opened.is_object()) << opened;
            copies.push_back(opened["backup_dir"].get<std::string>());
        }
        ASSERT_TRUE(h.open("iphone_backup", copies[0], false).is_object());
        if (c.demo) {
            ASSERT_TRUE(h.call("demo_start").is_object());
        }
        c.end(h);
        for (const auto& dir : copies) EXPECT_FALSE(fs::exists(dir.parent_path())) << dir;
        EXPECT_FALSE(fs::exists(tk_core::demo::default_root()));
        EXPECT_FALSE(demo_on(h.state));
        EXPECT_TRUE(h.state.workspace->lock()->empty());
    }
}

TEST(PullCommands, LockedStoreAnswersUnlockFirstAlsoForThisComputersLogs) {
    Harness h;
    fs::create_directories(h.desktop.root / "Protected.sparsebundle");
    struct Case {
        const char* command;
        json::Value args;
        const char* reply;
    };
    const Case cases[] = {
        {"list_pulls", json::Value::object(), "ERR Unlock first."},
        {"open_pull", {{"id", "x"}}, "ERR Unlock first."},
        {"delete_pull", {{"id", "x"}}, "ERR Unlock first."},
        {"change_log", {{"scope", "Vault"}, {"id", "x"}}, "ERR Unlock first."},
        {"change_log_delete", {{"scope", "phone"}, {"id", "x"}}, "ERR Unlock first."},
        // This computer's change logs lie in the store too, behind the lock.
        {"change_log", {{"scope", "mac"}, {"id", "x"}}, "ERR Unlock first."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(h.call(c.command, c.args), c.reply);
    }
    // A kept copy waits in Backups while the store is locked.
    h.kept_copy("one", "march", 1'710'000'000);
    prepare_start(h.desktop, store_opener(h.desktop));
    EXPECT_FALSE(fs::is_empty(h.desktop.root / "Backups"));
}

TEST(PullCommands, DeletingWhileTheStoreIsHeldRefusesAtOnceAndClosesNothing) {
    Harness h;
    h.kept_copy("one", "march", 1'710'000'000);
    prepare_start(h.desktop, store_opener(h.desktop));
    const std::string id = h.call("list_pulls")["pulls"][0]["id"].get<std::string>();
    json::Value opened = h.call("open_pull", {{"id", id}});
    ASSERT_TRUE(opened.is_object()) << opened;
    ASSERT_TRUE(h.call("open_source", {{"source", {{"kind", "iphone_backup"}, {"backup_dir", opened["backup_dir"]}}}})
                    .is_object());

    // Another holder of the store's lock, as a save of many minutes is.
    const fs::path lock_file = h.desktop.root / "Vault" / "lock";
    const int held = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    testing::Answer answer;
    auto caller = std::async(std::launch::async, [&] { h.dispatcher.invoke("delete_pull", {{"id", id}}, answer.reply()); });
    const bool answered = answer.future.wait_for(60s) == std::future_status::ready;
    ::close(held);
    caller.get();
    ASSERT_TRUE(answered) << "waited for the store's lock";
    EXPECT_EQ(answer.get(), "error: Wait for the pull or export in progress to finish.");
    EXPECT_EQ(h.state.workspace->lock()->size(), 1u);
    EXPECT_EQ(h.call("list_pulls")["pulls"].size(), 1u);

    // Once the store is free again, the same deletion goes through.
    EXPECT_TRUE(h.call("delete_pull", {{"id", id}}).is_number_unsigned());
    EXPECT_EQ(h.state.workspace->lock()->size(), 0u);
}

}  // namespace
}  // namespace threadkeep
