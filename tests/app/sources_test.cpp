#include "sources.hpp"

#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "backup/pull_info.hpp"
#include "demo_set.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"

namespace threadkeep {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::FakeDesktop;
using testing::RecordingEvents;

struct Harness : testing::Harness {
    // A copy of today's demo backup under Backups, registered as made by this process.
    fs::path phone_copy(std::string_view copy, bool keep) {
        const fs::path dir = desktop.root / "Backups" / copy / "UDID";
        fs::create_directories(dir.parent_path());
        fs::copy(tk_test::demo_backup("today"), dir, fs::copy_options::recursive);
        tk_core::backup::PullInfo info;
        info.keep = keep;
        EXPECT_TRUE(tk_core::backup::write_pull_info(dir, info).has_value());
        state.one_time.add(dir.parent_path());
        return dir;
    }
};

TEST(OpenSource, AddsPlacesTheSameSourceAtTheEndAndReplacesWithoutAdd) {
    Harness h;
    const fs::path today = tk_test::demo_backup("today");
    EXPECT_EQ(h.kinds(h.open("iphone_backup", today, false)), (std::vector<std::string>{"iphone_backup"}));
    EXPECT_EQ(h.kinds(h.open("whatsapp_backup", today, true)),
              (std::vector<std::string>{"iphone_backup", "whatsapp_backup"}));
    h.fill_cache();
    auto again = h.open("iphone_backup", today, true);
    EXPECT_EQ(h.kinds(again), (std::vector<std::string>{"whatsapp_backup", "iphone_backup"}));
    EXPECT_EQ(again["sources"][1]["index"], 1);
    EXPECT_TRUE(h.state.message_cache.empty());
    EXPECT_EQ(h.kinds(h.open("iphone_backup", tk_test::demo_backup("march"), false)),
              (std::vector<std::string>{"iphone_backup"}));
}

TEST(OpenSource, AFailedOpeningChangesNothing) {
    Harness h;
    h.open("iphone_backup", tk_test::demo_backup("today"), false);
    h.fill_cache();
    const auto generation = h.state.message_cache.generation();
    auto failed = h.open("iphone_backup", h.tmp / "missing", false);
    ASSERT_TRUE(failed.is_string());
    EXPECT_TRUE(failed.get<std::string>().starts_with("ERR " + (h.tmp / "missing").string() + " is not an iPhone backup folder."))
        << failed;
    EXPECT_EQ(h.state.workspace->lock()->size(), 1u);
    EXPECT_EQ(h.state.message_cache.generation(), generation);
    EXPECT_FALSE(h.state.message_cache.empty());
}

TEST(OpenSource, ReadsItsArguments) {
    Harness h;
    const json::Value source = {{"kind", "iphone_backup"}, {"backup_dir", tk_test::demo_backup("today").native()}};
    EXPECT_EQ(h.call("open_source", {{"add", true}}),
              "ERR invalid args `source` for command `open_source`: command open_source missing required key source");
    EXPECT_EQ(h.call("open_source", {{"source", source}, {"add", "yes"}}),
              "ERR invalid args `add` for command `open_source`: invalid type: string \"yes\", expected a boolean");
    auto opened = h.call("open_source", {{"source", source}, {"add", nullptr}, {"load", nullptr}});
    EXPECT_EQ(h.kinds(opened), (std::vector<std::string>{"iphone_backup"}));
    EXPECT_EQ(opened["sources"][0]["load"], json::Value::parse(R"({"attachments":true,"contacts":true})"));
    opened = h.call("open_source", {{"source", source}, {"load", {{"attachments", false}}}});
    EXPECT_EQ(opened["sources"][0]["load"], json::Value::parse(R"({"attachments":false,"contacts":true})"));
}

TEST(RemoveSource, ClosesOneSourceAndItsOneTimeCopy) {
    Harness h;
    const fs::path once = h.phone_copy("2024-01-01 10.00.00", false);
    const fs::path kept = h.phone_copy("2024-01-02 10.00.00", true);
    h.open("iphone_backup", once, true);
    h.open("iphone_backup", kept, true);
    h.fill_cache();

    auto past_end = h.call("remove_source", {{"index", 5}});
    EXPECT_EQ(past_end["sources"].size(), 2u);
    EXPECT_TRUE(h.state.message_cache.empty());
    EXPECT_EQ(h.call("remove_source", {{"index", -1}}),
              "ERR invalid args `index` for command `remove_source`: invalid value: integer `-1`, expected usize");

    auto left = h.call("remove_source", {{"index", 0}});
    ASSERT_EQ(left["sources"].size(), 1u);
    EXPECT_EQ(left["sources"][0]["index"], 0);
    EXPECT_EQ(left["sources"][0]["backup_dir"], kept.native());
    EXPECT_FALSE(fs::exists(once.parent_path()));
    h.call("remove_source", {{"index", 0}});
    EXPECT_TRUE(fs::exists(kept / "pull.json"));
}

TEST(SetOwner, SavesTheOwnersOutsideDemoModeOnly) {
    Harness h;
    auto opened = h.open("iphone_backup", tk_test::demo_backup("today"), false);
    const std::string key = opened["devices"][0]["device"]["key"].get<std::string>();
    const json::Value ann = {{"mine", false}, {"name", "Ann"}, {"handles", {"+15550100"}}};
    const fs::path file = h.desktop.root / "owners.json";

    h.fill_cache();
    auto set = h.call("set_owner", {{"deviceKey", key}, {"owner", ann}});
    EXPECT_EQ(set["devices"][0]["owner"]["name"], "Ann");
    EXPECT_TRUE(h.state.message_cache.empty());
    auto saved = json::Value::parse(tk_test::read_text(file));
    EXPECT_EQ(saved["by_device"][key]["name"], "Ann");

    EXPECT_TRUE(h.call("set_owner", {{"deviceKey", key}, {"owner", nullptr}}).is_object());
    EXPECT_FALSE(json::Value::parse(tk_test::read_text(file))["by_device"].contains(key));

    h.state.demo.lock()->emplace();
    EXPECT_TRUE(h.call("set_owner", {{"deviceKey", key}, {"owner", ann}}).is_object());
    EXPECT_EQ(h.state.workspace->lock()->owners().at(key).name, "Ann");
    EXPECT_FALSE(json::Value::parse(tk_test::read_text(file))["by_device"].contains(key));
}

TEST(SetOwner, RefusesWhileTheStoreIsLocked) {
    Harness h;
    fs::create_directories(h.desktop.root / "Protected.sparsebundle");
    EXPECT_EQ(h.call("set_owner", {{"deviceKey", "mac:this"}, {"owner", {{"mine", true}, {"name", "Me"}}}}),
              "ERR Unlock first.");
    EXPECT_TRUE(h.state.workspace->lock()->owners().empty());
    EXPECT_FALSE(fs::exists(h.desktop.root / "Unlocked" / "owners.json"));
}

TEST(CloseAll, RefusesWhileBusyThenInDemoModeAndOtherwiseClosesEverything) {
    Harness h;
    h.open("iphone_backup", tk_test::demo_backup("today"), false);
    h.state.demo.lock()->emplace();
    {
        BusyMark pull;
        EXPECT_EQ(close_all(h.state, h.desktop).error(), "Wait for the pull or export in progress to finish.");
    }
    EXPECT_EQ(close_all(h.state, h.desktop).error(), "Exit demo mode first.");
    EXPECT_EQ(h.state.workspace->lock()->size(), 1u);
    h.state.demo.lock()->reset();
    h.fill_cache();
    EXPECT_TRUE(close_all(h.state, h.desktop).has_value());
    EXPECT_TRUE(h.state.workspace->lock()->empty());
    EXPECT_TRUE(h.state.message_cache.empty());
}

TEST(StartAndExit, OwnersAreLoadedAndOneTimeCopiesGoAtExit) {
    Harness h;
    h.tmp.write("com.larkspire.threadkeep/owners.json",
                R"({"by_device":{"iphone:ABC":{"mine":false,"name":"Ann","handles":[]}}})");
    load_owners(h.state, h.desktop);
    EXPECT_EQ(h.state.workspace->lock()->owners().at("iphone:ABC").name, "Ann");

    const fs::path once = h.phone_copy("2024-01-01 10.00.00", false);
    h.open("iphone_backup", once, false);
    on_exit(h.state, h.desktop);
    EXPECT_TRUE(h.state.workspace->lock()->empty());
    EXPECT_FALSE(fs::exists(once.parent_path()));
    EXPECT_EQ(h.state.workspace->lock()->owners().size(), 1u);
}

}  // namespace
}  // namespace threadkeep
