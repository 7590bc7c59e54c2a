/*
 * Checks the chat list built from a message database and an optional call log. StoryChats writes
 * one set of fixture databases, loads the name directory through the already open message
 * connection, and compares whole summaries. EdgeChats starts with no known names, builds a small
 * database pair from SQL, and picks single chats out of the result by id. In both, calls either
 * widen an existing session or open a chat of their own, numbered upwards from 900'000'000. The
 * last test calls the placement step directly, because the list itself fails there.
 */
#include "whatsapp/chats.hpp"

#include <gtest/gtest.h>

#include "call_databases.hpp"
#include "fixture_db.hpp"
#include "temp_dir.hpp"
#include "whatsapp_backup.hpp"

namespace tk_core::whatsapp {
namespace {

using model::ChatSummary;
using model::Participant;
using time::UtcTime;

// Stays optional so that it compares directly with the first and last dates of a summary, which
// may be absent.
std::optional<UtcTime> at(double since_2001) { return time::seconds_since_2001(since_2001); }

// The default mode is read_write because listing chats adds an index to the message table, which a
// read-only connection cannot take. The result is dereferenced at once, so the file has to exist
// and open.
sqlite::Connection open(const std::filesystem::path& file, sqlite::Mode mode = sqlite::Mode::read_write) {
    return std::move(*sqlite::Connection::open(file, {.mode = mode}));
}

// An empty name means that nothing better than the handle was found. The handle is then what a
// title shows.
Participant wa(std::string handle, std::optional<std::string> name) {
    return {std::move(handle), "WhatsApp", std::move(name)};
}

// The fixture's story, read through its own directory.
struct StoryChats : ::testing::Test {
    // Members are built from top to bottom and destroyed in reverse. The directory has to exist
    // before the databases are written into it, and both connections are closed before it goes
    // away.
    tk_test::TempDir dir;
    tk_test::WhatsAppFiles files = tk_test::write_whatsapp_databases(dir.path());
    sqlite::Connection db = open(files.chat_storage);
    sqlite::Connection calls = open(files.call_history);
    // Contacts and LIDs are read from their paths, but push names come through the open message
    // connection, so db has to be declared above this line.
    Directory directory = Directory::load(files.contacts_v2, files.lid, db).value();
    contacts::Contacts book;

