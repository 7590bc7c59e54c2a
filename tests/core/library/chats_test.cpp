/*
 * Checks the chat list read from a Messages database: titles, members, counts, order, and which
 * damaged rows are left out. Each test first writes its rows, or drops a table, through the
 * database of a MessagesEnv, and only then opens the library and reads. The ids returned while
 * writing are kept, because the list comes back in its own order and chats are found again by id.
 * Reduced databases are covered too: some missing tables are errors, while a missing member table
 * is worked around.
 */
#include "library/chats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "address_books.hpp"
#include "foundation/changelog.hpp"
#include "messages_env.hpp"

namespace tk_core::library {
namespace {

using tk_test::at;
using tk_test::t0;

// The pointer leads into the list, so it lasts only as long as the list is alive and unchanged. An
// id that is not listed gives null, and the tests dereference the result directly, so ask only for
// chats that must be there.
const model::ChatSummary* by_id(const std::vector<model::ChatSummary>& list, std::int64_t id) {
    for (const auto& c : list)
        if (c.id == id) return &c;
    return nullptr;
}

TEST(MessagesChats, TitlesMembersCountsAndOrder) {
    tk_test::MessagesEnv env;
    auto& db = env.db;
    // The book writes the number with spaces and the handle below without them; the name "Bob
    // Stone" is still expected for it, so the match cannot be on the exact text.
    tk_test::write_mac_addressbook(db.file().parent_path() / "AddressBook-v22.abcddb",
                                   {{.first = "Bob", .last = "Stone", .phones = {"+1 555 0101"}}});
    const auto bob = db.handle("+15550101");
    // A handle without a service is still a member; its participant has an empty service.
    const auto alice = db.handle("alice@example.com", nullptr);
    const auto named = db.chat("chat9", {bob, alice}, {{"display_name", "Family"}, {"service_name", nullptr}});
    const auto blank = db.chat("+15550101", {bob, 999}, {{"display_name", "  "}});
    // A null identifier and an empty one are told apart: without members or a display name, the
    // first gives the title "Chat" with the row id, the second an empty title.
    const auto bare = db.chat(nullptr, {});
    const auto empty_id = db.chat("", {});
    // Style 43 makes a group even with a single member.
    const auto single_group = db.chat("chat5", {alice}, {{"style", 43}});
    const auto only_deleted = db.chat("deleted", {});
    const auto no_messages = db.chat("nothing", {});

    db.message(named, {{"guid", "N1"}, {"text", "a"}, {"date", t0 + 50}});
    // Two files on one message must give an attachment count of 2 and still leave the message
    // count of the chat at 3, so the message may not be counted once per file.
    const auto with_file = db.message(named, {{"guid", "N2"}, {"text", "b"}, {"date", t0 + 60}});
    db.attachment(with_file, {{"filename", "x.jpg"}});
    db.attachment(with_file, {{"filename", "y.jpg"}});
    // A date of 0 means undated: the message is counted but has no part in the first and last
    // dates.
    db.message(named, {{"guid", "N3"}, {"text", "undated"}, {"date", 0}});
    db.message(blank, {{"guid", "B1"}, {"text", "b"}, {"date", t0 + 10}});
    db.message(bare, {{"guid", "C1"}, {"text", "undated only"}, {"date", 0}});
    db.message(empty_id, {{"guid", "C2"}, {"text", "x"}, {"date", t0 + 20}});
    db.message(single_group, {{"guid", "S1"}, {"text", "x"}, {"date", t0 + 30}});
    // The row goes in without a chat, and only the recently deleted entry ties it to one. That
    // alone must be enough to list the chat.
    const auto gone = db.insert("message", {{"guid", "D1"}, {"text", "deleted"}, {"date", t0 + 40}});
    db.recently_deleted(only_deleted, gone, t0 + 45);
    db.message(no_messages, {{"guid", "X1"}, {"date", t0 + 70}});  // nothing to show: dropped

    auto lib = env.open(true, true);
    auto chats = lib.chats();
    ASSERT_TRUE(chats) << chats.error().message();
    // The last dates, as offsets from t0, are 60 for named, 40 for only_deleted, 30 for
    // single_group, 20 for empty_id and 10 for blank; bare has none. None of this follows the
    // order in which the chats were made.
    std::vector<std::int64_t> order;
    for (const auto& c : *chats) order.push_back(c.id);
    // Newest last message first; a chat without dates last; a chat without messages not at all.
    EXPECT_EQ(order, (std::vector<std::int64_t>{named, only_deleted, single_group, empty_id, blank, bare}));

    const auto* n = by_id(*chats, named);
    EXPECT_EQ(n->title, "Family");
    EXPECT_EQ(n->display_name, "Family");
    EXPECT_EQ(n->service, "");
    EXPECT_TRUE(n->is_group);
    EXPECT_EQ(n->participants, (std::vector<model::Participant>{{"+15550101", "iMessage", "Bob Stone"},
                                                                {"alice@example.com", "", std::nullopt}}));
    EXPECT_EQ(n->message_count, 3);
    EXPECT_EQ(n->attachment_count, 2);
    EXPECT_EQ(n->call_count, 0);
    EXPECT_EQ(n->first_date, at(t0 + 50));  // the undated message moves neither end
    EXPECT_EQ(n->last_date, at(t0 + 60));

    // A blank display name is none; the member whose handle is gone adds nobody.
    const auto* b = by_id(*chats, blank);
    EXPECT_FALSE(b->display_name);
    EXPECT_EQ(b->title, "Bob Stone");
    EXPECT_FALSE(b->is_group);
    EXPECT_EQ(b->participants.size(), 1u);

    EXPECT_EQ(by_id(*chats, bare)->title, fmt::format("Chat {}", bare));
    // Its one message is undated, so the chat has a count of 1 but no last date.
    EXPECT_FALSE(by_id(*chats, bare)->last_date);
    EXPECT_EQ(by_id(*chats, bare)->message_count, 1);
    EXPECT_EQ(by_id(*chats, empty_id)->title, "");
    EXPECT_TRUE(by_id(*chats, single_group)->is_group);
    EXPECT_EQ(by_id(*chats, only_deleted)->deleted_count, 1);
    EXPECT_EQ(by_id(*chats, only_deleted)->title, "deleted");

    // The tallies are kept: a second call reads the same.
    EXPECT_EQ(lib.chats(), chats);
}

TEST(MessagesChats, UnreadableRowsAreSkipped) {
    tk_test::MessagesEnv env;
    auto& db = env.db;
    const auto bob = db.handle("+15550101");
    const auto numeric = db.insert("handle", {{"id", 15550102}, {"service", "SMS"}});
    const auto chat = db.chat("ok", {bob, numeric});
    // The style is text where a number belongs, so the whole chat is left out although its message
    // is sound. That is why a single chat is expected below.
    const auto odd_style = db.chat("odd", {bob}, {{"style", "group"}});
    // A member row whose chat id is not a number must be passed over without failing the read.
    db.insert("chat_handle_join", {{"chat_id", "one"}, {"handle_id", bob}});
    db.message(chat, {{"guid", "A"}, {"text", "a"}, {"date", t0}});
    db.message(odd_style, {{"guid", "B"}, {"text", "b"}, {"date", t0}});
    auto lib = env.open();
    auto chats = lib.read_chats();
    ASSERT_TRUE(chats) << chats.error().message();
    ASSERT_EQ(chats->size(), 1u);
    EXPECT_EQ((*chats)[0].id, chat);
    // The handle whose id is not text is not in the map, so it adds no participant.
    EXPECT_EQ((*chats)[0].participants.size(), 1u);
    EXPECT_FALSE((*chats)[0].is_group);
}

// The tallies read fewer columns than the reader but must drop exactly the rows it cannot read: a
// value of another kind in any column, or text that is not UTF-8, and keep the odd values it reads.
TEST(MessagesChats, TalliesDropExactlyTheRowsTheReaderCannotRead) {
    // The value is stored in the named column of an otherwise ordinary message; readable says
    // whether the reader still returns that message.
    struct Case {
        const char* column;
        tk_test::SqlValue value;
        bool readable;
    };
    // The byte FF never occurs in valid UTF-8.
    const std::string bad_utf8 = "a\xFF";
    // Null is accepted in handle_id, service, date and part_count, but not in guid. Numbers are
    // not converted: a real is refused even when whole, as with 2000.0, and so are digits held as
    // text.
    const Case cases[] = {
        {"guid", tk_test::Blob{"G"}, false},
        {"guid", nullptr, false},
        {"guid", bad_utf8, false},
        {"text", bad_utf8, false},
        {"text", tk_test::Blob{"t"}, false},
        {"attributedBody", "not a blob", false},
        {"handle_id", 1.5, false},
        {"handle_id", nullptr, true},
        {"is_from_me", "yes", false},
        {"service", tk_test::Blob{"SMS"}, false},
        {"service", bad_utf8, false},
        {"service", nullptr, true},
        {"date", 12.5, false},
        {"date", "700000000", false},
        {"date", nullptr, true},
        {"associated_message_guid", tk_test::Blob{"p:0/X"}, false},
        {"associated_message_type", 2000.0, false},
        {"associated_message_emoji", bad_utf8, false},
        {"thread_originator_guid", 7, false},
        {"date_edited", 1.0, false},
        {"date_retracted", "0", false},
        {"item_type", "0", false},
        {"group_action_type", 0.5, false},
        {"group_title", tk_test::Blob{"T"}, false},
        {"balloon_bundle_id", bad_utf8, false},
        {"other_handle", "x", false},
        {"message_summary_info", "text", false},
        {"date_recovered", 2.5, false},
        {"part_count", "1", false},
        {"part_count", nullptr, true},
    };
    // All cases share one database, with one chat each, so chats[i] belongs to cases[i].
    tk_test::MessagesEnv env;
    std::vector<std::int64_t> chats;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto chat = env.db.chat(fmt::format("c{}", i), {});
        chats.push_back(chat);
        // The sound message keeps the chat listed when the odd one is dropped. Without it the chat
        // would have no messages, would be missing from the list, and by_id would return null.
        env.db.message(chat, {{"guid", fmt::format("ok{}", i)}, {"text", "kept"}, {"date", t0}});
        tk_test::Row odd = {{"guid", fmt::format("odd{}", i)}, {"text", "odd"}, {"date", t0 + 1}};
        // The usual value of the tested column is taken out first, so that the column is not given
        // twice. Columns that are not among the usual three are simply added.
        std::erase_if(odd, [&](const auto& col) { return col.first == cases[i].column; });
        odd.emplace_back(cases[i].column, cases[i].value);
        env.db.message(chat, odd);
    }
    auto lib = env.open();
    const auto all = tk_test::read(lib, chats);
    auto list = lib.read_chats();
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(fmt::format("{} #{}", cases[i].column, i));
        const auto read = std::ranges::count(all, chats[i], &model::Message::chat_id);
        // The sound message always counts, so a readable odd value makes 2 and an unreadable one
        // 1.
        EXPECT_EQ(read, cases[i].readable ? 2 : 1);
        // The tally is held against what the reader really returned, so the two cannot drift apart
        // unnoticed.
        EXPECT_EQ(by_id(*list, chats[i])->message_count, read);
    }
}

