// Demo mode and the opening of copies of this computer's data, through the dispatcher.
#include <gtest/gtest.h>

#include <fstream>

#include "busy.hpp"
#include "command_harness.hpp"
#include "demo/demo.hpp"
#include "demo_set.hpp"
#include "macpull/record.hpp"
#include "messages_db.hpp"

namespace threadkeep {
namespace {

namespace fs = std::filesystem;
using testing::Harness;

std::vector<std::string> labels(const json::Value& opened) {
    std::vector<std::string> out;
    for (const auto& s : opened["sources"]) out.push_back(s["label"].get<std::string>());
    return out;
}

TEST(DemoMode, PutsTheUsersWorkspaceAsideOnceAndBringsItBack) {
    Harness h;
    EXPECT_EQ(h.call("demo_add", {{"key", "today"}}), "ERR Demo mode is not on");
    h.open("iphone_backup", tk_test::demo_backup("march"), false);
    auto mine = h.call("set_owner", {{"deviceKey", "iphone:x"}, {"owner", {{"mine", true}, {"name", "Me"}, {"handles", json::Value::array()}}}});
    ASSERT_TRUE(mine.is_object()) << mine;

    auto started = h.call("demo_start");
    ASSERT_TRUE(started.is_object()) << started;
    EXPECT_EQ(started.begin().key(), "opened");
    ASSERT_EQ(started["samples"].size(), 3u);
    EXPECT_EQ(started["samples"][0].size(), 4u);
    EXPECT_EQ(started["samples"][0]["key"], "today");
    EXPECT_EQ(started["opened"]["sources"].size(), 3u);
    EXPECT_TRUE(demo_on(h.state));
    const fs::path root = tk_core::demo::default_root();
    EXPECT_TRUE(fs::exists(root));

    h.fill_cache();
    // Today's sources are open already: nothing opened, the cache emptied, the same summary.
    EXPECT_EQ(h.call("demo_add", {{"key", "today"}}), started["opened"]);
    EXPECT_TRUE(h.state.message_cache.empty());
    EXPECT_EQ(h.call("demo_add", {{"key", "Today"}}), "ERR No such sample");
    auto added = h.call("demo_add", {{"key", "ruvik"}});
    ASSERT_EQ(added["sources"].size(), 4u) << added;
    // Two phones with their owners from the demo: the combined reading works.
    EXPECT_TRUE(added["owners_missing"].empty());
    // A second start rebuilds the samples and keeps the user's workspace aside.
    auto again = h.call("demo_start");
    EXPECT_EQ(again["opened"]["sources"].size(), 3u);
    // Nothing of the demo is written to the user's owners file.
    auto owners_file = json::Value::parse(tk_test::read_text(h.desktop.root / "owners.json"));
    EXPECT_EQ(owners_file.size(), 1u) << owners_file;

    {
        // While an export or pull runs, the samples stay as they are.
        BusyMark exporting;
        const std::string busy_text = "ERR " + std::string(busy_sentence);
        EXPECT_EQ(h.call("demo_start"), busy_text);
        EXPECT_EQ(h.call("demo_exit"), busy_text);
        EXPECT_TRUE(demo_on(h.state));
        EXPECT_TRUE(fs::exists(root));
    }

    h.fill_cache();
    auto back = h.call("demo_exit");
    EXPECT_EQ(labels(back), labels(mine));
    EXPECT_EQ(h.state.workspace->lock()->owners().size(), 1u);
    EXPECT_FALSE(demo_on(h.state));
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(h.state.message_cache.empty());
    // Outside demo mode exit answers the summary and changes nothing.
    EXPECT_EQ(h.call("demo_exit"), back);
}

void write_file(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// A copy of this computer's data with a Messages database only.
fs::path mac_pull(const fs::path& dir) {
    fs::create_directories(dir);
    {
        tk_test::MessagesDb db(dir / "chat.db");
        auto handle = db.handle("+15550100");
        auto chat = db.chat("+15550100", {handle});
        db.message(chat, {{"guid", "A"}, {"text", "hi"}, {"handle_id", handle}, {"date", 700'000'000}});
    }
    tk_core::macpull::MacPull pull;
    pull.has_messages = true;
    write_file(dir / tk_core::macpull::record_file_name, tk_core::macpull::record_text(pull));
    return dir;
}

TEST(MacOpen, AddsTheCopysMissingSourcesOnce) {
    Harness h;
    const fs::path dir = mac_pull(h.desktop.root / "MacPulls" / "2026-01-01 10.00.00");
    h.open("iphone_backup", tk_test::demo_backup("today"), false);
    h.fill_cache();
    auto opened = h.call("mac_open", {{"dir", dir.native()}});
    EXPECT_EQ(h.kinds(opened), (std::vector<std::string>{"iphone_backup", "chat_db_file"})) << opened;
    EXPECT_TRUE(h.state.message_cache.empty());
    h.fill_cache();
    EXPECT_EQ(h.kinds(h.call("mac_open", {{"dir", dir.native()}})), h.kinds(opened));
    EXPECT_TRUE(h.state.message_cache.empty());
    EXPECT_EQ(h.call("mac_open", {{"dir", (h.tmp.path() / "none").native()}}), "ERR That pull is gone");
}

}  // namespace
}  // namespace threadkeep
