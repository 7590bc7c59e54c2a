/*
 * Checks how a call history database becomes chats and messages. The fixture builds a small
 * database in which nearly every row is a special case, plus a contact book with two names. Rows
 * go from load() to groups(), which puts calls with the same set of contact keys together and
 * numbers the groups. Those numbers are the chat ids that chats() reports and messages() takes as
 * its filter, so the expectations of the later tests depend on the order in which load() returns
 * the rows.
 */
#include "calls/calls.hpp"

#include <gtest/gtest.h>

#include <map>

#include "fixture_db.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace tk_core::calls {
namespace {

using model::CallDirection;
using model::CallMedia;
using time::UtcTime;

// Stored call dates count seconds from 2001-01-01 00:00 UTC, which is 978307200 in Unix time. A
// ZDATE of 100 is therefore Unix time 978307300.
std::optional<UtcTime> at2001(std::int64_t seconds) { return UtcTime::from_unix(978'307'200 + seconds); }

// The database is built anew for each test, so a test may update or drop its tables without
// affecting the others. The folder is declared before the connection, so the connection is
// destroyed first and the file is closed before its folder goes.
struct CallHistory : ::testing::Test {
    tk_test::TempDir dir;
    std::optional<sqlite::Connection> db;
    contacts::Contacts book;

    void SetUp() override {
        const auto file = dir / "CallHistory.storedata";
        // Apart from the primary keys the columns have no declared type, so SQLite keeps each
        // value as given, including a text date and a fractional flag. Handles 1 and 3 are one
        // number written two ways, and handles 4 and 0 are one address in different letter case.
        // Handle 5 has no digits and handle 6 is null.
        tk_test::make_sqlite(file, R"(
            create table ZCALLRECORD (Z_PK integer primary key, ZUNIQUE_ID, ZDATE, ZDURATION, ZCALLTYPE, ZORIGINATED,
              ZANSWERED, ZDISCONNECTED_CAUSE, ZSERVICE_PROVIDER, ZADDRESS, ZHASMESSAGE);
            create table ZHANDLE (Z_PK integer primary key, ZVALUE);
            create table Z_2REMOTEPARTICIPANTHANDLES (Z_2REMOTEPARTICIPANTCALLS, Z_4REMOTEPARTICIPANTHANDLES);
            insert into ZHANDLE values (1, '+1 (555) 0100'), (2, 'ann@example.com'), (3, '15550100'),
              (4, 'carl@example.com'), (5, 'nodigits'), (6, null), (0, 'CARL@example.com');
            insert into ZCALLRECORD values
              (1, 'u1', 100, 0, 1, 1, null, null, 'com.apple.Telephony', null, 0),
              (2, 'u2', 200, 12, 1, 0, 0, 5, '', null, null),
              (3, 'u3', 300, 0, 1, 0, 1, null, null, null, null),
              (4, 'u4', 400, 0, 1, 0, null, null, null, null, null),
              (5, null, 500, 0, 1, null, null, null, '', '+1 555 0100', null),
              (6, '', 600, 65, 8, 0, 1, null, 'com.apple.FaceTime', null, null),
              (7, 'u7', 700, 0, null, 0, null, null, '', null, null),
              (8, 'u8', 800, 30, 16, 1, 1, null, 'COM.APPLE.FACETIME', null, null),
              (9, 'u9', 900, 5, 2, 1, 1, null, 'group.net.whatsapp.WhatsApp', null, null),
              (10, 'u10', 1000, 0, 3, 0, null, null, 'whatsapp', '', null),
              (11, 'u11', null, 0.4, 1, 1, 1, null, null, null, null),
              (12, 'u12', 1100, -5, 1, 1, null, null, null, null, null),
              (13, 'u13', 1200, 20, 1, 0, null, null, null, null, 1),
              (14, 'u14', 'not a date', 1, 1, 0, null, null, null, null, null),
              (15, 'u15', 1300, 0, 99, null, null, null, 'com.apple.FaceTime', null, null),
              (16, 'u16', 1400, 0, 5, null, null, null, 'ärztin', null, null),
              (17, 'u17', 1500, 1, 1, 0, 1.5, null, null, null, null);
            insert into Z_2REMOTEPARTICIPANTHANDLES values (1, 1), (2, 3), (3, 1), (4, 1), (6, 2), (7, 1),
              (8, 4), (8, 2), (9, 2), (9, 0), (11, 5), (11, 6), (12, 1), (13, 1), (15, 2), (16, 1), (17, 1);
        )");
        // Opened for writing because a later test changes the dates and drops a table.
        db = std::move(*sqlite::Connection::open(file, {.mode = sqlite::Mode::read_write}));
        // Only Bob and Ann have names here; the carl address is left out so that titles also show
        // a bare handle.
        book.add("+1 555 0100", "Bob");
        book.add("ann@example.com", "Ann");
    }

