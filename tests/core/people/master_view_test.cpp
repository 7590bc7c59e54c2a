/*
 * Checks the combined view over the copies open in a workspace: how much each copy adds to its
 * record, what devices share, and the totals by person and by day. Most tests build backups with
 * known guids, open them into a Workspace and compare the view's counts with numbers worked out by
 * hand. The order in which libraries are added matters, since a copy's index is its place in that
 * order. Owners and change logs are set up before the libraries that depend on them are opened.
 */
#include "people/master_view.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <tuple>

#include "../workspace/workspace_env.hpp"
#include "demo_set.hpp"
#include "foundation/changelog.hpp"
#include "platform/platform.hpp"

namespace tk_core::master_view {
namespace {

namespace fs = std::filesystem;
using tk_test::at;
using tk_test::t0;
using tk_test::WorkspaceEnv;
using workspace::Workspace;

// A one-to-one chat with +15550101 holding messages with these guids, one second apart.
void one_chat(tk_test::Backup& b, std::initializer_list<const char*> guids, std::int64_t from = t0) {
    const auto h = b.db->handle("+15550101");
    const auto chat = b.db->chat("+15550101", {h});
    // The guid doubles as the text, and from goes up by one second with each message, so the list
    // order is also the date order.
    for (const char* g : guids) b.db->message(chat, {{"guid", g}, {"text", g}, {"date", from++}, {"handle_id", h}});
}

// A failure is recorded and an empty view returned, so the caller's size checks fail as well.
MasterView view_of(const Workspace& ws) {
    auto v = master_view(ws);
    if (!v) ADD_FAILURE() << v.error().message();
    return v.value_or(MasterView{});
}

// Collects one counter from every copy of a record, in the order of the copies, so that a test can
// compare them all at once.
std::vector<std::uint64_t> field(const MasterRecord& r, std::uint64_t MasterCopy::*f) {
    std::vector<std::uint64_t> out;
    for (const auto& c : r.copies) out.push_back(c.*f);
    return out;
}

// First total with this label, or null. The pointer refers into the view, which has to stay alive
// while it is used.
const PersonTotal* total_for(const MasterView& v, std::string_view label) {
    for (const auto& t : v.people)
        if (t.label == label) return &t;
    return nullptr;
}

TEST(MasterView, EmptyWorkspace) {
    const auto v = view_of(Workspace{});
    EXPECT_TRUE(v.records.empty());
    EXPECT_TRUE(v.people.empty());
    EXPECT_TRUE(v.days.empty());
    // The exact text also fixes the order of the keys, and that empty lists are written out rather
    // than omitted.
    EXPECT_EQ(json::dump(to_json(v)), R"({"records":[],"kinds":[],"people":[],"days":[]})");
}

TEST(MasterView, OneCopy) {
    WorkspaceEnv env;
    auto b = env.backup("b", "abc123", at(t0 + 100));
    one_chat(b, {"A", "B", "C"});
    const auto h = b.db->handle("+15550102");
    const auto group = b.db->chat("chat9", {h, b.db->handle("+15550103")}, {{"style", 43}});
    b.db->message(group, {{"guid", "G"}, {"text", "in a group"}, {"date", t0}, {"handle_id", h}});
    Workspace ws;
    tk_test::add(ws, env.open(b.source()));
    const auto v = view_of(ws);
    ASSERT_EQ(v.records.size(), 1u);
    const auto& r = v.records[0];
    EXPECT_EQ(r.kind, "messages");
    EXPECT_EQ(r.device, ws.libraries()[0].device().label);
    // Three messages in the one-to-one chat and one in the group. With a single copy, its entries,
    // its adds and the record's total are all the same 4.
    EXPECT_EQ(r.total, 4u);
    EXPECT_EQ(r.shared, 0u);
    EXPECT_EQ(field(r, &MasterCopy::entries), std::vector<std::uint64_t>{4});
    EXPECT_EQ(field(r, &MasterCopy::adds), std::vector<std::uint64_t>{4});
    EXPECT_EQ(field(r, &MasterCopy::device_adds), std::vector<std::uint64_t>{4});
    EXPECT_EQ(field(r, &MasterCopy::pull_adds), std::vector<std::uint64_t>{0});
    EXPECT_EQ(r.copies[0].copied, at(t0 + 100));
    ASSERT_EQ(r.devices.size(), 1u);
    // The device repeats the record's numbers, as it is the only one: all 4 messages are found
    // nowhere else and none comes from the logs.
    EXPECT_EQ(r.devices[0], (DeviceShare{r.device, 4, 4, 4, 0}));
    // The group chat's message counts for nobody.
    ASSERT_EQ(v.people.size(), 1u);
    EXPECT_EQ(v.people[0], (PersonTotal{0, "Messages", 3, 0}));
}

TEST(MasterView, EachPersonsDaysCountTheirOwnMessages) {
    // Days are cut at local midnight, so the zone is fixed to make the offsets below fall on known
    // dates.
    tk_test::ScopedEnv zone("TZ", "UTC");
    WorkspaceEnv env;
    auto b = env.backup("b", "abc123", at(t0 + 100'000));
    const auto ha = b.db->handle("+15550101"), hb = b.db->handle("+15550102");
    const auto a = b.db->chat("+15550101", {ha}), c = b.db->chat("+15550102", {hb});
    // t0 is 20:26:40 UTC: midnight comes 12,800 s later. The chats' messages interleave in time,
    // and one chat's run goes on across midnight.
    const std::tuple<std::int64_t, std::int64_t, std::int64_t> rows[] = {
        {a, ha, 0},      {c, hb, 10},     {a, ha, 20},     {a, ha, 12'790}, {a, ha, 12'810},
        {a, ha, 12'820}, {c, hb, 13'000}, {c, hb, 13'020}, {c, hb, 13'030}};
    int n = 0;
    for (const auto& [chat, handle, offset] : rows) {
        const std::string guid = "M" + std::to_string(++n);
        b.db->message(chat, {{"guid", guid}, {"text", guid}, {"date", t0 + offset}, {"handle_id", handle}});
    }
    Workspace ws;
    tk_test::add(ws, env.open(b.source()));
    const auto v = view_of(ws);
    // The test does not know which number each person gets, so it identifies them by their message
    // counts, 5 and 4, which differ on purpose.
    std::map<std::uint64_t, std::uint64_t> totals;  // person -> messages
    for (const auto& t : v.people) totals[t.person] += t.total;
    std::map<std::pair<std::uint64_t, std::string>, std::uint64_t> days;  // (messages of the person, day)
    for (const auto& d : v.days) {
        EXPECT_EQ(d.label, "Messages");
        days[{totals[d.person], d.day}] += d.count;
    }
    // The first chat has offsets 0, 20 and 12,790 before midnight and 12,810 and 12,820 after it,
    // giving 3 and 2. The second has 10 before and 13,000, 13,020 and 13,030 after, giving 1 and
    // 3.
    const std::map<std::pair<std::uint64_t, std::string>, std::uint64_t> expected = {
        {{5, "2023-03-08"}, 3}, {{5, "2023-03-09"}, 2}, {{4, "2023-03-08"}, 1}, {{4, "2023-03-09"}, 3}};
    EXPECT_EQ(days, expected);
}

TEST(MasterView, OlderPullsAddWhatTheNewerLacks) {
    WorkspaceEnv env;
    auto older = env.backup("older", "abc123", at(t0 + 100));
    auto newer = env.backup("newer", "abc123", at(t0 + 200));
    one_chat(older, {"A", "B", "GONE", "vm:1"});
    one_chat(newer, {"A", "B", "NEW", "vm:1"});
    Workspace ws;
    tk_test::add(ws, env.open(older.source()));
    tk_test::add(ws, env.open(newer.source()));
    const auto v = view_of(ws);
    ASSERT_EQ(v.records.size(), 1u);
    const auto& r = v.records[0];
    // The older backup was opened first and has index 0, yet the newer one leads the list.
    EXPECT_EQ(field(r, &MasterCopy::index), (std::vector<std::uint64_t>{1, 0})) << "newest first";
    // The newest copy adds all 4 of its messages. The older one adds only GONE and its own vm:1,
    // because such an id is not matched between copies, while A and B are already there.
    EXPECT_EQ(field(r, &MasterCopy::adds), (std::vector<std::uint64_t>{4, 2})) << "GONE and the synthetic id";
    EXPECT_EQ(field(r, &MasterCopy::device_adds), (std::vector<std::uint64_t>{4, 2}));
    EXPECT_EQ(r.total, 6u);
    ASSERT_EQ(r.devices.size(), 1u);
    // Counts what the leading copy holds, before the older one adds its 2.
    EXPECT_EQ(r.devices[0].latest, 4u);
    EXPECT_EQ(r.devices[0].total, 6u) << "A, B, GONE, NEW and two synthetic copies";
    const auto* messages = total_for(v, "Messages");
    ASSERT_NE(messages, nullptr);
    EXPECT_EQ(messages->total, 6u);
    // The share of the 6 that the newest copy lacks: GONE and the older vm:1.
    EXPECT_EQ(messages->older, 2u);
}

TEST(MasterView, APartialCopyComesLast) {
    WorkspaceEnv env;
    auto complete = env.backup("complete", "abc123", at(t0 + 100));
    auto partial = env.backup("partial", "abc123", at(t0 + 200));
    one_chat(complete, {"A"});
    one_chat(partial, {"A", "ONLY-HERE"});
    Workspace ws;
    // Opened without attachments, which makes it the lesser copy although it is the newer of the
    // two.
    tk_test::add(ws, env.open(partial.source(), /*attachments=*/false));
    tk_test::add(ws, env.open(complete.source()));
    const auto v = view_of(ws);
    const auto& r = v.records.at(0);
    // The complete copy has index 1 and still comes first: completeness goes before date.
    EXPECT_EQ(field(r, &MasterCopy::index), (std::vector<std::uint64_t>{1, 0}));
    EXPECT_EQ(r.devices.at(0).latest, 1u) << "from the complete copy";
    EXPECT_FALSE(r.copies[1].partial) << "partial marks WhatsApp database files only";
    // ONLY-HERE counts as older because the leading copy lacks it, even though it sits in the more
    // recent backup.
    EXPECT_EQ(total_for(v, "Messages")->older, 1u);
}

TEST(MasterView, DevicesOfOneOwnerShareARecord) {
    struct Case {
        const char* name;
        std::string second_name;  // the second phone's name: equal labels must stay two devices
    };
    for (const Case& c : {Case{"different labels", "Other Phone"}, Case{"equal labels", "Test Phone"}}) {
        SCOPED_TRACE(c.name);
        WorkspaceEnv env;
        auto one = env.backup("one", "aaa111", at(t0 + 100));
        auto two = env.backup("two", "bbb222", at(t0 + 200), c.second_name);
        one_chat(one, {"SHARED", "ONE", "vm:1"});
        one_chat(two, {"SHARED", "TWO", "vm:1"});
        Workspace ws;
        // The keys hold the device ids in capitals, although the backups were made with small
        // letters. Both phones get the same owner, which is what puts them in one record.
        ws.set_owners({{"iphone:AAA111", workspace::default_owner()}, {"iphone:BBB222", workspace::default_owner()}});
        tk_test::add(ws, env.open(one.source()));
        tk_test::add(ws, env.open(two.source()));
        const auto v = view_of(ws);
        ASSERT_EQ(v.records.size(), 1u);
        const auto& r = v.records[0];
        // The second library has the later backup, so its label is named first.
        EXPECT_EQ(r.device, ws.libraries()[1].device().label + " and " + ws.libraries()[0].device().label);
        // SHARED once, ONE, TWO and a vm:1 from each phone make 5, of which only SHARED is on
        // both.
        EXPECT_EQ(r.total, 5u);
        EXPECT_EQ(r.shared, 1u);
        ASSERT_EQ(r.devices.size(), 2u);
        for (const auto& d : r.devices) {
            EXPECT_EQ(d.total, 3u);
            EXPECT_EQ(d.only, 2u) << "its own message and its synthetic copy";
        }
    }
}

// A conversation on the phones of two owners: each owner has a record, but the kind's total counts
// the shared message once, and a device's `only` is what no other open device holds, whoever owns it.
TEST(MasterView, KindTotalsCountAMessageOnceOverOwners) {
    struct Case {
        const char* name;
        devices::Owner second;
        // How many records the owners lead to; the other expected numbers are the same in both
        // cases.
        std::size_t records;
    };
    const Case cases[] = {
        {"one owner", workspace::default_owner(), 1},
        {"two owners", devices::Owner{false, "Ruvik", {"+15550101"}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkspaceEnv env;
        auto one = env.backup("one", "aaa111", at(t0 + 100));
        auto two = env.backup("two", "bbb222", at(t0 + 200), "Other Phone");
        one_chat(one, {"SHARED", "ONE", "vm:1"});
        one_chat(two, {"SHARED", "TWO", "vm:1"});
        Workspace ws;
        ws.set_owners({{"iphone:AAA111", workspace::default_owner()}, {"iphone:BBB222", c.second}});
        tk_test::add(ws, env.open(one.source()));
        tk_test::add(ws, env.open(two.source()));
        const auto v = view_of(ws);
        ASSERT_EQ(v.records.size(), c.records);
        ASSERT_EQ(v.kinds.size(), 1u);
        // 5 messages with 1 shared, whoever owns the phones. With two owners each record holds 3,
        // so adding the records up would give 6 and count SHARED twice.
        EXPECT_EQ(v.kinds[0], (KindTotal{"messages", 5, 1}));
        for (const auto& r : v.records) {
            for (const auto& d : r.devices) {
                SCOPED_TRACE(d.device);
                EXPECT_EQ(d.total, 3u);
                // Only SHARED is on the other phone, so 3 - 1 = 2 even when that phone belongs to
                // another record.
                EXPECT_EQ(d.only, 2u) << "its own message and its synthetic copy";
            }
        }
    }
}

TEST(MasterView, OtherPeoplesPhonesHaveRecordsOfTheirOwn) {
    WorkspaceEnv env;
    fs::create_directories(env.dir / "Messages");
    tk_test::MessagesDb mac(env.dir / "Messages/chat.db");
    mac.message(mac.chat("+15550101", {mac.handle("+15550101")}), {{"guid", "M"}, {"text", "m"}, {"date", t0}});
    auto one = env.backup("one", "aaa111", at(t0));
    auto two = env.backup("two", "bbb222", at(t0));
    one_chat(one, {"X"});
    one_chat(two, {"Y"});
    Workspace ws;
    // Only the two phones are given owners here; the Mac's library keeps whatever the workspace
    // assumes.
    ws.set_owners({{"iphone:AAA111", devices::Owner{false, "Ann", {}}}, {"iphone:BBB222", devices::Owner{false, "Bo", {}}}});
    tk_test::add(ws, env.open(library::MacLibrary{env.dir / "Messages"}));
    tk_test::add(ws, env.open(one.source()));
    tk_test::add(ws, env.open(two.source()));
    const auto v = view_of(ws);
    ASSERT_EQ(v.records.size(), 3u);
    // The three records follow the order in which the libraries were added, each led by its own
    // copy.
    EXPECT_EQ(v.records[0].copies.at(0).index, 0u);
    EXPECT_EQ(v.records[1].copies.at(0).index, 1u);
    EXPECT_EQ(v.records[2].copies.at(0).index, 2u);
}

TEST(MasterView, LoggedMessagesKeptOnlyByTheLogs) {
    WorkspaceEnv env;
    auto older = env.backup("older", "abc123", at(t0 + 100));
    auto newer = env.backup("newer", "abc123", at(t0 + 300));
    one_chat(older, {"HELD"});
    one_chat(newer, {"KEPT"});
    const fs::path changes = platform::app_dir() / "changes";
    // The backup folder gets a small file naming the folder of its change logs. The temporary
    // stream is closed at the end of this statement, so the text is on disk before the backup is
    // opened.
    std::ofstream(newer.dir / "changes.dir") << changes.string();
    changelog::ChangeLog log;
    log.kind = "messages";
    // Has to match the device of the two backups, again with its id in capitals.
    log.device_key = "iphone:ABC123";
    log.older_at = at(t0 + 100);
    log.newer_at = at(t0 + 200);
    // The id is derived from newer_at and kind, so both must be set first.
    log.id = changelog::log_id(log.newer_at, log.kind);
    for (const char* guid : {"HELD", "ONLY-LOGGED"}) {
        changelog::LoggedMessage m;
        m.guid = guid;
        // The epoch stands for a message without a date, which is why the day counts at the end
        // leave it out.
        m.date = time::UtcTime::apple_epoch();
        m.service = "iMessage";
        m.chat_key = "Messages|false|15550101";
        log.removed.push_back(m);
    }
    // Saved before the libraries are opened, so that the log is there to be found.
    ASSERT_TRUE(changelog::save(changes, log));
    Workspace ws;
    tk_test::add(ws, env.open(older.source()));
    tk_test::add(ws, env.open(newer.source()));
    const auto v = view_of(ws);
    const auto& r = v.records.at(0);
    EXPECT_EQ(r.kept_from_logs, 1u) << "HELD is held by the older copy";
    // HELD, KEPT and ONLY-LOGGED. The log also lists HELD, but a message that an open copy holds
    // is not counted again.
    EXPECT_EQ(r.total, 3u);
    EXPECT_EQ(r.devices.at(0).kept_from_logs, 1u);
    const auto* messages = total_for(v, "Messages");
    ASSERT_NE(messages, nullptr);
    EXPECT_EQ(messages->total, 3u);
    // HELD from the older copy and ONLY-LOGGED from the log; only KEPT is in the newest copy.
    EXPECT_EQ(messages->older, 2u);
    std::uint64_t on_days = 0;
    for (const auto& d : v.days) on_days += d.count;
    EXPECT_EQ(on_days, 2u) << "the logged message without a date counts on no day";
}

TEST(MasterView, CallsAndDaysByLabel) {
    // Fixes the zone so that the days do not depend on the machine that runs the test.
    tk_test::ScopedEnv zone("TZ", "Europe/Berlin");
    const auto& today = tk_test::demo_set().samples.at(0);
    Workspace ws;
    for (const auto& source : today.sources) tk_test::add(ws, WorkspaceEnv::open(source));
    const auto v = view_of(ws);
    std::vector<std::string> kinds;
    for (const auto& r : v.records) kinds.push_back(r.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"messages", "whatsapp", "calls"}));
    EXPECT_NE(total_for(v, "Phone and FaceTime calls"), nullptr);
    EXPECT_NE(total_for(v, "WhatsApp"), nullptr);
    // Two separate sums over people and over days, added up by label. They can agree only if no
    // message is dropped or counted twice on the way to its day.
    std::map<std::string, std::uint64_t> by_label_total, by_label_days;
    for (const auto& t : v.people) by_label_total[t.label] += t.total;
    for (const auto& d : v.days) {
        by_label_days[d.label] += d.count;
        // A day is written as year, month and day with dashes, such as 2023-03-08, which is 10
        // characters.
        EXPECT_EQ(d.day.size(), 10u);
    }
    EXPECT_EQ(by_label_total, by_label_days) << "every demo message has a date";
}

}  // namespace
}  // namespace tk_core::master_view