// Unlike the member table in the next test, these two tables have no substitute. The library is
// still opened, and the error comes from reading the chats, with the words of SQLite after the
// prefix.
TEST(MessagesChats, MissingTablesAreDatabaseErrors) {
    struct Case {
        const char* drop;
        const char* error;
    };
    const Case cases[] = {
        {"drop table handle", "Database error: no such table: handle"},
        {"drop table chat", "Database error: no such table: chat"},
    };
    for (const auto& c : cases) {
        // Each case needs a new database, since the drop is permanent.
        tk_test::MessagesEnv env;
        env.db.exec(c.drop);
        auto lib = env.open();
        auto chats = lib.read_chats();
        ASSERT_FALSE(chats);
        EXPECT_EQ(chats.error().message(), c.error);
    }
}

// Some tools make reduced copies without the member table: a one-to-one chat's member is its
// identifier, any other chat's are the handles its messages came from, so that no two
// conversations pass for one; the messages still read.
TEST(MessagesChats, AMissingMemberTableTakesMembersFromIdentifiersAndMessages) {
    tk_test::MessagesEnv env;
    auto& db = env.db;
    const auto bob = db.handle("+15550101");
    // The same number under another service is a handle of its own.
    const auto sms_bob = db.handle("+15550101", "SMS");
    const auto ann = db.handle("ann@example.com");
    const auto cy = db.handle("+15550103");
    const auto with_bob = db.chat("+15550101", {bob});
    const auto with_ann = db.chat("ann@example.com", {ann});
    // No handle has this identifier, so the member can come only from the chat row.
    const auto unknown_handle = db.chat("+15550199", {}, {{"service_name", "SMS"}});
    const auto no_service = db.chat("ann@example.com", {}, {{"service_name", nullptr}});
    const auto group = db.chat("chat77", {ann, cy}, {{"style", 43}});
    // A blank identifier names nobody, so this chat takes its member from the sender of its
    // message, the SMS handle of Bob.
    const auto blank_id = db.chat(" ", {});
    db.message(with_bob, {{"guid", "A"}, {"text", "hi"}, {"date", t0 + 5}, {"handle_id", bob}});
    db.message(with_ann, {{"guid", "B"}, {"text", "yo"}, {"date", t0 + 4}, {"handle_id", ann}});
    db.message(unknown_handle, {{"guid", "C"}, {"text", "c"}, {"date", t0 + 3}});
    db.message(no_service, {{"guid", "E"}, {"text", "e"}, {"date", t0 + 3}});
    db.message(group, {{"guid", "G1"}, {"text", "g"}, {"date", t0 + 2}, {"handle_id", cy}});
    // The user's own message has handle 0, which adds no member. In the same way the second
    // message from cy, G4, must not list cy twice.
    db.message(group, {{"guid", "G2"}, {"text", "g"}, {"date", t0 + 1}, {"handle_id", 0}, {"is_from_me", 1}});
    db.message(group, {{"guid", "G3"}, {"text", "g"}, {"date", t0 + 1}, {"handle_id", ann}});
    db.message(group, {{"guid", "G4"}, {"text", "g"}, {"date", t0 + 1}, {"handle_id", cy}});
    db.message(blank_id, {{"guid", "D"}, {"text", "d"}, {"date", t0}, {"handle_id", sms_bob}});
    // Dropped only after the chats are written, as their members go into this table. The member
    // lists given above are lost with it, so the participants below have to come from elsewhere.
    db.exec("drop table chat_handle_join");
    auto lib = env.open();
    auto chats = lib.chats();
    ASSERT_TRUE(chats) << chats.error().message();
    ASSERT_EQ(chats->size(), 6u);
    using P = model::Participant;
    EXPECT_EQ(by_id(*chats, with_bob)->participants, (std::vector<P>{{"+15550101", "iMessage", std::nullopt}}));
    EXPECT_EQ(by_id(*chats, with_ann)->participants, (std::vector<P>{{"ann@example.com", "iMessage", std::nullopt}}));
    // The chat's service; without one, the service of the handle the identifier names.
    EXPECT_EQ(by_id(*chats, unknown_handle)->participants, (std::vector<P>{{"+15550199", "SMS", std::nullopt}}));
    EXPECT_EQ(by_id(*chats, no_service)->participants, (std::vector<P>{{"ann@example.com", "iMessage", std::nullopt}}));
    EXPECT_EQ(by_id(*chats, group)->participants,
              (std::vector<P>{{"+15550103", "iMessage", std::nullopt}, {"ann@example.com", "iMessage", std::nullopt}}));
    EXPECT_TRUE(by_id(*chats, group)->is_group);
    // Without a display name the group is titled by its members, not by its identifier "chat77".
    EXPECT_EQ(by_id(*chats, group)->title, "+15550103, ann@example.com");
    EXPECT_EQ(by_id(*chats, blank_id)->participants, (std::vector<P>{{"+15550101", "SMS", std::nullopt}}));
    EXPECT_FALSE(by_id(*chats, blank_id)->is_group);
    // Six chats make four keys: with_bob and blank_id share one, with_ann and no_service share
    // another, and unknown_handle and group have their own.
    std::set<std::string> keys;
    for (const auto& c : *chats) keys.insert(changelog::chat_key(c));
    // The SMS and iMessage chats with Bob are one conversation, and so are the two with Ann, as with
    // the member table.
    EXPECT_EQ(keys.size(), 4u);
    // One chat has Bob under SMS and the other under iMessage, so the key may not depend on the
    // service.
    EXPECT_EQ(changelog::chat_key(*by_id(*chats, blank_id)), changelog::chat_key(*by_id(*chats, with_bob)));
    std::vector<std::int64_t> ids{with_bob};
    auto messages = lib.messages(ids);
    ASSERT_TRUE(messages) << messages.error().message();
    ASSERT_EQ(messages->size(), 1u);
    EXPECT_EQ((*messages)[0].text, "hi");
}

}  // namespace
}  // namespace tk_core::library