    // Asks for chats 1 to 4, the four groups this fixture yields, and keys the result by row id so
    // a test can look up a call by its Z_PK.
    std::map<std::int64_t, model::Message> all_messages() {
        std::vector<std::int64_t> ids = {1, 2, 3, 4};
        std::map<std::int64_t, model::Message> out;
        auto list = messages(*db, book, ids);
        for (auto& m : *list) out.emplace(m.row_id, std::move(m));
        return out;
    }
};

TEST_F(CallHistory, LoadsRowsWithParticipants) {
    auto rows = load(*db).value();
    std::vector<std::int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    // No date sorts first; row 14 (a text date) and 17 (a real flag) do not convert.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 15, 16}));
    // Call 11 comes first, so rows[n] is call n for n from 1 to 10. Call 11 is also linked to the
    // null handle 6, which adds no participant.
    EXPECT_EQ(rows[0].participants, std::vector<std::string>{"nodigits"});
    EXPECT_EQ(rows[5].participants, std::vector<std::string>{"+1 555 0100"});  // from ZADDRESS
    EXPECT_EQ(rows[8].participants, (std::vector<std::string>{"ann@example.com", "carl@example.com"}));  // by handle
    // Call 9 was linked to handle 2 first and then to handle 0, yet handle 0 leads because
    // participants are sorted by handle number.
    EXPECT_EQ(rows[9].participants, (std::vector<std::string>{"CARL@example.com", "ann@example.com"}));
    // Call 10 has no linked handle and an empty ZADDRESS, which is not taken as a participant.
    EXPECT_TRUE(rows[10].participants.empty());
    // Null flags stay unset and do not become false: ZANSWERED is null here, while the stored 0 in
    // ZHASMESSAGE reads as false.
    EXPECT_EQ(rows[1], (Row{1, "u1", 100, 0, 1, true, std::nullopt, std::nullopt, "com.apple.Telephony",
                            {"+1 (555) 0100"}, false}));
}

TEST_F(CallHistory, GroupsByTheSetOfContactKeys) {
    auto rows = load(*db).value();
    auto g = groups(rows);
    // Groups are numbered from 1 as they first appear in load order: call 11 opens group 1, call 1
    // opens 2, call 6 opens 3 and call 8 opens 4.
    ASSERT_EQ(g.list.size(), 4u);
    // The handle as written in the first call of the group; no participants and no key share a group.
    EXPECT_EQ(g.list[0], (Group{1, {"nodigits"}}));
    EXPECT_EQ(g.list[1], (Group{2, {"+1 (555) 0100"}}));
    EXPECT_EQ(g.list[2], (Group{3, {"ann@example.com"}}));
    EXPECT_EQ(g.list[3], (Group{4, {"ann@example.com", "carl@example.com"}}));
    EXPECT_EQ(g.of_call.at(2), 2);   // bare digits join the number written with a plus
    EXPECT_EQ(g.of_call.at(9), 4);   // [A, B] and [B, A]
    EXPECT_EQ(g.of_call.at(10), 1);  // no participants
}

TEST_F(CallHistory, ChatsLatestFirst) {
    // The namespace is spelled out because the new variable has the same name as the function and
    // hides it within its own initialiser.
    auto chats = calls::chats(*db, book);
    ASSERT_TRUE(chats);
    ASSERT_EQ(chats->size(), 4u);
    // The order follows each chat's latest call: 1400 for chat 2, 1300 for chat 3, 1000 for chat 1
    // and 900 for chat 4.
    const auto& bob = (*chats)[0];
    EXPECT_EQ(bob.id, 2);
    EXPECT_EQ(bob.title, "Calls with Bob");
    EXPECT_EQ(bob.participants, (std::vector<model::Participant>{{"+1 (555) 0100", "Calls", "Bob"}}));
    // Calls 1, 2, 3, 4, 5, 7, 12, 13 and 16 belong here. They count as calls and leave the message
    // count at 0.
    EXPECT_EQ(bob.call_count, 9);
    EXPECT_EQ(bob.message_count, 0);
    EXPECT_EQ(bob.first_date, at2001(100));
    EXPECT_EQ(bob.last_date, at2001(1400));
    EXPECT_FALSE(bob.is_group);
    EXPECT_EQ(bob.service, "Calls");

    EXPECT_EQ((*chats)[1].id, 3);
    const auto& unknown = (*chats)[2];
    EXPECT_EQ(unknown.title, "Calls with nodigits");
    EXPECT_EQ(unknown.first_date, std::nullopt);  // its smallest date is 0
    EXPECT_EQ(unknown.last_date, at2001(1000));
    const auto& group = (*chats)[3];
    // The participants are those of call 8, the first of the group, so the address appears in
    // lower case and not as call 9 has it. A participant without a contact name is shown by
    // handle.
    EXPECT_EQ(group.title, "Calls with Ann, carl@example.com");
    EXPECT_TRUE(group.is_group);
    EXPECT_EQ(group.participants[0], (model::Participant{"ann@example.com", "Calls", "Ann"}));
}

TEST_F(CallHistory, MessagesTellTheCall) {
    auto m = all_messages();
    struct Case {
        std::int64_t id;
        std::string text, service, sender;
    };
    // Duration and answered flag combine: 12 s with a 0 flag tells both, 0 s with a 1 flag says
    // "answered", and an incoming call with neither gets no note. A duration of 0.4 prints as 0 s,
    // but -5 counts as none. Without a direction the text says "with" and the sender is the
    // service. Call 8 is recognised as FaceTime despite its capitals, while its service label
    // stays as stored. Call 16 gets a capital only where its provider name opens the sentence.
    const Case cases[] = {
        {1, "Outgoing phone call to Bob \u00B7 no duration recorded", "Phone", "Me"},
        {2, "Incoming phone call from Bob \u00B7 12 s \u00B7 recorded as not answered", "Phone", "Bob"},
        {3, "Incoming phone call from Bob \u00B7 answered, no duration recorded", "Phone", "Bob"},
        {4, "Incoming phone call from Bob", "Phone", "Bob"},
        {5, "Phone call with Bob", "Phone", "Phone"},
        {6, "Incoming FaceTime video call from Ann \u00B7 1 min 05 s", "FaceTime", "Ann"},
        {7, "Incoming Phone call (call history type 0) from Bob", "Phone", "Bob"},
        {8, "Outgoing FaceTime audio call to Ann, carl@example.com \u00B7 30 s", "COM.APPLE.FACETIME", "Me"},
        {9, "Outgoing WhatsApp call (call history type 2) to CARL@example.com, Ann \u00B7 5 s", "WhatsApp", "Me"},
        {10, "Incoming whatsapp call (call history type 3) from ", "whatsapp", "whatsapp"},
        {11, "Outgoing phone call to nodigits \u00B7 0 s", "Phone", "Me"},
        {12, "Outgoing phone call to Bob \u00B7 no duration recorded", "Phone", "Me"},
        {13, "Incoming phone call from Bob \u00B7 20 s \u00B7 the call history records a message for this call", "Phone",
         "Bob"},
        {15, "FaceTime call (type 99) with Ann", "FaceTime", "FaceTime"},
        {16, "\u00C4rztin call (call history type 5) with Bob", "\u00E4rztin", "\u00E4rztin"},
    };
    // The loop below only visits the expected ids, so an extra message would go unnoticed without
    // this count.
    ASSERT_EQ(m.size(), std::size(cases));
    for (const auto& c : cases) {
        const auto& msg = m.at(c.id);
        EXPECT_EQ(msg.text, c.text) << c.id;
        EXPECT_EQ(msg.service, c.service) << c.id;
        EXPECT_EQ(msg.call->service, c.service) << c.id;
        EXPECT_EQ(msg.sender_label, c.sender) << c.id;
    }
}

TEST_F(CallHistory, MessageFields) {
    auto m = all_messages();
    const auto& two = m.at(2);
    // The guid is built from ZUNIQUE_ID. A null one falls back to the row number, as in
    // call-row:5, but an empty one does not and leaves a bare "call:".
    EXPECT_EQ(two.guid, "call:u2");
    EXPECT_EQ(two.chat_id, 2);
    EXPECT_EQ(two.date, at2001(200));
    EXPECT_FALSE(two.is_from_me);
    // The handle is the one linked to this very call, not the spelling that the chat took from its
    // first call.
    EXPECT_EQ(two.sender_handle, "15550100");
    EXPECT_EQ(two.kind, model::MessageKind::call);
    EXPECT_EQ(two.call, (model::CallInfo{"Phone", {"15550100"}, 12, 5, 1, CallMedia::voice, CallDirection::incoming,
                                         std::nullopt, false, std::nullopt}));
    EXPECT_EQ(m.at(5).guid, "call-row:5");
    EXPECT_EQ(m.at(5).call->direction, std::nullopt);
    // Call 5 has a participant but no direction, so nobody is named as the sender.
    EXPECT_EQ(m.at(5).sender_handle, std::nullopt);
    EXPECT_EQ(m.at(6).guid, "call:");
    EXPECT_EQ(m.at(6).call->media, CallMedia::video);
    EXPECT_EQ(m.at(7).call->media, CallMedia::other);
    EXPECT_EQ(m.at(8).call->media, CallMedia::voice);
    EXPECT_EQ(m.at(1).call->has_message, false);
    EXPECT_EQ(m.at(13).call->has_message, true);
    EXPECT_TRUE(m.at(1).is_from_me);
    // A message needs a date, so a call without one is placed at the start of 2001. The chat
    // summary leaves its first date empty instead.
    EXPECT_EQ(m.at(11).date, UtcTime::apple_epoch());
}

TEST_F(CallHistory, MessagesOfChosenChatsKeepLoadOrder) {
    // Chat 77 does not exist and is passed over without an error.
    const std::vector<std::int64_t> ann = {3, 77};
    std::vector<std::int64_t> ids;
    auto list = messages(*db, book, ann);
    for (const auto& m : *list) ids.push_back(m.row_id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{6, 15}));
    // An empty choice means no chats, not all of them.
    EXPECT_TRUE(messages(*db, book, std::vector<std::int64_t>{})->empty());
}