    // The number is stored with spaces, yet the tests expect it to name the handle
    // "+4915100000002" both in session 6 and inside the group, so matching does not depend on
    // spacing.
    void SetUp() override { book.add("+49 151 00000002", "Bob Book"); }
};

TEST_F(StoryChats, ListsSessionsAndCallOnlyChatsNewestFirst) {
    // The order follows the last date downwards, from 700'500'000 to 699'000'000, and mixes stored
    // sessions with call-only chats. The two call-only chats differ by who took part: one person
    // in 900'000'000, two in 900'000'001, which therefore counts as a group.
    auto list = chats(db, &calls, directory, book);
    ASSERT_TRUE(list) << list.error().message();
    const std::vector<ChatSummary> expected = {
        {900'000'001, "WhatsApp calls with Lid Lena, +4915100000004", std::nullopt, true, "WhatsApp", 0,
         {wa("+4915100000005", "Lid Lena"), wa("+4915100000004", std::nullopt)}, 0, 1, 0, 0, at(700'500'000),
         at(700'500'000), std::nullopt},
        {6, "Bob Book", std::nullopt, false, "WhatsApp", 0, {wa("+4915100000002", "Bob Book")}, 0, 1, 0, 0,
         at(700'400'000), at(700'400'000), std::nullopt},
        {5, "WhatsApp status updates", std::nullopt, false, "WhatsApp", 0, {}, 1, 0, 0, 0, at(700'300'000),
         at(700'300'000), std::nullopt},
        // Known only by a push name: titled with the partner name, the "~" name kept.
        {3, "Carlo Partner", std::nullopt, false, "WhatsApp", 0, {wa("+4915100000003", "~Carlo")}, 1, 0, 0, 0,
         at(700'200'000), at(700'200'000), std::nullopt},
        // The group call widens the last date beyond the messages.
        {2, "Family", "Family", true, "WhatsApp", 0,
         {wa("+4915100000001", "Anna WA"), wa("+4915100000002", "Bob Book"), wa("+4915100000003", "~Carlo")}, 4, 1, 0,
         0, at(700'100'000), at(700'100'400), std::nullopt},
        // Media counted only where the item has a local path (not the photo without one).
        {1, "Anna WA", std::nullopt, false, "WhatsApp", 0, {wa("+4915100000001", "Anna WA")}, 9, 1, 3, 0,
         at(700'000'000.25), at(700'000'800), std::nullopt},
        {900'000'000, "WhatsApp calls with +4915100000004", std::nullopt, false, "WhatsApp", 0,
         {wa("+4915100000004", std::nullopt)}, 0, 1, 0, 0, at(699'000'000), at(699'000'000), std::nullopt},
    };
    EXPECT_EQ(*list, expected);
    // The total equals the message counts of the list, 1 + 1 + 4 + 9 = 15. Calls do not add to it.
    EXPECT_EQ(total(db), 15);

    // Without the call log: no call counts and no call-only chats; session 6 is not listed.
    auto plain = chats(db, nullptr, directory, book);
    ASSERT_TRUE(plain);
    std::vector<std::int64_t> ids;
    for (const auto& c : *plain) ids.push_back(c.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{5, 3, 2, 1}));
    // Index 2 is the group, chat 2. Its last date falls back by 100 seconds to its newest message,
    // because the call at 700'100'400 is no longer seen.
    EXPECT_EQ((*plain)[2].last_date, at(700'100'300));
}

TEST_F(StoryChats, TheIndexChangesNoResult) {
    // A read-only copy cannot take the index: both must answer the same.
    const auto copy = dir / "copy.sqlite";
    // The copy has to be made before the first listing on db. That listing writes the index into
    // the file, and a later copy would already contain it.
    std::filesystem::copy_file(files.chat_storage, copy);
    auto ro = open(copy, sqlite::Mode::read_only);
    auto indexed = chats(db, &calls, directory, book);
    auto plain = chats(ro, &calls, directory, book);
    ASSERT_TRUE(indexed && plain);
    EXPECT_EQ(*indexed, *plain);
    // Proves that the writable connection really took the index, and that there is just one.
    // Without this check the comparison above would also pass if neither side had an index.
    auto st = db.prepare("select count(*) from sqlite_master where type = 'index' and tbl_name = 'ZWAMESSAGE'");
    ASSERT_TRUE(st && st->step() == sqlite::Step::row);
    EXPECT_EQ(st->integer(0).value_or(0), 1);
}

// Small databases for the rules the story does not reach.
struct EdgeChats : ::testing::Test {
    tk_test::TempDir dir;
    std::filesystem::path file = dir / "ChatStorage.sqlite";
    std::filesystem::path call_file = dir / "CallHistory.sqlite";
    // Directory and address book stay empty, so names can come only from the session and member
    // rows that a test inserts.
    Directory directory;
    contacts::Contacts book;

    // Writes both files, lists the chats and closes the connections on return. The paths are
    // fixed, so a test calls this once. A fatal assertion cannot be used in a function that
    // returns a value, so a failure is recorded and an empty list goes back.
    std::vector<ChatSummary> read(std::string_view sql, std::string_view calls_sql) {
        tk_test::make_sqlite(file, std::string(tk_test::whatsapp_chat_storage_schema) + std::string(sql));
        tk_test::make_sqlite(call_file, std::string(tk_test::whatsapp_calls_schema) + std::string(calls_sql));
        auto db = open(file);
        auto calls = open(call_file);
        auto list = chats(db, &calls, directory, book);
        EXPECT_TRUE(list) << list.error().message();
        return list.value_or(std::vector<ChatSummary>{});
    }

