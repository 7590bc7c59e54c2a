// The people commands and the reading command through the dispatcher over the demo backups.
#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "demo_set.hpp"

namespace threadkeep {
namespace {

namespace fs = std::filesystem;

struct Opened : testing::Harness {
    json::Value opened;
    std::vector<std::int64_t> ids;  // every open chat

    Opened() {
        open("iphone_backup", tk_test::demo_backup("today"), false);
        opened = open("whatsapp_backup", tk_test::demo_backup("today"), true);
        for (const auto& c : opened["chats"]) ids.push_back(c["id"].get<std::int64_t>());
    }

    // The cached messages of the key, or null when the cache holds another key.
    MessageCache::Messages cached(std::vector<std::int64_t> key) {
        return state.message_cache.find(MessageCache::key_of(key)).messages;
    }
};

TEST(PeopleCommands, ReplyShapes) {
    Opened h;
    ASSERT_GE(h.ids.size(), 2u) << h.opened;
    auto people = h.call("people");
    ASSERT_TRUE(people.is_object()) << people;
    EXPECT_FALSE(people["people"].empty());
    EXPECT_TRUE(people["suggestions"].is_array());

    auto samples = h.call("people_samples", {{"chatIds", h.ids}});
    ASSERT_TRUE(samples.is_array()) << samples;
    EXPECT_EQ(samples.size(), 3u);
    EXPECT_EQ(h.call("people_samples", {{"chatIds", h.ids}, {"count", 1}}).size(), 1u);
    EXPECT_EQ(h.call("people_samples", {{"chatIds", h.ids}, {"count", -1}}),
              "ERR invalid args `count` for command `people_samples`: invalid value: integer `-1`, expected usize");

    auto view = h.call("master_record");
    ASSERT_TRUE(view.is_object()) << view;
    EXPECT_EQ(view.size(), 4u);
    EXPECT_FALSE(view["records"].empty());
    EXPECT_TRUE(view["kinds"].is_array());
    EXPECT_TRUE(view["days"].is_array());

    EXPECT_TRUE(h.call("people_photos").is_object());
}

TEST(PeopleCommands, PersonMessagesLoadsTheChatsThenThePicksGroupChats) {
    Opened h;
    auto people = h.call("people")["people"];
    // A person of a group chat: with no direct chats given, only the pick's group chats are read.
    const json::Value* in_group = nullptr;
    for (const auto& p : people)
        if (!p["group_chats"].empty()) in_group = &p;
    ASSERT_NE(in_group, nullptr) << people;
    json::Value pick = {{"count", 10}, {"group_chats", (*in_group)["group_chats"]}, {"handles", (*in_group)["handles"]}};
    auto samples = h.call("person_messages", {{"chatIds", json::Value::array()}, {"pick", pick}});
    ASSERT_TRUE(samples.is_array()) << samples;
    ASSERT_FALSE(samples.empty());
    for (const auto& s : samples) EXPECT_EQ(s["group"], true) << s;
    EXPECT_EQ(h.call("person_messages", {{"chatIds", json::Value::array()}, {"pick", json::Value::object()}}),
              "ERR invalid args `pick` for command `person_messages`: missing field `count`");
}

TEST(PeopleSearch, LoadsEveryChatOnceThroughTheCache) {
    Opened h;
    auto hits = h.call("people_search", {{"query", "deposit"}});
    ASSERT_TRUE(hits.is_array()) << hits;
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].size(), 3u) << hits;
    auto first = h.cached(h.ids);
    ASSERT_NE(first, nullptr);
    // Other words over the same sources: served from the cache, nothing loaded or stored.
    EXPECT_TRUE(h.call("people_search", {{"query", "zzz not written"}}).empty());
    EXPECT_EQ(h.cached(h.ids), first);
    // Reading one chat keeps the whole history beside it: the next search loads nothing.
    ASSERT_TRUE(h.call("read_messages", {{"chatIds", {h.ids[0]}}, {"ask", json::Value::object()}}).is_object());
    EXPECT_EQ(h.cached(h.ids), first);
    EXPECT_EQ(h.call("people_search", {{"query", "deposit"}}), hits);
    EXPECT_EQ(h.cached(h.ids), first);
    // A change of the sources drops it; the next search loads again.
    ASSERT_TRUE(h.call("remove_source", {{"index", 1}}).is_object());
    EXPECT_EQ(h.cached(h.ids), nullptr);
}

