// Real databases differ from the schemas the readers were written for: optional columns and
// tables go missing, Core Data renumbers its relationship columns and join tables, and WhatsApp
// keeps protocol-buffer bytes where a push name belongs. Each variant is made from the fixture
// builders' databases and read through the library like any source.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "call_databases.hpp"
#include "decoders/typedstream.hpp"
#include "fixture_db.hpp"
#include "library/library.hpp"
#include "messages_db.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "whatsapp_backup.hpp"

namespace tk_core::library {
namespace {

namespace fs = std::filesystem;
using model::MessageKind;

// Creates the folder before giving back its path as a string, so the fixture's environment
// variables name folders that exist. A folder that is already there is no error.
std::string made(const fs::path& p) {
    fs::create_directories(p);
    return p.string();
}

// What a source read as: its chats and every message of them.
struct Read {
    std::vector<model::ChatSummary> chats;
    std::vector<model::Message> messages;

    // First call whose text contains these words, or null when none does, so callers assert on the
    // pointer before using it. It points into messages and is good only while this Read lives and
    // the vector is unchanged.
    const model::Message* call(std::string_view words) const {
        for (const auto& m : messages)
            if (m.kind == MessageKind::call && m.text.find(words) != std::string::npos) return &m;
        return nullptr;
    }
    // First row with this id that is not a call. Calls are passed over, so one that carries the
    // same row_id cannot be returned in place of the message.
    const model::Message* row(std::int64_t id) const {
        for (const auto& m : messages)
            if (m.kind != MessageKind::call && m.row_id == id) return &m;
        return nullptr;
    }
    // The count comes back as a signed difference and is cast so that it compares cleanly with the
    // unsigned numbers in the checks.
    std::size_t count(MessageKind kind) const {
        return static_cast<std::size_t>(std::ranges::count(messages, kind, &model::Message::kind));
    }
};

// Opens the source, reads its chats, then reads the messages of all those chats in one request. A
// failure is recorded with ADD_FAILURE, because the ASSERT macros cannot be used in a function
// that returns a value. The caller gets whatever was read so far, and its own checks go on from
// there.
Read read_all(const Source& source) {
    // Attachments are switched on because the Messages test checks the name of one.
    auto lib = Library::open_with(source, {.attachments = true, .contacts = false});
    if (!lib) {
        ADD_FAILURE() << lib.error().message();
        return {};
    }
    Read out;
    auto chats = lib->read_chats();
    if (!chats) {
        ADD_FAILURE() << chats.error().message();
        return out;
    }
    out.chats = std::move(*chats);
    std::vector<std::int64_t> ids;
    // The ids are taken from out.chats, since the chats have been moved out of the result by now.
    for (const auto& c : out.chats) ids.push_back(c.id);
    auto messages = lib->read_messages(ids);
    if (!messages) {
        ADD_FAILURE() << messages.error().message();
        return out;
    }
    out.messages = std::move(*messages);
    return out;
}

// Member order matters: dir is built first because the other three make folders inside it, and it
// is destroyed last, after the environment variables.
struct Variants : ::testing::Test {
    tk_test::TempDir dir;
    tk_test::ScopedEnv tmpdir{"TMPDIR", made(dir / "tmp")};
    tk_test::ScopedEnv home{"TK_TEST_HOME", made(dir / "home")};
    tk_test::ScopedEnv data{"XDG_DATA_HOME", made(dir / "data")};
};

// One story in the schema of today, in today's without the link's message date, and in a 2015
// database: the message's own date orders the rows, so all three read alike.
TEST_F(Variants, MessagesReadAlikeWhateverTheirSchema) {
    // A changed copy of the schema. Should the searched words no longer occur in it, erase throws
    // out_of_range and the test fails instead of quietly running the unchanged schema twice. The
    // cases below only view this string, so it has to outlive them.
    std::string without_link_date(tk_test::messages_schema);
    const std::string_view link_date = "message_date default 0, ";
    without_link_date.erase(without_link_date.find(link_date), link_date.size());
    struct Case {
        const char* name;
        std::string_view schema;
    };
    const Case cases[] = {
        {"as written", tk_test::messages_schema},
        {"links without message_date", without_link_date},
        {"2015", tk_test::messages_schema_old},
    };
    constexpr std::int64_t t = 700'000'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / c.name / "chat.db";
        fs::create_directories(file.parent_path());
        // Declared outside the block because the expectations need both chat ids after the
        // database object is gone.
        std::int64_t a = 0, b = 0;
        {
            // The block ends this object's life before read_all opens the same file.
            tk_test::MessagesDb db(file, c.schema);
            const auto bob = db.handle("+15550101", nullptr);
            a = db.chat("+15550101", {bob});
            b = db.chat("group", {bob});
            // Stored out of date order; the link of the shared message to chat a carries no date.
            const auto late = db.message(a, {{"guid", "late"}, {"text", "third"}, {"handle_id", bob}, {"date", t + 30}});
            db.attachment(late, {{"filename", "~/Library/Messages/Attachments/late.jpg"}, {"total_bytes", 3}});
            const auto shared = db.message(b, {{"guid", "shared"}, {"text", "second"}, {"is_from_me", 1}, {"date", t + 20}});
            // A second link to the same message row, inserted by hand because db.message would add
            // another row. The one message must then be read once for each chat.
            db.insert("chat_message_join", {{"chat_id", a}, {"message_id", shared}});
            // This row has no text column value, only an encoded attributedBody, so reading
            // "first" shows that the body was decoded.
            db.message(a, {{"guid", "early"},
                           {"attributedBody", tk_test::Blob{tk_core::typedstream::encode_for_tests("first")}},
                           {"handle_id", bob},
                           {"date", t + 10}});
        }
        const auto r = read_all(ChatDbFile{file});
        std::vector<std::tuple<std::string, std::int64_t, std::string>> rows;
        for (const auto& m : r.messages) rows.emplace_back(m.guid, m.chat_id, m.text);
        // The vector comparison checks order as well as content: t + 10, then t + 20 once for each
        // chat with a before b, then t + 30. Ordering by the link's default date of 0 would put
        // chat a's shared message ahead of early.
        EXPECT_EQ(rows, (std::vector<std::tuple<std::string, std::int64_t, std::string>>{
                            {"early", a, "first"}, {"shared", a, "second"}, {"shared", b, "second"}, {"late", a, "third"}}));
        ASSERT_EQ(r.chats.size(), 2u);
        // Chat a holds early, shared and late, which makes 3; chat b holds only the shared
        // message.
        for (const auto& chat : r.chats) EXPECT_EQ(chat.message_count, chat.id == a ? 3 : 1) << chat.id;
        ASSERT_EQ(r.messages.size(), 4u);
        // Index 3 is late, the newest row and the only one given an attachment. Its name is the
        // last part of the stored path.
        ASSERT_EQ(r.messages[3].attachments.size(), 1u);
        EXPECT_EQ(r.messages[3].attachments[0].name, "late.jpg");
    }
}

// Bob 1 and Ann 2 on one call each, both on a group call.
constexpr std::string_view calls_story = R"(
insert into ZHANDLE values (1, '+15550101'), (2, 'ann@example.com');
insert into ZCALLRECORD values
  (1, 'u1', 100, 60, 1, 1, 1, null, 'com.apple.Telephony', '+15550101', 0),
  (2, 'u2', 200, 0, 8, 0, 0, null, 'com.apple.FaceTime', 'ann@example.com', 0),
  (3, 'u3', 300, 30, 16, 1, 1, null, 'com.apple.FaceTime', '+15550101', 0);
insert into Z_2REMOTEPARTICIPANTHANDLES values (1, 1), (2, 2), (3, 1), (3, 2);
)";