    // Returns a reference into the list, which therefore has to outlive it. An unknown id records
    // a failure and gives an empty summary, so the remaining checks still run.
    static const ChatSummary& find(const std::vector<ChatSummary>& list, std::int64_t id) {
        static const ChatSummary none{};
        for (const auto& c : list) {
            if (c.id == id) return c;
        }
        ADD_FAILURE() << "no chat " << id;
        return none;
    }
};

TEST_F(EdgeChats, TitlesAndParticipants) {
    // The session values are id, identifier, partner name and session type. Sessions 5 and 6 test
    // the "@g.us" ending against types 0 and 3, session 4 has type 2, and session 7 has just a
    // zero and a null date.
    auto list = read(R"(
        insert into ZWACHATSESSION values
          (1, '4915100000004@s.whatsapp.net', 'Dora P', 0),
          (2, null, 'Someone', 0),
          (3, '1203@g.us', '  ', 1),
          (4, '4915100000005@s.whatsapp.net', null, 2),
          (5, '1204@g.us', 'Suffix group', 0),
          (6, '1205@g.us', 'Status group', 3),
          (7, '4915100000006@s.whatsapp.net', 'Seven', 0);
        insert into ZWAGROUPMEMBER values (1, 5, '4915100000007@s.whatsapp.net', 'Member Name'), (2, 6, 'x@s.whatsapp.net', null);
        insert into ZWAMESSAGE (Z_PK, ZCHATSESSION, ZMESSAGEDATE) values
          (1, 1, 100), (2, 2, 200), (3, 3, 300), (4, 4, 400), (5, 5, 500), (6, 6, 600), (7, 7, 0), (8, 7, null),
          (9, 2, 'text date');
    )",
                     "");
    // The resolved name is the handle itself: it wins over the partner name.
    EXPECT_EQ(find(list, 1).title, "+4915100000004");
    // The handle is the part before the domain with a plus in front. The resolved name equals it,
    // so the participant carries no name.
    EXPECT_EQ(find(list, 1).participants, (std::vector<Participant>{wa("+4915100000004", std::nullopt)}));
    // A text date wins max(), which makes the grouped row unreadable: the session is skipped.
    EXPECT_EQ(std::ranges::count(list, 2, &ChatSummary::id), 0);
    // A name of two spaces counts as no name: the title becomes the generic one and no display
    // name is kept.
    const auto& blank_group = find(list, 3);
    EXPECT_EQ(blank_group.title, "WhatsApp group");
    EXPECT_EQ(blank_group.display_name, std::nullopt);
    EXPECT_TRUE(blank_group.is_group);
    EXPECT_TRUE(blank_group.participants.empty());
    EXPECT_EQ(find(list, 4).participants, (std::vector<Participant>{wa("+4915100000005", std::nullopt)}));
    EXPECT_FALSE(find(list, 4).is_group);
    // The "@g.us" ending is enough to make a group although the stored type is 0. The member's own
    // name is marked with "~".
    const auto& suffix = find(list, 5);
    EXPECT_TRUE(suffix.is_group);
    EXPECT_EQ(suffix.participants, (std::vector<Participant>{wa("+4915100000007", "~Member Name")}));
    // Type 3 fixes the title whatever the session is called. The stored name survives as display
    // name, and the member row is still read.
    const auto& status = find(list, 6);
    EXPECT_EQ(status.title, "WhatsApp status updates");
    EXPECT_EQ(status.display_name, "Status group");
    EXPECT_EQ(status.participants.size(), 1u);
    // A date of 0 as the earliest value gives no first date.
    EXPECT_EQ(find(list, 7).first_date, std::nullopt);
    // The dates 0 and null give a maximum of 0, which also counts as no date. A chat without a
    // last date sorts behind the dated ones, as the next check shows.
    EXPECT_EQ(find(list, 7).last_date, std::nullopt);
    EXPECT_EQ(list.back().id, 7);
}

TEST_F(EdgeChats, EmptyJidGivesAnEmptyTitle) {
    // The same session as number 2 in the test above, without the text date that hid it there. The
    // null identifier reads as an empty handle, the resolved name equals that handle, and so it
    // wins over "Someone".
    auto list = read(R"(
        insert into ZWACHATSESSION values (2, null, 'Someone', 0);
        insert into ZWAMESSAGE (Z_PK, ZCHATSESSION, ZMESSAGEDATE) values (2, 2, 200);
    )",
                     "");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title, "");
    EXPECT_EQ(list[0].participants, (std::vector<Participant>{wa("", std::nullopt)}));
}

