/*
 * Checks how WhatsApp call records are read from a SQLite database and turned into messages.
 * load_calls reads the rows, joining each call to its aggregate and participants, and call_message
 * then words one row as a message using the contacts. The fixture fills a database with calls that
 * are plain, grouped, incomplete or malformed, and its tests look at the rows, the text and the
 * remaining message fields. The last tests build databases of their own, two lacking tables and
 * one generated in bulk.
 */
#include "whatsapp/calls.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "call_databases.hpp"
#include "fixture_db.hpp"
#include "temp_dir.hpp"

namespace tk_core::whatsapp {
namespace {

using model::CallDirection;
using model::CallMedia;
using time::UtcTime;

constexpr const char* bob = "4915100000001@s.whatsapp.net";

struct WhatsAppCalls : ::testing::Test {
    // Declared before the connection because members are destroyed in reverse order: the database
    // closes first, and its folder is removed after that.
    tk_test::TempDir dir;
    std::optional<sqlite::Connection> db;
    // Stays empty, so the names in the expected messages come from the contacts alone.
    Directory directory;
    contacts::Contacts book;

    void SetUp() override {
        const auto file = dir / "CallHistory.sqlite";
        tk_test::make_sqlite(file, tk_test::whatsapp_calls_schema);
        // Participants hang on the aggregate, not on the call: call 9 gets the two people of
        // aggregate 5, while call 5 gets none of them. The aggregate's values after its key are
        // incoming, video and missed. Calls 4, 5 and 6 share aggregate 3 and calls 7 and 8 share
        // aggregate 4, whose flags are null, so both grouping and unknown direction are covered.
        tk_test::make_sqlite(file, R"(
            insert into ZWAAGGREGATECALLEVENT values
              (1, 1, 0, 0), (2, 1, 0, 1), (3, 0, 1, 0), (4, null, null, null), (5, 1, 1, 0), (6, 1, 0, 0),
              (7, 0, 0, 1);
            insert into ZWACDCALLEVENTPARTICIPANT (Z1PARTICIPANTS, ZJIDSTRING) values
              (1, '4915100000001@s.whatsapp.net'), (2, '4915100000001@s.whatsapp.net'),
              (5, '4915100000002@s.whatsapp.net'), (5, '4915100000003@s.whatsapp.net'),
              (6, '4915100000002@s.whatsapp.net'), (6, cast(X'FF' as text)), (6, '4915100000003@s.whatsapp.net'),
              (null, 'nobody@s.whatsapp.net'), (3, null);
            insert into ZWACDCALLEVENT values
              (1, 'c1', 600000000.5, 75, 1, '', '', 1),
              (2, 'c2', 600000100, 0, 2, null, null, 2),
              (3, null, null, null, null, null, null, null),
              (4, 'c4', 600000300, 10, null, null, null, 3),
              (5, 'c5', 600000301, 3725, null, null, null, 3),
              (6, 'c6', 600000302, 0, null, null, null, 3),
              (7, 'c7', 600000400, -4, null, null, null, 4),
              (8, 'c8', 600000401, 59.5, null, null, null, 4),
              (9, '', 600000500, 30, null, 'grp@g.us', '4915100000004@s.whatsapp.net', 5),
              (10, 'c10', 600000600, 30, null, null, null, 6),
              (11, 'c11', 'not a date', 1, null, null, null, null),
              (12, X'00', 600000700, 1, null, null, null, null),
              (13, 'c13', 600000800, 1, 1.5, null, null, null),
              (14, 'c14', 600000900, 0, null, null, null, 7);
        )");
        db = std::move(*sqlite::Connection::open(file, {.mode = sqlite::Mode::read_write}));
        // Written with spaces on purpose: the lookup has to match it with the bare digits of the
        // WhatsApp address.
        book.add("+49 151 00000001", "Bob");
        book.add("+49 151 00000004", "Creator Cleo");
    }