TEST_F(CallHistory, TotalAndEarliest) {
    // Calls 14 and 17 are counted too, although load() leaves them out.
    EXPECT_EQ(total(*db), 17);
    // min() of the column puts numbers before text.
    EXPECT_EQ(earliest(*db), at2001(100));
    // With a stored 0 as the smallest date the answer is empty; the search does not move on to the
    // next call at 200.
    ASSERT_TRUE(db->exec("update ZCALLRECORD set ZDATE = 0 where Z_PK = 1"));
    EXPECT_EQ(earliest(*db), std::nullopt);
    // A database without the call table counts as an empty history, not as a failure.
    ASSERT_TRUE(db->exec("drop table ZCALLRECORD"));
    EXPECT_EQ(total(*db), 0);
    EXPECT_EQ(earliest(*db), std::nullopt);
    EXPECT_TRUE(chats(*db, book)->empty());
}

TEST(CallHistoryOlder, WithoutJoinTableOrMessageColumn) {
    tk_test::TempDir dir;
    // Here ZADDRESS is the sole source of participants, and ZHASMESSAGE does not exist.
    tk_test::make_sqlite(dir / "c.storedata", R"(
        create table ZCALLRECORD (Z_PK integer primary key, ZUNIQUE_ID, ZDATE, ZDURATION, ZCALLTYPE, ZORIGINATED,
          ZANSWERED, ZDISCONNECTED_CAUSE, ZSERVICE_PROVIDER, ZADDRESS);
        insert into ZCALLRECORD values (1, 'a', 10, 0, 1, 1, null, null, null, '+1 555 0100'),
          (2, 'b', 20, 0, 1, 1, null, null, null, ''), (3, 'c', null, 0, 1, 1, null, null, null, null);
    )");
    auto db = sqlite::Connection::open(dir / "c.storedata", {.mode = sqlite::Mode::read_write});
    auto rows = load(*db).value();
    ASSERT_EQ(rows.size(), 3u);
    // Call 3 has no date and sorts first, which puts call 1 at index 1.
    EXPECT_EQ(rows[1].participants, std::vector<std::string>{"+1 555 0100"});
    EXPECT_TRUE(rows[0].participants.empty());
    EXPECT_TRUE(rows[2].participants.empty());
    // A missing column leaves the value unset, which differs from a stored 0 that reads as false.
    for (const auto& r : rows) EXPECT_EQ(r.has_message, std::nullopt);
    // The chat of calls that all lack a date goes last.
    ASSERT_TRUE(db->exec("update ZCALLRECORD set ZDATE = null; update ZCALLRECORD set ZDATE = 5 where Z_PK = 1"));
    auto chats = calls::chats(*db, contacts::Contacts{});
    ASSERT_EQ(chats->size(), 2u);
    EXPECT_EQ((*chats)[0].title, "Calls with +1 555 0100");
    // This wording is for a chat without participants. In the fixture above the same kind of group
    // took "nodigits" from its first call.
    EXPECT_EQ((*chats)[1].title, "Calls with an unknown number");
    EXPECT_EQ((*chats)[1].last_date, std::nullopt);
    EXPECT_EQ((*chats)[1].participants.size(), 0u);
}

TEST(CallHistoryPath, UnderTheHomeFolder) {
    // The variable takes the place of the home folder, so the result does not depend on the
    // machine running the test.
    tk_test::ScopedEnv home("TK_TEST_HOME", "/home/someone");
    EXPECT_EQ(default_path(), std::filesystem::path("/home/someone/Library/Application Support/CallHistoryDB/CallHistory.storedata"));
}

}  // namespace
}  // namespace tk_core::calls