TEST_F(EdgeChats, PlacesCalls) {
    // The last value of a call row points at its participant set, so calls 1, 6 and 7 share the
    // set with the one number ending in 1. Calls 3 and 4 hold the same two people in opposite
    // order, and call 5 has no set.
    auto list = read(R"(
        insert into ZWACHATSESSION values
          (1, '4915100000001@s.whatsapp.net', null, 0),
          (2, '1203@g.us', 'Group', 1),
          (3, '4915100000002@s.whatsapp.net', null, 2),
          (4, '4915100000009@s.whatsapp.net', null, 0);
        insert into ZWAMESSAGE (Z_PK, ZCHATSESSION, ZMESSAGEDATE) values (1, 1, 1000), (2, 2, 1000), (3, 3, 1000);
    )",
                     R"(
        insert into ZWACDCALLEVENTPARTICIPANT (Z1PARTICIPANTS, ZJIDSTRING) values
          (1, '4915100000001@s.whatsapp.net'),
          (2, '4915100000002@s.whatsapp.net'),
          (3, '4915100000003@s.whatsapp.net'), (3, '4915100000001@s.whatsapp.net'),
          (4, '4915100000001@s.whatsapp.net'), (4, '4915100000003@s.whatsapp.net');
        insert into ZWACDCALLEVENT values
          (1, 'group call', 900, 1, 1, '1203@g.us', null, 1),
          (2, 'type 2 partner', 2000, 1, 1, null, null, 2),
          (3, 'pair', 3000, 1, 1, null, null, 3),
          (4, 'pair again', 4000, 1, 1, null, null, 4),
          (5, 'nobody', 5000, 1, 1, null, null, null),
          (6, 'one to one', 1100, 1, 1, null, null, 1),
          (7, 'no date', 0, 1, 1, null, null, 1);
    )");
    // The group call goes to the group although its one participant has a session of their own.
    EXPECT_EQ(find(list, 2).call_count, 1);
    // The call at 900 is older than the group's message at 1000, so it moves the first date back.
    EXPECT_EQ(find(list, 2).first_date, at(900));
    // A call dated 0 lowers the first date to nothing.
    EXPECT_EQ(find(list, 1).call_count, 2);
    EXPECT_EQ(find(list, 1).first_date, std::nullopt);
    EXPECT_EQ(find(list, 1).last_date, at(1100));
    // A session of another type takes no single-partner calls.
    EXPECT_EQ(find(list, 3).call_count, 0);
    // The call at 2000 opens a call-only chat, although session 3 belongs to the same number,
    // because that session has type 2.
    EXPECT_EQ(find(list, 900'000'000).title, "WhatsApp calls with +4915100000002");
    // One chat for the pair in either order, participants in the first call's order.
    const auto& pair = find(list, 900'000'001);
    EXPECT_EQ(pair.call_count, 2);
    EXPECT_EQ(pair.title, "WhatsApp calls with +4915100000003, +4915100000001");
    EXPECT_TRUE(pair.is_group);
    EXPECT_EQ(pair.first_date, at(3000));
    EXPECT_EQ(pair.last_date, at(4000));
    // With no participants the list of names is empty and the title ends after its space. Such a
    // chat is not a group, unlike the pair above.
    EXPECT_EQ(find(list, 900'000'002).title, "WhatsApp calls with ");
    EXPECT_FALSE(find(list, 900'000'002).is_group);
    // Session 4 has neither a message nor a call, so it is left out.
    EXPECT_EQ(std::ranges::count(list, 4, &ChatSummary::id), 0);
}

TEST_F(EdgeChats, MissingTablesAndCounts) {
    tk_test::make_sqlite(file, "create table ZWAMESSAGE (Z_PK integer primary key, ZCHATSESSION);");
    tk_test::make_sqlite(call_file, std::string(tk_test::whatsapp_calls_schema) + R"(
        insert into ZWACDCALLEVENTPARTICIPANT (Z1PARTICIPANTS, ZJIDSTRING) values (1, '4915100000001@s.whatsapp.net');
        insert into ZWACDCALLEVENT values (1, 'c', 10, 1, 1, '1203@g.us', null, 1);
    )");
    auto db = open(file);
    auto calls = open(call_file);
    EXPECT_EQ(total(db), 0);
    // Without sessions every call goes to a chat of its own.
    const auto rows = load_calls(calls).value();
    // Placement is called directly because the full list fails on this database. Call 1 names a
    // group and has one participant, but with no session to match either, it gets the first
    // call-only id.
    auto placement = place(db, rows, directory, book).value();
    EXPECT_EQ(placement.chat_of_call, (std::unordered_map<std::int64_t, std::int64_t>{{1, 900'000'000}}));
    auto list = chats(db, &calls, directory, book);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().kind(), library::Error::Kind::database);
    // The member table is optional; the session table is the one the list cannot do without.
    EXPECT_EQ(list.error().detail(), "no such table: ZWACHATSESSION");

    auto missing = sqlite::Connection::open(dir / "empty.sqlite", {.mode = sqlite::Mode::create});
    // A new file has no message table at all, and the total is 0 rather than an error.
    EXPECT_EQ(total(*missing), 0);
}

}  // namespace
}  // namespace tk_core::whatsapp