TEST(PeopleSearch, NothingOpenFindsNobody) {
    testing::Harness h;
    EXPECT_EQ(h.call("people_search", {{"query", "x"}}), json::Value::array());
    EXPECT_EQ(h.call("people"), json::Value::parse(R"({"people":[],"suggestions":[]})"));
}

TEST(ReadMessages, KeysAreSortedIdsWithDuplicatesKept) {
    Opened h;
    const std::int64_t a = h.ids[0], b = h.ids[1];
    const json::Value ask = {{"count", 2}};
    auto page = h.call("read_messages", {{"chatIds", {b, a}}, {"ask", ask}});
    ASSERT_TRUE(page.is_object()) << page;
    EXPECT_LE(page["entries"].size(), 2u);
    EXPECT_GT(page["total"].get<std::uint64_t>(), 0u);
    auto stored = h.cached({a, b});
    ASSERT_NE(stored, nullptr);
    // The same chats in another order: a hit, the same messages put back.
    EXPECT_EQ(h.call("read_messages", {{"chatIds", {a, b}}, {"ask", ask}}), page);
    EXPECT_EQ(h.cached({a, b}), stored);
    // [a, a] is another key than [a].
    h.call("read_messages", {{"chatIds", {a}}, {"ask", ask}});
    auto single = h.cached({a});
    h.call("read_messages", {{"chatIds", {a, a}}, {"ask", ask}});
    EXPECT_EQ(h.cached({a}), nullptr);
    EXPECT_NE(h.cached({a, a}), nullptr);
    EXPECT_NE(h.cached({a, a}), single);
    // Every change of the sources empties it; the next read sees the workspace as it is then.
    h.call("remove_source", {{"index", 1}});
    EXPECT_EQ(h.cached({a, a}), nullptr);
    EXPECT_EQ(h.call("read_messages", {{"chatIds", {a}}, {"ask", {{"start", -1}}}}),
              "ERR invalid args `ask` for command `read_messages`: invalid value: integer `-1`, expected u64");
}

TEST(Statistics, OverviewAndActivity) {
    Opened h;
    auto stats = h.call("data_stats");
    ASSERT_TRUE(stats.is_object()) << stats;
    auto all = h.call("activity_stats", {{"zone", nullptr}});
    ASSERT_TRUE(all.is_object()) << all;
    EXPECT_EQ(h.call("activity_stats", {{"chatIds", h.ids}, {"zone", "UTC"}}).size(), all.size());
    EXPECT_NE(h.call("activity_stats", {{"chatIds", {h.ids[0]}}}), all);
    EXPECT_EQ(h.call("activity_stats", {{"zone", "Mars/Olympus"}}), "ERR Unknown time zone: Mars/Olympus");
    // Someone else's phone without an owner: nothing is combined.
    h.open("iphone_backup", tk_test::demo_backup("ruvik"), true);
    for (std::string_view name : {"data_stats", "activity_stats"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(h.call(name).get<std::string>().starts_with("ERR Several devices are open."));
    }
}

TEST(MergesCommands, SaveLoadEmptyAndLocked) {
    testing::Harness h;
    const json::Value merges = json::Value::parse(R"({"pairs":[["+15550100","ann@example.com"]],"dismissed":[],"nicknames":{}})");
    EXPECT_EQ(h.call("merges_save", {{"merges", merges}}), nullptr);
    EXPECT_EQ(h.call("merges_load"), merges);
    EXPECT_EQ(h.call("merges_save", {{"merges", {{"pairs", 1}}}}).get<std::string>().substr(0, 44),
              "ERR invalid args `merges` for command `merge");
    EXPECT_EQ(h.call("merges_load"), merges);
    EXPECT_EQ(h.call("merges_save", {{"merges", {{"pairs", json::Value::array()}, {"dismissed", json::Value::array()},
                                                 {"nicknames", json::Value::object()}}}}),
              nullptr);
    EXPECT_FALSE(fs::exists(h.desktop.root / "merges.json"));
    EXPECT_EQ(h.call("merges_load"), json::Value::parse(R"({"pairs":[],"dismissed":[],"nicknames":{}})"));
    // A locked protected store: nothing is written under its empty mount point.
    fs::create_directories(h.desktop.root / "Protected.sparsebundle");
    EXPECT_EQ(h.call("merges_save", {{"merges", merges}}), "ERR Unlock first.");
}

}  // namespace
}  // namespace threadkeep