    // Keyed by row id so that a test can pick a call without knowing its place in date order.
    std::map<std::int64_t, model::Message> messages() {
        std::map<std::int64_t, model::Message> out;
        // Kept in a named variable, because looping straight over the value of a temporary result
        // could leave the loop reading a destroyed object.
        const auto rows = load_calls(*db).value();
        for (const auto& row : rows) out.emplace(row.id, call_message(row, 42, directory, book));
        return out;
    }
};

TEST_F(WhatsAppCalls, LoadsRowsInDateOrderAndSkipsUnreadableOnes) {
    auto rows = load_calls(*db).value();
    std::vector<std::int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    // Row 3 has no date (NULL sorts first); 11, 12 and 13 hold values of the wrong type.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 1, 2, 4, 5, 6, 7, 8, 9, 10, 14}));

    const auto& first = rows[1];
    // The empty group and creator strings stored for call 1 come back as no value, just like
    // nulls.
    EXPECT_EQ(first, (CallRow{1, "c1", 600000000.5, 75, 1, std::nullopt, std::nullopt, {bob}, 1, true, false, false}));
    const auto& none = rows[0];
    // A missing duration reads as 0, and without an aggregate the event count is 0 while the three
    // flags stay unknown instead of false.
    EXPECT_EQ(none, (CallRow{3, std::nullopt, 0, 0, std::nullopt, std::nullopt, std::nullopt, {}, 0, std::nullopt,
                             std::nullopt, std::nullopt}));
    // A participant row with ill-formed UTF-8 is left out; the others keep their order.
    EXPECT_EQ(rows[9].participants,
              (std::vector<std::string>{"4915100000002@s.whatsapp.net", "4915100000003@s.whatsapp.net"}));
    EXPECT_EQ(rows[8].group_jid, "grp@g.us");
}

TEST_F(WhatsAppCalls, EventCountsMatchACountPerCall) {
    // The grouped count must agree with counting the events of each call's aggregate one by one.
    auto st = db->prepare(
        "select c.Z_PK, (select count(*) from ZWACDCALLEVENT x where x.Z1CALLEVENTS = c.Z1CALLEVENTS) "
        "from ZWACDCALLEVENT c");
    // Also holds the rows that load_calls skips, so the comparison below runs over the loaded rows
    // and looks each one up here.
    std::map<std::int64_t, std::int64_t> want;
    ASSERT_EQ(st->for_each([&](const sqlite::Statement& r) { want[*r.integer(0)] = *r.integer(1); }), sqlite::Step::done);
    const auto rows = load_calls(*db).value();
    for (const auto& row : rows) EXPECT_EQ(row.event_count, want.at(row.id)) << row.id;
    // In SQL null equals nothing, not even another null, so a call without an aggregate does not
    // count even itself.
    EXPECT_EQ(want.at(3), 0);
    EXPECT_EQ(want.at(4), 3);
}

TEST_F(WhatsAppCalls, MessagesTellTheCall) {
    auto m = messages();
    struct Case {
        std::int64_t id;
        std::string text;
        std::string sender;
        std::optional<std::string> handle;
    };
    // The first placeholder is the number of other calls, one less than the group's size, and the
    // second the plural ending: three calls give "2 other calls", two give "1 other call". The
    // text is not a compile-time constant, hence fmt::runtime.
    const std::string grouped = " \u00B7 WhatsApp recorded this with {} other call{}; type and direction are stored once for all of them";
    // Durations are rounded to whole seconds before they are split: 59.5 becomes 1 min 00 s, and
    // 3725 is 3600 + 2 * 60 + 5, or 1 h 02 min 05 s. Zero and the negative -4 both read as no
    // duration recorded. An outgoing call is sent by Me, and one of unknown direction by WhatsApp,
    // without a handle.
    const Case cases[] = {
        {1, "Incoming WhatsApp voice call with Bob \u00B7 1 min 15 s", "Bob", "+4915100000001"},
        {2, "Missed incoming WhatsApp voice call with Bob \u00B7 no duration recorded", "Bob", "+4915100000001"},
        {3, "WhatsApp call \u00B7 no duration recorded", "WhatsApp", std::nullopt},
        {4, "Outgoing WhatsApp video call \u00B7 10 s" + fmt::format(fmt::runtime(grouped), 2, "s"), "Me", std::nullopt},
        {5, "Outgoing WhatsApp video call \u00B7 1 h 02 min 05 s" + fmt::format(fmt::runtime(grouped), 2, "s"), "Me",
         std::nullopt},
        {7, "WhatsApp call \u00B7 no duration recorded" + fmt::format(fmt::runtime(grouped), 1, ""), "WhatsApp",
         std::nullopt},
        {8, "WhatsApp call \u00B7 1 min 00 s" + fmt::format(fmt::runtime(grouped), 1, ""), "WhatsApp", std::nullopt},
        // A group call's sender is its creator, even with several participants.
        {9,
         "Incoming WhatsApp video call with +4915100000002, +4915100000003 \u00B7 30 s",
         "Creator Cleo", "+4915100000004"},
        // Two participants and no creator: nobody to name.
        {10, "Incoming WhatsApp voice call with +4915100000002, +4915100000003 \u00B7 30 s", "WhatsApp", std::nullopt},
        {14, "Missed WhatsApp voice call \u00B7 no duration recorded", "Me", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto& msg = m.at(c.id);
        EXPECT_EQ(msg.text, c.text) << c.id;
        EXPECT_EQ(msg.sender_label, c.sender) << c.id;
        EXPECT_EQ(msg.sender_handle, c.handle) << c.id;
        // The flag has to agree with the label, so it is derived from the expected sender instead
        // of being listed per case.
        EXPECT_EQ(msg.is_from_me, c.sender == "Me") << c.id;
    }
}

TEST_F(WhatsAppCalls, MessageFields) {
    auto m = messages();
    const auto& one = m.at(1);
    EXPECT_EQ(one.guid, "wa-call:c1");
    EXPECT_EQ(one.chat_id, 42);
    EXPECT_EQ(one.row_id, 1);
    // Stored dates count seconds from 2001-01-01 UTC, which is 978'307'200 s after the Unix epoch.
    // The half second of 600000000.5 must survive as 500'000'000 ns.
    EXPECT_EQ(one.date, UtcTime::from_unix(978'307'200 + 600'000'000, 500'000'000));
    EXPECT_EQ(one.service, "WhatsApp");
    EXPECT_EQ(one.kind, model::MessageKind::call);
    EXPECT_EQ(one.call, (model::CallInfo{"WhatsApp", {"+4915100000001"}, 75, 1, 1, CallMedia::voice,
                                         CallDirection::incoming, false, std::nullopt, std::nullopt}));

    // No aggregate: nothing is known of direction, media or companions.
    const auto& bare = m.at(3);
    // With no call id the guid is built from the row id, under a different prefix so that it
    // cannot collide with one made from a call id.
    EXPECT_EQ(bare.guid, "wa-call-row:3");
    // A call without a date is placed at second 0 of the stored scale, not dropped.
    EXPECT_EQ(bare.date, UtcTime::apple_epoch());
    EXPECT_EQ(bare.call, (model::CallInfo{"WhatsApp", {}, 0, std::nullopt, 0, CallMedia::other, std::nullopt,
                                          std::nullopt, std::nullopt, std::nullopt}));
    // Counts the call itself too: calls 4, 5 and 6 give 3, where the message text speaks of 2
    // others.
    EXPECT_EQ(m.at(4).call->recorded_together, 3u);
    EXPECT_EQ(m.at(4).call->direction, CallDirection::outgoing);
    EXPECT_EQ(m.at(4).call->media, CallMedia::video);
    // An empty call id would make every such call one; it gets the row's id instead.
    EXPECT_EQ(m.at(9).guid, "wa-call-row:9");
}

// A database without the call tables is a normal case: the load succeeds with an empty list
// instead of an error.
TEST(WhatsAppCallsDatabase, WithoutTablesThereAreNoCalls) {
    tk_test::TempDir dir;
    tk_test::make_sqlite(dir / "x.sqlite", "create table other (a);");
    auto db = sqlite::Connection::open(dir / "x.sqlite", {.mode = sqlite::Mode::read_write});
    EXPECT_TRUE(load_calls(*db).value().empty());
}

// Participants are optional. Without their table the call still loads, and its direction still
// comes from the aggregate.
TEST(WhatsAppCallsDatabase, WithoutParticipantTableCallsHaveNone) {
    tk_test::TempDir dir;
    const auto file = dir / "x.sqlite";
    tk_test::make_sqlite(file, tk_test::whatsapp_calls_schema);
    tk_test::make_sqlite(file, R"(
        drop table ZWACDCALLEVENTPARTICIPANT;
        insert into ZWAAGGREGATECALLEVENT values (1, 1, 0, 0);
        insert into ZWACDCALLEVENT values (1, 'a', 1, 1, null, null, null, 1);
    )");
    auto db = sqlite::Connection::open(file, {.mode = sqlite::Mode::read_write});
    auto rows = load_calls(*db).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].participants.empty());
    EXPECT_EQ(rows[0].incoming, true);
}

// Runs the load over a larger set: all 300 generated calls must come through, with none skipped as
// unreadable.
TEST(WhatsAppCallsDatabase, GeneratedCallsAllLoad) {
    tk_test::TempDir dir;
    tk_test::generate_whatsapp_calls(dir / "g.sqlite", 300, 20);
    auto db = sqlite::Connection::open(dir / "g.sqlite", {.mode = sqlite::Mode::read_write});
    auto rows = load_calls(*db).value();
    EXPECT_EQ(rows.size(), 300u);
    // The earliest call shares its aggregate with two others, so the generated data covers grouped
    // calls as well.
    EXPECT_EQ(rows[0].event_count, 3);
}

}  // namespace
}  // namespace tk_core::whatsapp
