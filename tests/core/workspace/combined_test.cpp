// The open sources seen as one message store: combined ids, merged copies, owners applied.
#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

#include "foundation/changelog.hpp"
#include "demo_set.hpp"
#include "platform/platform.hpp"
#include "whatsapp_backup.hpp"
#include "workspace_env.hpp"

namespace tk_core::workspace {
namespace {

namespace fs = std::filesystem;
using tk_test::at;
using tk_test::t0;
using tk_test::WorkspaceEnv;

// Ids come out in the order the chat listing gives them, already combined across sources, so they
// can go straight into load().
std::vector<std::int64_t> all_chat_ids(const Workspace& ws) {
    std::vector<std::int64_t> ids;
    for (const auto& c : tk_test::chats_of(ws)) ids.push_back(c.id);
    return ids;
}

library::LoadedHistory load_all(const Workspace& ws) {
    // The fatal gtest assertions return without a value, so they cannot be used in a function with
    // a result. A failed load is recorded with ADD_FAILURE, and the caller goes on with an empty
    // history.
    auto loaded = ws.load(all_chat_ids(ws));
    if (!loaded) ADD_FAILURE() << loaded.error().message();
    return loaded.value_or(library::LoadedHistory{});
}

// A one-to-one chat with +15550101 holding the given (guid, text, date) messages.
void one_chat(tk_test::Backup& b, std::initializer_list<std::tuple<const char*, const char*, std::int64_t>> rows) {
    // One handle row serves both the chat and its messages. Guids are inserted as given, so a test
    // may repeat one within a chat to get duplicates inside a single source.
    const auto h = b.db->handle("+15550101");
    const auto chat = b.db->chat("+15550101", {h});
    for (const auto& [guid, text, date] : rows) b.db->message(chat, {{"guid", guid}, {"text", text}, {"date", date}, {"handle_id", h}});
}

TEST(CombinedStore, IdsCarryTheSourceIndex) {
    WorkspaceEnv env;
    auto a = env.backup("a", "aaa111", at(t0));
    auto b = env.backup("b", "bbb222", at(t0));
    one_chat(a, {{"A1", "from a", t0}});
    // The second source is built by hand because one_chat leaves the row id to the database. Row 5
    // makes the local part of the combined id differ from the other source's 1.
    const auto h = b.db->handle("+15550102");
    // A chat without messages: the listing below is expected to hold two chats, not three.
    b.db->chat("unused", {h});
    const auto five = b.db->chat("+15550102", {h}, {{"ROWID", 5}});
    b.db->message(five, {{"guid", "B1"}, {"text", "from b"}, {"date", t0 + 1}});
    Workspace ws;
    // Owner keys carry the device id in upper case, so the backup made with "aaa111" is addressed
    // as "iphone:AAA111".
    ws.set_owners({{"iphone:AAA111", default_owner()}, {"iphone:BBB222", default_owner()}});
    tk_test::add(ws, env.open(a.source()));
    tk_test::add(ws, env.open(b.source()));

    const auto chats = ws.chats().value();
    ASSERT_EQ(chats.size(), 2u);
    // A combined id is source index * 1'000'000'000 + the chat's own row id: source 1, row 5 gives
    // 1'000'000'005, while source 0 leaves row 1 as it is. The chat with the message at t0 + 1 is
    // listed ahead of the one at t0, although its source was added second.
    EXPECT_EQ(chats[0].id, 1'000'000'005);
    EXPECT_EQ(chats[0].source, 1u);
    EXPECT_EQ(chats[1].id, 1);
    EXPECT_EQ(chats[1].source, 0u);

    // Besides the valid id, one names source index 7, which is not open, and one is negative. Both
    // must be passed over without failing the load or hiding the valid chat.
    const std::vector<std::int64_t> ids{1'000'000'005, 7'000'000'001, -1};
    const auto loaded = ws.load(ids).value();
    ASSERT_EQ(tk_test::guids(loaded.messages), std::vector<std::string>{"B1"});
    EXPECT_EQ(loaded.messages[0].chat_id, 1'000'000'005);
    EXPECT_EQ(loaded.combined, 0u);
    // An empty selection means no chats; it must not be taken as a request for all of them.
    EXPECT_TRUE(ws.load({}).value().messages.empty());
}

TEST(CombinedStore, LaterPullKeepsTheMessageWithNotesOnTheOther) {
    WorkspaceEnv env;
    // Both pulls carry the same device id, which makes them copies of one phone, taken 100 seconds
    // apart.
    auto older = env.backup("older", "abc123", at(t0 + 100));
    auto newer = env.backup("newer", "abc123", at(t0 + 200));
    one_chat(older, {{"G", "first words", t0}, {"ONLY-OLD", "gone", t0 + 1}});
    one_chat(newer, {{"G", "edited words", t0}});
    Workspace ws;
    tk_test::add(ws, env.open(older.source()));
    tk_test::add(ws, env.open(newer.source()));
    // The expected copy names are built from the label the library reports, so the test does not
    // depend on how that label is formed.
    const std::string device = ws.libraries()[0].device().label;

    const auto loaded = load_all(ws);
    // Three rows are stored and two are returned: the older G is the one copy that was dropped.
    EXPECT_EQ(loaded.combined, 1u);
    ASSERT_EQ(tk_test::guids(loaded.messages), (std::vector<std::string>{"G", "ONLY-OLD"}));
    const auto& kept = loaded.messages[0];
    EXPECT_EQ(kept.text, "edited words");
    // The kept message points into the copy it came from: source 1, chat row 1.
    EXPECT_EQ(kept.chat_id, 1'000'000'001);
    EXPECT_EQ(kept.source_copy, (model::CopyRef{"Messages · iPhone (" + device + ")", at(t0 + 200)}));
    ASSERT_EQ(kept.history->copy_notes.size(), 1u);
    // The note describes the dropped copy, so it has the older pull's time, and it quotes the
    // older text because the two texts differ.
    EXPECT_EQ(kept.history->copy_notes[0],
              (model::CopyNote{"Messages · iPhone (" + device + ")", at(t0 + 100), {"held different text: \u201cfirst words\u201d"}}));
    // G was kept from the latest pull, so no newer copy exists that could lack it.
    EXPECT_FALSE(kept.history->not_in_newer_copy);

    const auto& gone = loaded.messages[1];
    // The reference names the pull that lacks the message, at t0 + 200, not the one that holds it.
    EXPECT_EQ(gone.history->not_in_newer_copy, (model::CopyRef{"Messages · iPhone (" + device + ")", at(t0 + 200)}));

    // A later pull opened without attachments is a partial copy: the earlier one is kept.
    ASSERT_TRUE(ws.place(env.open(newer.source(), /*attachments=*/false)));
    // The choice of copy now turns round, although the partial pull is still the later one. The
    // count of 1 also shows that the reopened pull took the place of its first opening, since
    // three open copies of G would mean two drops.
    const auto partial = load_all(ws);
    EXPECT_EQ(partial.combined, 1u);
    EXPECT_EQ(tk_test::find(partial.messages, "G")->text, "first words");
}

// Equal guids are not enough to merge: for some prefixes the same id in two pulls does not prove
// the same message. Each pull holds the same five ids with different texts, and just the "call:"
// pair may be joined.
TEST(CombinedStore, NeverMatchedIdsStaySeparate) {
    WorkspaceEnv env;
    auto a = env.backup("a", "abc123", at(t0 + 100));
    auto b = env.backup("b", "abc123", at(t0 + 200));
    one_chat(a, {{"vm:1", "x", t0}, {"wa-row:1", "x", t0}, {"call-row:1", "x", t0}, {"wa-call-row:1", "x", t0}, {"call:9", "x", t0}});
    one_chat(b, {{"vm:1", "y", t0}, {"wa-row:1", "y", t0}, {"call-row:1", "y", t0}, {"wa-call-row:1", "y", t0}, {"call:9", "y", t0}});
    Workspace ws;
    tk_test::add(ws, env.open(a.source()));
    tk_test::add(ws, env.open(b.source()));
    const auto loaded = load_all(ws);
    EXPECT_EQ(loaded.combined, 1u) << "only call:9 is matched";
    // Two pulls of five messages make ten, less the one dropped copy of call:9.
    EXPECT_EQ(loaded.messages.size(), 9u);
    // Numbered in load order, the dropped copy taking no number: an export of them all keeps them.
    for (std::size_t i = 0; i < loaded.messages.size(); ++i) EXPECT_EQ(loaded.messages[i].number, i + 1);
    // An id that cannot be matched across copies cannot be found absent from a newer one either,
    // so those messages must not carry the mark. The matched call:9 is left out of this check.
    for (const auto& m : loaded.messages)
        if (m.guid != "call:9") {
            EXPECT_FALSE(m.history->not_in_newer_copy) << m.guid;
        }
}

// Copies that lose messages to merging and copies that keep all of theirs, with dates that
// interleave and tie across copies: the result is in date order, ties in source order.
TEST(CombinedStore, MergedCopiesComeInDateOrderTiesBySource) {
    WorkspaceEnv env;
    auto older = env.backup("older", "abc123", at(t0 + 100));
    auto newer = env.backup("newer", "abc123", at(t0 + 200));
    auto other = env.backup("other", "def456", at(t0));
    // Offsets from t0 for sources 0, 1 and 2: G1 0, G2 2, A 3, G3 4; G1 0, B 1, G2 2, G3 4; C0 -1,
    // C1 2, C2 5. The older G1, G2 and G3 are dropped, so 11 messages become 8. At offset 2 the
    // kept G2 from source 1 precedes C1 from source 2.
    one_chat(older, {{"G1", "old", t0}, {"G2", "old", t0 + 2}, {"A", "a", t0 + 3}, {"G3", "old", t0 + 4}});
    one_chat(newer, {{"G1", "new", t0}, {"B", "b", t0 + 1}, {"G2", "new", t0 + 2}, {"G3", "new", t0 + 4}});
    one_chat(other, {{"C0", "c", t0 - 1}, {"C1", "c", t0 + 2}, {"C2", "c", t0 + 5}});
    Workspace ws;
    ws.set_owners({{"iphone:ABC123", default_owner()}, {"iphone:DEF456", default_owner()}});
    // The order of this list fixes the source indexes as 0, 1 and 2, which the tie order and the
    // chat id check below rely on.
    for (auto* b : {&older, &newer, &other}) tk_test::add(ws, env.open(b->source()));

    const auto loaded = load_all(ws);
    EXPECT_EQ(loaded.combined, 3u);
    ASSERT_EQ(tk_test::guids(loaded.messages),
              (std::vector<std::string>{"C0", "G1", "B", "G2", "C1", "A", "G3", "C2"}));
    for (std::size_t i = 0; i < loaded.messages.size(); ++i) {
        const auto& m = loaded.messages[i];
        // Numbers follow the merged order and leave no gap where a copy was dropped.
        EXPECT_EQ(m.number, i + 1) << m.guid;
        if (m.guid.starts_with("G")) {
            EXPECT_EQ(m.text, "new") << m.guid;
        }
        // Integer division by the stride gives back the source index: 2 for the C messages, 0 for
        // A, and 1 for B and the kept G messages.
        EXPECT_EQ(m.chat_id / 1'000'000'000, m.guid.starts_with("C") ? 2 : m.guid == "A" ? 0 : 1) << m.guid;
    }
}

// A guid that occurs twice within one source is not a reason to drop either message; a message
// gives way just to a copy from another source. Both directions are tried by swapping the times of
// the pulls.
TEST(CombinedStore, CopiesFromTheKeptSourceNeverDropEachOther) {
    struct Case {
        const char* name;
        std::int64_t a_taken, b_taken;
        std::vector<std::string> kept_texts;
        std::uint64_t combined;
        std::vector<int> copies_dropped;  // of each kept message: what a count of copies it shows counts
    };
    // There are three messages with guid G: a1 and a2 in A, b in B. With A newer, b goes and is
    // counted once, on a1, hence {1, 0} and not {1, 1}. With B newer, a1 and a2 both go, and b
    // counts two.
    const Case cases[] = {
        {"A newer: both of A stay", t0 + 200, t0 + 100, {"a1", "a2"}, 1, {1, 0}},
        {"B newer: both of A go", t0 + 100, t0 + 200, {"b"}, 2, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkspaceEnv env;
        auto a = env.backup("a", "abc123", at(c.a_taken));
        auto b = env.backup("b", "abc123", at(c.b_taken));
        one_chat(a, {{"G", "a1", t0}, {"G", "a2", t0 + 1}});
        one_chat(b, {{"G", "b", t0}});
        Workspace ws;
        tk_test::add(ws, env.open(a.source()));
        tk_test::add(ws, env.open(b.source()));
        const auto loaded = load_all(ws);
        std::vector<std::string> texts;
        std::vector<int> copies;
        for (const auto& m : loaded.messages) {
            texts.push_back(m.text);
            // In both cases these counts add up to loaded.combined, so no dropped copy is counted
            // twice or left out.
            copies.push_back(m.copies_dropped);
        }
        EXPECT_EQ(texts, c.kept_texts);
        EXPECT_EQ(loaded.combined, c.combined);
        EXPECT_EQ(copies, c.copies_dropped);
    }
}

TEST(CombinedStore, NotInNewerCopyNamesTheLatestThatLacksIt) {
    WorkspaceEnv env;
    // The pulls are added in an order that differs from their times: 100, 300, 200. The latest
    // pull must therefore be found by its time and not by its source index.
    auto p1 = env.backup("p1", "abc123", at(t0 + 100));
    auto p2 = env.backup("p2", "abc123", at(t0 + 300));
    auto p3 = env.backup("p3", "abc123", at(t0 + 200));
    one_chat(p1, {{"KEEP", "k", t0}, {"LOST", "l", t0 + 1}, {"IN-P3", "m", t0 + 2}});
    one_chat(p2, {{"KEEP", "k", t0}});
    one_chat(p3, {{"KEEP", "k", t0}, {"IN-P3", "m", t0 + 2}});
    Workspace ws;
    tk_test::add(ws, env.open(p1.source()));
    tk_test::add(ws, env.open(p2.source()));
    tk_test::add(ws, env.open(p3.source()));
    // Only the oldest pull's chat is read; the newer pulls are asked for their ids.
    const std::vector<std::int64_t> first{1};
    // Id 1 is chat row 1 of source 0. The other two pulls' messages are not loaded, so all three
    // rows of p1 come back unmerged.
    const auto loaded = ws.load(first).value();
    ASSERT_EQ(loaded.messages.size(), 3u);
    EXPECT_FALSE(tk_test::find(loaded.messages, "KEEP")->history->not_in_newer_copy);
    // Both newer pulls lack LOST, and the later of the two, at t0 + 300, is named.
    EXPECT_EQ(tk_test::find(loaded.messages, "LOST")->history->not_in_newer_copy->taken_at, at(t0 + 300));
    // Being present in the pull at t0 + 200 does not clear the mark, because the still later one
    // at t0 + 300 lacks the message.
    EXPECT_EQ(tk_test::find(loaded.messages, "IN-P3")->history->not_in_newer_copy->taken_at, at(t0 + 300));

    // A newer copy of another phone is no candidate.
    WorkspaceEnv env2;
    // The other phone's backup is newer and lacks X, so X would be marked if device ids were not
    // compared.
    auto mine = env2.backup("m", "abc123", at(t0));
    auto other = env2.backup("o", "def456", at(t0 + 100));
    one_chat(mine, {{"X", "x", t0}});
    Workspace ws2;
    ws2.set_owners({{"iphone:ABC123", default_owner()}, {"iphone:DEF456", default_owner()}});
    tk_test::add(ws2, env2.open(mine.source()));
    tk_test::add(ws2, env2.open(other.source()));
    EXPECT_FALSE(ws2.load(first).value().messages[0].history->not_in_newer_copy);
}

// With a single source there is nothing to tell apart, so neither the message's copy reference nor
// the snapshot's owner is filled in.
TEST(CombinedStore, OneSourceIsNotMarked) {
    WorkspaceEnv env;
    auto b = env.backup("b", "abc123", at(t0));
    one_chat(b, {{"A", "a", t0}});
    Workspace ws;
    tk_test::add(ws, env.open(b.source()));
    const auto loaded = load_all(ws);
    ASSERT_EQ(loaded.messages.size(), 1u);
    EXPECT_FALSE(loaded.messages[0].source_copy);
    EXPECT_FALSE(ws.snapshots()[0].owner);
}

TEST(CombinedStore, SnapshotsCarryOwnersWhenSeveralDevicesAreOpen) {
    WorkspaceEnv env;
    auto a = env.backup("a", "aaa111", at(t0));
    auto b = env.backup("b", "bbb222", at(t0));
    Workspace ws;
    // The false in the first field makes this owner someone other than the user; the fixture below
    // uses true together with "Me".
    const devices::Owner dana{false, "Dana", {"+15550109"}};
    ws.set_owner("iphone:BBB222", dana);
    tk_test::add(ws, env.open(a.source()));
    tk_test::add(ws, env.open(b.source()));
    const auto snapshots = ws.snapshots();
    ASSERT_EQ(snapshots.size(), 2u);
    // An open device for which no owner was set stays without one, even while the other device has
    // its own.
    EXPECT_EQ(snapshots[0].owner, std::nullopt);
    EXPECT_EQ(snapshots[1].owner, dana);
    EXPECT_EQ(snapshots[1].label, "Messages · iPhone");
}

// This Mac and a phone that belongs to someone else, read from the user's side.
struct SomeoneElsesPhone : ::testing::Test {
    // env has to be declared before phone: members are initialised in declaration order, and
    // phone's initialiser calls env.backup.
    WorkspaceEnv env;
    tk_test::Backup phone = env.backup("phone", "abc123", at(t0 + 500), "Dana's phone");
    // These are row ids within the phone's own database, filled in by SetUp. The tests add
    // id_stride to them, because open() makes the phone source 1.
    std::int64_t phone_chat = 0;
    std::int64_t group = 0;

    void SetUp() override {
        // The folder must exist before the database file is created in it. The Mac's database is
        // given no rows, so what the tests look at comes from the phone.
        fs::create_directories(env.dir / "Messages");
        tk_test::MessagesDb mac(env.dir / "Messages/chat.db");
        // On Dana's phone the user is "+1 555 0100"; Dana sent M1 and reacted to M2.
        auto& db = *phone.db;
        // The handle is written with spaces and brackets, while the owner's entry in open() is
        // "+15550100". The user is recognised only if the two spellings are compared as the same
        // number.
        const auto user = db.handle("+1 (555) 0100");
        const auto lee = db.handle("lee@example.com");
        phone_chat = db.chat("+15550100", {user});
        // is_from_me is stored from the phone's side: 1 means Dana, and the user's own message M2
        // is stored with the user's handle as sender.
        db.message(phone_chat, {{"guid", "M1"}, {"text", "from dana"}, {"is_from_me", 1}, {"date", t0}});
        db.message(phone_chat, {{"guid", "M2"}, {"text", "from the user"}, {"handle_id", user}, {"date", t0 + 1}});
        // The reaction is a message row of its own, tied to M2 by the guid after the slash. When
        // loaded it must show up under M2.
        db.message(phone_chat, {{"guid", "R1"}, {"is_from_me", 1}, {"associated_message_guid", "p:0/M2"},
                                {"associated_message_type", 2000}, {"date", t0 + 2}});
        group = db.chat("chat77", {user, lee}, {{"style", 43}});
        // The event names nobody but the phone's owner, through is_from_me, so its text depends on
        // the owner's name being applied.
        db.message(group, {{"guid", "E1"}, {"is_from_me", 1}, {"item_type", 3}, {"group_action_type", 0}, {"date", t0 + 3}});
    }

    // The Mac is added first and the phone second. Changing that order would break the tests that
    // look up id_stride + chat and libraries()[1].
    Workspace open(const devices::Owner& dana) {
        Workspace ws;
        ws.set_owners({{"mac:this", devices::Owner{true, "Me", {"+15550100"}}}, {"iphone:ABC123", dana}});
        tk_test::add(ws, env.open(library::MacLibrary{env.dir / "Messages"}));
        tk_test::add(ws, env.open(phone.source()));
        return ws;
    }
};

TEST_F(SomeoneElsesPhone, MessagesReadFromTheUsersSide) {
    const auto ws = open(devices::Owner{false, "Dana", {"+15550109", "dana@example.com"}});
    const std::vector<std::int64_t> ids{id_stride + phone_chat, id_stride + group};
    const auto loaded = ws.load(ids).value();
    const auto* m1 = tk_test::find(loaded.messages, "M1");
    ASSERT_NE(m1, nullptr);
    // The direction is reversed on loading: M1 is stored as sent and reads as received, and M2 the
    // other way round.
    EXPECT_FALSE(m1->is_from_me);
    EXPECT_EQ(m1->sender_label, "Dana");
    // Dana has two handles here, and the first one is used as the sender's.
    EXPECT_EQ(m1->sender_handle, "+15550109");
    const auto* m2 = tk_test::find(loaded.messages, "M2");
    ASSERT_NE(m2, nullptr);
    EXPECT_TRUE(m2->is_from_me);
    EXPECT_EQ(m2->sender_label, "Me");
    // The user's own handle was stored on this row and is cleared, since the message now counts as
    // sent by the user.
    EXPECT_EQ(m2->sender_handle, std::nullopt);
    ASSERT_EQ(m2->reactions->size(), 1u);
    // The reaction is turned round like the messages: stored as the phone's own, read as Dana's.
    EXPECT_FALSE((*m2->reactions)[0].is_from_me);
    EXPECT_EQ((*m2->reactions)[0].sender_label, "Dana");
    EXPECT_EQ(tk_test::find(loaded.messages, "E1")->text, "Dana left the conversation");
}

TEST_F(SomeoneElsesPhone, ChatsShowTheOwnerFirst) {
    const auto ws = open(devices::Owner{false, "Dana", {"+15550109"}});
    const auto chats = ws.chats().value();
    const auto one = std::ranges::find(chats, id_stride + phone_chat, &model::ChatSummary::id);
    ASSERT_NE(one, chats.end());
    ASSERT_EQ(one->participants.size(), 1u) << "the user's own handle left";
    // The phone stored the user as the only participant. The user is taken out and the owner put
    // in, so the size stays 1 but the person changes.
    EXPECT_EQ(one->participants[0], (model::Participant{"+15550109", "iMessage", "Dana"}));
    EXPECT_EQ(one->title, "Dana");
    const auto two = std::ranges::find(chats, id_stride + group, &model::ChatSummary::id);
    ASSERT_NE(two, chats.end());
    // The stored members were the user and Lee; with the user replaced by Dana there are again
    // two, Dana in front.
    ASSERT_EQ(two->participants.size(), 2u);
    EXPECT_EQ(two->participants[0].handle, "+15550109");
    EXPECT_EQ(two->title, "Dana and lee@example.com");
}

// Which of Dana's chats are between two others: her chat with Lee is; her chat with the user and
// a group the user is in are not; her chat with the user is when the user's own handles are unknown.
// The user takes no part in those, nor in a group of Dana's without the user.
TEST_F(SomeoneElsesPhone, ConversationsBetweenOthersNameThePhone) {
    // These rows are added to the phone's database before any workspace opens it, on top of what
    // SetUp wrote.
    const auto lee = phone.db->handle("lee@example.com");
    const auto with_lee = phone.db->chat("lee@example.com", {lee});
    phone.db->message(with_lee, {{"guid", "L1"}, {"text", "hi lee"}, {"is_from_me", 1}, {"date", t0 + 4}});
    const auto kim = phone.db->handle("kim@example.com");
    const auto without_user = phone.db->chat("chat78", {lee, kim}, {{"style", 43}});
    phone.db->message(without_user, {{"guid", "K1"}, {"text", "hi both"}, {"is_from_me", 1}, {"date", t0 + 5}});
    struct Case {
        const char* what;
        std::int64_t chat;
        bool user_known;
        std::optional<std::string> between_others;
        std::string title;
        // This is wider than between_others: a group without the user sets it too, although
        // between_others stays empty there.
        bool without_user;
    };
    // The two phone_chat rows differ only in whether the user's handle is known. If it is, the
    // user is removed and the title is "Dana"; if not, the number counts as a third person's and
    // appears in the title.
    const Case cases[] = {
        {"Dana and Lee", with_lee, true, "Dana", "Dana and lee@example.com", true},
        {"Dana and the user", phone_chat, true, std::nullopt, "Dana", false},
        {"a group with the user", group, true, std::nullopt, "Dana and lee@example.com", false},
        {"a group without the user", without_user, true, std::nullopt, "Dana and lee@example.com and kim@example.com", true},
        {"Dana and a user not known", phone_chat, false, "Dana", "Dana and +1 (555) 0100", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Workspace ws;
        ws.set_owners({{"mac:this", devices::Owner{true, "Me", c.user_known ? std::vector<std::string>{"+15550100"} : std::vector<std::string>{}}},
                       {"iphone:ABC123", devices::Owner{false, "Dana", {"+15550109"}}}});
        tk_test::add(ws, env.open(library::MacLibrary{env.dir / "Messages"}));
        tk_test::add(ws, env.open(phone.source()));
        const auto chats = ws.chats().value();
        const auto it = std::ranges::find(chats, id_stride + c.chat, &model::ChatSummary::id);
        ASSERT_NE(it, chats.end());
        EXPECT_EQ(it->between_others, c.between_others);
        EXPECT_EQ(it->title, c.title);
        // Only the phone's chat with a known user remains one-to-one. The chat with Lee stores a
        // single handle yet counts as a group, because Dana and Lee are both other people to the
        // user.
        EXPECT_EQ(it->is_group, c.chat != phone_chat || c.between_others) << "no direct chat of the user's";
        EXPECT_EQ(it->without_user, c.without_user);
        const auto text = json::dump(model::to_json(*it));
        // The JSON must carry the field with Dana's name exactly when the value is set.
        EXPECT_EQ(text.find(R"("between_others":"Dana")") != std::string::npos, c.between_others.has_value()) << text;
    }
}

TEST_F(SomeoneElsesPhone, AnOwnerWithoutHandles) {
    const auto ws = open(devices::Owner{false, "Dana", {}});
    const auto chats = ws.chats().value();
    const auto one = std::ranges::find(chats, id_stride + phone_chat, &model::ChatSummary::id);
    ASSERT_NE(one, chats.end());
    // Without a handle the participant still needs some identifier, which is built from the
    // phone's label.
    EXPECT_EQ(one->participants[0].handle, "owner of " + ws.libraries()[1].device().label);
    const std::vector<std::int64_t> ids{id_stride + phone_chat};
    const auto loaded = ws.load(ids).value();
    // That built identifier is for the participant list; a message's sender handle stays empty.
    EXPECT_EQ(tk_test::find(loaded.messages, "M1")->sender_handle, std::nullopt);
}

TEST(CombinedStore, SomeoneElsesCallsNameTheirPhone) {
    const auto& demo = tk_test::demo_set();
    const auto& today = demo.samples.at(0);
    // The sources are picked by position in the demo set, so this and the is_calls check stop the
    // test if the set is rearranged.
    ASSERT_EQ(today.key, "today");
    Workspace ws;
    library::Library calls = WorkspaceEnv::open(today.sources.at(2));
    ASSERT_TRUE(calls.is_calls());
    // The device key has to be read before the library is moved into the workspace.
    ws.set_owner(calls.device().key, devices::Owner{false, "Ruvik Tolvane", {}});
    tk_test::add(ws, std::move(calls));
    const auto loaded = load_all(ws);
    // Without this check an empty load would pass, as the loop would have nothing to test.
    ASSERT_FALSE(loaded.messages.empty());
    for (const auto& m : loaded.messages) {
        if (m.kind != model::MessageKind::call) continue;
        EXPECT_TRUE(m.text.starts_with("On Ruvik Tolvane's phone: ")) << m.text;
    }
}

TEST(CombinedStore, RestoredMessagesGiveWayToAHeldCopy) {
    // Library::messages marks what it restored from a change log; such a copy goes when another
    // loaded copy holds the message.
    WorkspaceEnv env;
    // BACK is held by the pull at t0 + 100, and the log records its removal by t0 + 200. The pull
    // at t0 + 300 lacks it and can show it only by way of the log.
    auto older = env.backup("older", "abc123", at(t0 + 100));
    auto newer = env.backup("newer", "abc123", at(t0 + 300));
    one_chat(older, {{"BACK", "still here", t0}});
    one_chat(newer, {{"KEPT", "k", t0 + 1}});
    const fs::path changes = platform::app_dir() / "changes";
    // The file in the pull's folder holds the path of the change logs. The temporary stream is
    // closed at the end of this statement, so the path is on disk before the pull is opened.
    std::ofstream(newer.dir / "changes.dir") << changes.string();
    changelog::ChangeLog log;
    log.kind = "messages";
    log.device_key = "iphone:ABC123";
    log.older_at = at(t0 + 100);
    log.newer_at = at(t0 + 200);
    // The id is derived from newer_at and kind, so both must be set first.
    log.id = changelog::log_id(log.newer_at, log.kind);
    changelog::LoggedMessage gone;
    gone.guid = "BACK";
    gone.date = at(t0);
    gone.text = "still here";
    gone.service = "iMessage";
    // The chat key is computed from a summary with just the service and participant filled in,
    // matching the +15550101 chat that one_chat creates.
    model::ChatSummary chat;
    chat.service = "iMessage";
    chat.participants = {{"+15550101", "iMessage", std::nullopt}};
    gone.chat_key = changelog::chat_key(chat);
    log.removed.push_back(gone);
    ASSERT_TRUE(changelog::save(changes, log));

    Workspace only_newer;
    tk_test::add(only_newer, env.open(newer.source()));
    const auto restored = load_all(only_newer);
    // Opened alone, the newer pull shows BACK through the log, marked with logged_from.
    ASSERT_NE(tk_test::find(restored.messages, "BACK"), nullptr);
    EXPECT_TRUE(tk_test::find(restored.messages, "BACK")->history->logged_from);

    Workspace both;
    tk_test::add(both, env.open(older.source()));
    tk_test::add(both, env.open(newer.source()));
    const auto loaded = load_all(both);
    EXPECT_EQ(tk_test::guids(loaded.messages), (std::vector<std::string>{"BACK", "KEPT"}));
    // The newer pull would normally win, but its BACK is only restored, so the older pull's held
    // copy stays and carries no log mark.
    EXPECT_FALSE(tk_test::find(loaded.messages, "BACK")->history->logged_from);
    EXPECT_EQ(loaded.combined, 0u) << "a restored copy that gives way is not counted";
}

TEST(CombinedStore, WhatsAppCallsAreNotJudgedByMessageIds) {
    WorkspaceEnv env;
    const fs::path older = env.dir / "wa-older";
    const fs::path newer = env.dir / "wa-newer";
    // Both backups come from the same writer, so whatever the older one holds is in the newer one
    // as well.
    tk_test::write_whatsapp_backup(older);
    tk_test::write_whatsapp_backup(newer);
    WorkspaceEnv::pulled(older, "abc123", "Phone", at(t0 + 100));
    WorkspaceEnv::pulled(newer, "abc123", "Phone", at(t0 + 200));
    Workspace ws;
    tk_test::add(ws, env.open(library::WhatsappBackup{older, std::nullopt}));
    tk_test::add(ws, env.open(library::WhatsappBackup{newer, std::nullopt}));
    // Only the older copy's chats are loaded. The newer one then has to be asked which messages it
    // holds, and calls must not be reported as absent from it.
    std::vector<std::int64_t> older_chats;
    for (const auto& c : tk_test::chats_of(ws))
        if (c.source == 0) older_chats.push_back(c.id);
    const auto loaded = ws.load(older_chats).value();
    bool saw_call = false;
    for (const auto& m : loaded.messages) {
        saw_call = saw_call || m.guid.starts_with("wa-call:");
        EXPECT_FALSE(m.history->not_in_newer_copy) << m.guid << " is in the newer copy too";
    }
    // Makes sure the loop met at least one call; otherwise the test could pass without touching
    // the case it is for.
    EXPECT_TRUE(saw_call);
}

}  // namespace
}  // namespace tk_core::workspace