// Each case writes a fresh backup, changes one of its two databases with SQL, reads the backup and
// hands the result to the case's own check. An ASSERT that fails inside a check leaves only that
// lambda, so the later cases still run.
TEST_F(Variants, WhatsAppSourcesReadWhateverTheirSchema) {
    enum class Db { chat_storage, call_log };
    constexpr std::string_view encoded = "COrlxKIGIABIAQ==";  // protocol-buffer bytes, as found in real files
    struct Case {
        const char* name;
        Db db;
        // One or more SQL statements, separated by semicolons.
        std::string change;
        std::function<void(const Read&)> check;
    };
    const Case cases[] = {
        {"call log without ZCALLIDSTRING", Db::call_log, "alter table ZWACDCALLEVENT drop column ZCALLIDSTRING",
         [](const Read& r) {
             ASSERT_EQ(r.count(MessageKind::call), 5u);
             for (const auto& m : r.messages) {
                 if (m.kind == MessageKind::call) {
                     // With the id column gone, the guid is built from the row and carries this
                     // prefix.
                     EXPECT_TRUE(m.guid.starts_with("wa-call-row:")) << m.guid;
                 }
             }
             ASSERT_TRUE(r.call("Incoming WhatsApp voice call with Anna WA"));
         }},
        {"call log with other Core Data numbers", Db::call_log,
         "alter table ZWACDCALLEVENT rename column Z1CALLEVENTS to Z3CALLEVENTS;"
         "alter table ZWACDCALLEVENTPARTICIPANT rename column Z1PARTICIPANTS to Z_7PARTICIPANTS",
         [](const Read& r) {
             // The renames change the number in one column and both the number and the underscore
             // in the other, so a reader that matched one fixed spelling would fail here.
             ASSERT_EQ(r.count(MessageKind::call), 5u);
             const auto* lena = r.call("Lid Lena");
             ASSERT_TRUE(lena);
             // Two participants show that the join through the renamed columns still works;
             // finding the call alone would not.
             EXPECT_EQ(lena->call->participants.size(), 2u);
             EXPECT_TRUE(r.call("Missed incoming WhatsApp voice call with +4915100000002"));
         }},
        {"call log without its aggregate and participant tables", Db::call_log,
         "drop table ZWAAGGREGATECALLEVENT; drop table ZWACDCALLEVENTPARTICIPANT",
         [](const Read& r) { EXPECT_EQ(r.count(MessageKind::call), 5u); }},
        {"chat storage without group members", Db::chat_storage, "drop table ZWAGROUPMEMBER",
         [](const Read& r) {
             EXPECT_EQ(r.chats.size(), 7u);
             // Messages and events are added together, so the check is that no row is lost,
             // however the rows divide between the two kinds.
             EXPECT_EQ(r.count(MessageKind::message) + r.count(MessageKind::event), 15u);
         }},
        {"chat storage without media items and message infos", Db::chat_storage,
         "drop table ZWAMEDIAITEM; drop table ZWAMESSAGEINFO",
         [](const Read& r) {
             EXPECT_EQ(r.chats.size(), 7u);
             ASSERT_TRUE(r.row(1));
             // Row 1 must survive the loss of the info table, merely without reactions.
             EXPECT_TRUE(r.row(1)->reactions->empty());
             for (const auto& m : r.messages) EXPECT_TRUE(m.attachments.empty()) << m.guid;
         }},
        {"older message table", Db::chat_storage,
         "alter table ZWAMESSAGE drop column ZSTANZAID; alter table ZWAMESSAGE drop column ZPUSHNAME;"
         "alter table ZWACHATSESSION drop column ZPARTNERNAME",
         [](const Read& r) {
             ASSERT_TRUE(r.row(14));
             // With no stanza id the guid falls back to the row's primary key, here 14. The
             // sender's name can no longer come from the message row, so it comes from the stored
             // push names.
             EXPECT_EQ(r.row(14)->guid, "wa-row:14");
             EXPECT_EQ(r.row(14)->sender_label, "~Carlo");
         }},
        {"push names that are protocol-buffer bytes", Db::chat_storage,
         fmt::format("update ZWAMESSAGE set ZPUSHNAME = '{0}' where Z_PK = 14;"
                     "update ZWAPROFILEPUSHNAME set ZPUSHNAME = '{0}'", encoded),
         [](const Read& r) {
             ASSERT_TRUE(r.row(14));
             // Both places that hold a push name now contain bytes, so neither is shown and the
             // label falls back to the phone number.
             EXPECT_EQ(r.row(14)->sender_label, "+4915100000003");
         }},
        {"a message push name that is bytes falls to the stored push name", Db::chat_storage,
         fmt::format("update ZWAMESSAGE set ZPUSHNAME = '{}' where Z_PK = 14", encoded),
         [](const Read& r) {
             ASSERT_TRUE(r.row(14));
             // Only the message's own push name is overwritten here, so the stored one is still
             // used.
             EXPECT_EQ(r.row(14)->sender_label, "~Carlo");
         }},
        {"a push name with control characters", Db::chat_storage,
         "update ZWAMESSAGE set ZPUSHNAME = 'Car' || char(1) || 'lo' where Z_PK = 14;"
         "update ZWAPROFILEPUSHNAME set ZPUSHNAME = 'C' || char(27) || '[0m'",
         [](const Read& r) {
             ASSERT_TRUE(r.row(14));
             // Character 1 in one name and character 27 in the other are enough to reject both,
             // which leaves the phone number as the label.
             EXPECT_EQ(r.row(14)->sender_label, "+4915100000003");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path backup = dir / "backups" / c.name;
        const auto files = tk_test::write_whatsapp_backup(backup);
        // Runs the change on the database the builder has just written, so it alters tables that
        // already hold rows. It has to come before the read below.
        tk_test::make_sqlite(c.db == Db::chat_storage ? files.chat_storage : files.call_history, c.change);
        c.check(read_all(WhatsappBackup{backup, std::nullopt}));
    }
}

// Every case reads three calls; what varies is whether the participants of the group call can
// still be found.
TEST_F(Variants, CallHistoryReadsWhateverItsSchema) {
    struct Case {
        const char* name;
        std::string change;
        // False when the link from calls to handles is gone and only the address in the call row
        // is left.
        bool participants_joined;
    };
    const Case cases[] = {
        {"as written", "", true},
        {"join column numbered 3", "alter table Z_2REMOTEPARTICIPANTHANDLES rename column Z_4REMOTEPARTICIPANTHANDLES "
                                   "to Z_3REMOTEPARTICIPANTHANDLES", true},
        {"join table and columns numbered otherwise",
         "alter table Z_2REMOTEPARTICIPANTHANDLES rename column Z_2REMOTEPARTICIPANTCALLS to Z_5REMOTEPARTICIPANTCALLS;"
         "alter table Z_2REMOTEPARTICIPANTHANDLES rename column Z_4REMOTEPARTICIPANTHANDLES to Z_12REMOTEPARTICIPANTHANDLES;"
         "alter table Z_2REMOTEPARTICIPANTHANDLES rename to Z_5REMOTEPARTICIPANTHANDLES", true},
        {"no join table", "drop table Z_2REMOTEPARTICIPANTHANDLES", false},
        {"only the key, the date and the address",
         "alter table ZCALLRECORD drop column ZUNIQUE_ID; alter table ZCALLRECORD drop column ZDURATION;"
         "alter table ZCALLRECORD drop column ZCALLTYPE; alter table ZCALLRECORD drop column ZORIGINATED;"
         "alter table ZCALLRECORD drop column ZANSWERED; alter table ZCALLRECORD drop column ZDISCONNECTED_CAUSE;"
         "alter table ZCALLRECORD drop column ZSERVICE_PROVIDER; alter table ZCALLRECORD drop column ZHASMESSAGE",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / c.name / "CallHistory.storedata";
        fs::create_directories(file.parent_path());
        // The change goes last: the story's inserts name no columns, so they need the tables as
        // first declared, before any column is dropped.
        tk_test::make_sqlite(file, std::string(tk_test::call_history_schema) + std::string(calls_story) + c.change);
        const auto r = read_all(CallHistory{file});
        ASSERT_EQ(r.count(MessageKind::call), 3u);
        std::vector<std::string> titles;
        for (const auto& chat : r.chats) titles.push_back(chat.title);
        // Sorted because the order of the chats is not what this test checks.
        std::ranges::sort(titles);
        if (c.participants_joined) {
            // Call u3 is linked to handles 1 and 2, so it gets a chat of its own titled with both
            // addresses.
            EXPECT_EQ(titles, (std::vector<std::string>{"Calls with +15550101", "Calls with +15550101, ann@example.com",
                                                        "Calls with ann@example.com"}));
        } else {
            // Without the join table u3 is known only by its address, +15550101, and falls into
            // the same chat as u1. Three calls then make two chats.
            EXPECT_EQ(titles, (std::vector<std::string>{"Calls with +15550101", "Calls with ann@example.com"}));
        }
    }
}

}  // namespace
}  // namespace tk_core::library
