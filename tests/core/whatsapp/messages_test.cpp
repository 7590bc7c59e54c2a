/*
 * Checks how message rows and calls become one list of messages in date order. BackupMessages and
 * the container test use the shared fixture and look up media in a backup or in a folder; RowRules
 * builds small databases for texts, dates and unreadable rows. The later tests compare different
 * ways of reading the same chats: few or most of them, joined or by lookup, whole or in ranges.
 * These have to agree message for message. The last tests cover failure, backup file names and the
 * id of a quoted message.
 */
#include "whatsapp/messages.hpp"

#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "call_databases.hpp"
#include "fixture_db.hpp"
#include "foundation/backup_files.hpp"
#include "protobuf_writer.hpp"
#include "temp_dir.hpp"
#include "whatsapp/calls.hpp"
#include "whatsapp_backup.hpp"

namespace tk_core::whatsapp {
namespace {

namespace fs = std::filesystem;
using model::Attachment;
using model::AttachmentState;
using model::Message;
using model::MessageKind;
using time::UtcTime;

// Dereferences the result directly, so the file has to exist. The connection is writable, as one
// test changes dates through it.
sqlite::Connection open(const fs::path& file) {
    return std::move(*sqlite::Connection::open(file, {.mode = sqlite::Mode::read_write}));
}

// Unwraps the optional because a message's date is a plain value. The argument has to lie in the
// range that can be converted.
UtcTime at(double since_2001) { return *time::seconds_since_2001(since_2001); }

// Keys the list by row id. Calls are left out because their ids come from another database and
// could equal a message's id. If a row occurs twice, the first one stays. Indexing the map with a
// missing row creates an empty message, so a test for absence has to use contains().
std::map<std::int64_t, Message> by_row(const std::vector<Message>& list) {
    std::map<std::int64_t, Message> out;
    for (const auto& m : list) {
        if (m.kind != MessageKind::call) out.emplace(m.row_id, m);
    }
    return out;
}

// The text for type 14 when the row has neither text nor media. With either of them the short type
// label is used instead, as TextsByType shows.
constexpr std::string_view deleted_note =
    "[WhatsApp message type 14: no content stored. Public exporters read this type as a message deleted for "
    "everyone; not confirmed by this app]";

// The databases and the media lie inside one simulated backup. As in any class, members are built
// in order: the files come before the connections, and the message connection before the directory
// that reads push names through it.
struct BackupMessages : ::testing::Test {
    tk_test::TempDir dir;
    fs::path backup = dir / "backup";
    tk_test::WhatsAppFiles files = tk_test::write_whatsapp_backup(backup);
    sqlite::Connection db = open(files.chat_storage);
    sqlite::Connection calls = open(files.call_history);
    Directory directory = Directory::load(files.contacts_v2, files.lid, db).value();
    contacts::Contacts book;

    void SetUp() override { book.add("+49 151 00000002", "Bob Book"); }

    // Accepts session ids and call-only ids alike. Without calls a null pointer is passed, which
    // is how a missing call log is represented.
    std::vector<Message> read(std::vector<std::int64_t> ids, bool with_calls = true) {
        auto list = messages(db, with_calls ? &calls : nullptr, directory, book, MediaPlace::in_backup(backup), ids);
        EXPECT_TRUE(list) << list.error().message();
        return list.value_or(std::vector<Message>{});
    }
};

TEST_F(BackupMessages, ReadsAOneToOneChatWithMediaQuotesReactionsAndCalls) {
    auto list = read({1});
    // The guids show the order and the three forms at once: "wa:" with the stanza id, "wa-row:"
    // with the row id where there is no stanza, as in row 8, and "wa-call:" with the id from the
    // call log.
    std::vector<std::string> guids;
    for (const auto& m : list) guids.push_back(m.guid);
    // The call at the instant of message 2 comes after it.
    EXPECT_EQ(guids, (std::vector<std::string>{"wa:STANZA0001", "wa:STANZA0002", "wa-call:CALL-ANNA", "wa:STANZA0003",
                                               "wa:STANZA0004", "wa:STANZA0005", "wa:STANZA0006", "wa:STANZA0007",
                                               "wa-row:8", "wa:STANZA0009"}));
    EXPECT_EQ(list[2].chat_id, 1);
    auto m = by_row(list);

    // The whole message is compared, so fields not set here have to be empty in the result too. A
    // message of one's own, for example, has the label "Me" and no sender handle.
    Message first;
    first.guid = "wa:STANZA0001";
    first.chat_id = 1;
    first.row_id = 1;
    // The stored date is 700'000'000.25 seconds after 2001. The whole seconds are moved to the
    // Unix epoch, and the quarter becomes 250'000'000 nanoseconds.
    first.date = *UtcTime::from_unix(700'000'000 + time::apple_epoch_unix, 250'000'000);
    first.is_from_me = true;
    first.sender_label = "Me";
    first.service = "WhatsApp";
    first.text = "Hello Anna";
    first.reactions.edit() = {{"Reaction", "\U0001F44D", "Anna WA", at(700'000'060), false},
                       {"Reaction", "\u2764\uFE0F", "Me", at(700'000'120), true}};
    EXPECT_EQ(m[1], first);

    EXPECT_EQ(m[2].sender_label, "Anna WA");
    EXPECT_EQ(m[2].sender_handle, "+4915100000001");
    // A photo with blank text shows its caption, and quotes message 1.
    EXPECT_EQ(m[3].text, "Beach");
    // A reply refers to the guid of the quoted message, not to its row id.
    EXPECT_EQ(m[3].reply_to, "wa:STANZA0001");
    // A backup stores a file under its SHA-1 name, inside a folder named after the first two
    // digits, here "c7".
    const auto photo = backup / "c7" / "c7797cab3ac01a94df0163bcedd9c1b42e8ee688";
    EXPECT_EQ(m[3].attachments,
              (std::vector<Attachment>{{"photo1.jpg", "image/jpeg", photo.string(), 1234, false, AttachmentState::present}}));
    // Missing media keeps where the first name would be.
    const auto video = library::backup_file(backup, library::sha1_hex(fmt::format("{}-Message/{}", media_domain, tk_test::wa_video)));
    // The path tells where the file would be, and the state says that it is not there. The size of
    // 99 can come only from the database. The extension is matched without regard to case, so
    // ".MP4" gives video/mp4.
    EXPECT_EQ(m[4].attachments,
              (std::vector<Attachment>{{"video1.MP4", "video/mp4", video.string(), 99u, false, AttachmentState::missing}}));
    EXPECT_EQ(m[4].text, "");
    // With no local path there is nothing to look up, so a placeholder name stands in and type and
    // path stay empty. The wording names the phone because this is a backup; other sources say "in
    // this copy".
    EXPECT_EQ(m[5].attachments,
              (std::vector<Attachment>{{"Photo (not saved on the phone)", std::nullopt, std::nullopt, 55, false,
                                        AttachmentState::missing}}));
    EXPECT_EQ(m[5].text, "");
    EXPECT_EQ(m[6].text, deleted_note);
    EXPECT_EQ(deleted_note.size(), 139u);
    // A system notice has no person behind it: the app's name is the label and there is no handle.
    // Without stored text, the type number is shown.
    EXPECT_EQ(m[7].kind, MessageKind::event);
    EXPECT_EQ(m[7].sender_label, "WhatsApp");
    EXPECT_EQ(m[7].sender_handle, std::nullopt);
    EXPECT_EQ(m[7].text, "WhatsApp system notice (type 6)");
    EXPECT_EQ(m[8].text, "no stanza");
    // The document lies under the second backup name.
    EXPECT_EQ(m[9].text, "[WhatsApp message type 8] the document");
    // Access through at() throws when the attachment is missing, which fails the test instead of
    // reading past the end.
    EXPECT_EQ(m[9].attachments.at(0).mime_type, "application/pdf");
    EXPECT_EQ(m[9].attachments.at(0).state, AttachmentState::present);
    EXPECT_EQ(m[9].attachments.at(0).path, (backup / "d1" / "d114af889ded4381303b0aaac4a1b703a22f0785").string());
}

TEST_F(BackupMessages, GroupSendersEventsAndCallOnlyChats) {
    auto m = by_row(read({2}));
    // Indexing the map would hide a missing row, so the number of rows is checked first.
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[10].sender_label, "Bob Book");
    EXPECT_EQ(m[10].sender_handle, "+4915100000002");
    // From the group's own identifier without a member: nobody known.
    EXPECT_EQ(m[11].sender_label, "Unknown sender");
    EXPECT_EQ(m[11].sender_handle, std::nullopt);
    // An event that has text of its own keeps it, and the generic notice is not used.
    EXPECT_EQ(m[12].kind, MessageKind::event);
    EXPECT_EQ(m[12].text, "Anna added Carlo");
    // A reaction that cannot be read is still listed with its sender, under a kind that says so.
    ASSERT_EQ(m[13].reactions->size(), 2u);
    EXPECT_EQ((*m[13].reactions)[0].sender_label, "Bob Book");
    EXPECT_EQ((*m[13].reactions)[1].kind, "Reacted (a kind of WhatsApp reaction this app cannot read)");
    EXPECT_EQ((*m[13].reactions)[1].sender_label, "~Carlo");

    // Only ids of call-only chats: no message rows, their calls still come.
    auto calls_only = read({900'000'000, 900'000'001});
    ASSERT_EQ(calls_only.size(), 2u);
    EXPECT_EQ(calls_only[0].guid, "wa-call:CALL-DORA");
    EXPECT_EQ(calls_only[0].chat_id, 900'000'000);
    EXPECT_EQ(calls_only[1].chat_id, 900'000'001);
    // Without the call log the query order stays.
    auto no_calls = read({2, 1}, false);
    // The 13 messages are the 9 of chat 1 and the 4 of chat 2. Row 1 comes first although chat 2
    // was asked for first, so dates decide and not the order of the ids.
    EXPECT_EQ(no_calls.size(), 13u);
    EXPECT_EQ(no_calls.front().row_id, 1);
    // An empty request gives no messages; it does not stand for the whole database.
    EXPECT_TRUE(read({}).empty());
    EXPECT_TRUE(read({900'000'000}, false).empty());
}

TEST(WhatsAppMedia, ContainerMediaIsLookedUpInsideTheDatabaseFolder) {
    tk_test::TempDir dir;
    const auto folder = dir / "container";
    auto files = tk_test::write_whatsapp_container(folder);
    // This file lies beside the container folder, and "../secret.jpg" seen from that folder leads
    // straight to it. The file has to exist, or the checks below would pass merely because nothing
    // was found.
    dir.write("secret.jpg", "not WhatsApp's");
    // Adds to the fixture three photos in chat 1: one path that climbs out, one absolute path, and
    // one that looks harmless but will be a symbolic link.
    tk_test::make_sqlite(files.chat_storage, R"(
        insert into ZWAMEDIAITEM values (10, '../secret.jpg', null, 1, null), (11, '/etc/hostname', null, 1, null),
          (12, 'Media/link.jpg', null, 1, null);
        insert into ZWAMESSAGE (Z_PK, ZMESSAGETYPE, ZMESSAGEDATE, ZCHATSESSION, ZMEDIAITEM) values
          (20, 1, 1, 1, 10), (21, 1, 2, 1, 11), (22, 1, 3, 1, 12);
    )");
    fs::create_directories(folder / "Message" / "Media");
    // The link's own path stays inside the folder, so comparing path text would accept it. Its
    // target has to be followed to see that it leads out.
    fs::create_symlink(dir / "secret.jpg", folder / "Message" / "Media" / "link.jpg");
    auto db = open(files.chat_storage);
    Directory directory;
    const std::vector<std::int64_t> ids{1};
    auto list = messages(db, nullptr, directory, {}, MediaPlace::beside_database(folder), ids);
    ASSERT_TRUE(list);
    auto m = by_row(*list);
    // A media path is tried in the "Message" folder and in the container folder itself. The photo
    // is found in the first, the document of message 9 in the second. The missing video reports
    // the place in "Message".
    EXPECT_EQ(m[3].attachments.at(0).state, AttachmentState::present);
    EXPECT_EQ(m[3].attachments.at(0).path, (folder / "Message" / tk_test::wa_photo).string());
    EXPECT_EQ(m[9].attachments.at(0).state, AttachmentState::present);
    EXPECT_EQ(m[9].attachments.at(0).path, (folder / tk_test::wa_doc).string());
    EXPECT_EQ(m[4].attachments.at(0).state, AttachmentState::missing);
    EXPECT_EQ(m[4].attachments.at(0).path, (folder / "Message" / tk_test::wa_video).string());
    EXPECT_EQ(m[5].attachments.at(0).name, "Photo (not saved in this copy)");
    // Paths that climb out, absolute paths and links that lead out are never present.
    for (std::int64_t row : {20, 21}) {
        // Unlike the missing video, such an item gets no path at all, so nothing downstream is
        // pointed at a place outside the folder.
        EXPECT_EQ(m[row].attachments.at(0).state, AttachmentState::missing) << row;
        EXPECT_EQ(m[row].attachments.at(0).path, std::nullopt) << row;
    }
    EXPECT_EQ(m[22].attachments.at(0).state, AttachmentState::missing);

    // With neither a backup nor a folder nothing is looked up.
    auto nowhere = messages(db, nullptr, directory, {}, MediaPlace{}, ids);
    ASSERT_TRUE(nowhere);
    // Message 3 does have a local path in the database, but without a place to look there is no
    // base to build a full path from.
    EXPECT_EQ(by_row(*nowhere)[3].attachments.at(0).path, std::nullopt);
    EXPECT_EQ(by_row(*nowhere)[3].attachments.at(0).state, AttachmentState::missing);
}

// One message per row of a small database, read back by row id.
struct RowRules : ::testing::Test {
    tk_test::TempDir dir;
    fs::path file = dir / "ChatStorage.sqlite";
    Directory directory;

    // Sets up a one-to-one chat and a group, then adds the rows of the test. The directory is
    // empty, so a sender appears as the bare handle. The call-only id in the request matches no
    // row, as there is no call log, and must do no harm.
    std::map<std::int64_t, Message> read(std::string_view sql) {
        tk_test::make_sqlite(file, std::string(tk_test::whatsapp_chat_storage_schema) + R"(
            insert into ZWACHATSESSION values (1, '4915100000001@s.whatsapp.net', null, 0), (2, '1203@g.us', 'G', 1);
        )" + std::string(sql));
        auto db = open(file);
        const std::vector<std::int64_t> ids{1, 2, 900'000'000};
        auto list = messages(db, nullptr, directory, {}, MediaPlace{}, ids);
        EXPECT_TRUE(list) << list.error().message();
        return by_row(list.value_or(std::vector<Message>{}));
    }
};

TEST_F(RowRules, TextsByType) {
    // Text made of spaces counts as no text. Media item 1 has an empty path and a blank title, so
    // it offers neither file nor caption; item 2 has a path.
    auto m = read(R"(
        insert into ZWAMEDIAITEM (Z_PK, ZMEDIALOCALPATH, ZTITLE) values (1, '', ' '), (2, 'a/b/x.gif', null);
        insert into ZWAMESSAGE (Z_PK, ZTEXT, ZISFROMME, ZMESSAGETYPE, ZMESSAGEDATE, ZCHATSESSION, ZMEDIAITEM) values
          (1, '  ', 0, 0, 1, 1, null),
          (2, null, 1, 6, 2, 1, null),
          (3, 'kept  ', 0, 14, 3, 1, null),
          (4, 'seven', 0, 7, 4, 1, null),
          (5, null, 0, 7, 5, 1, null),
          (6, null, 0, -3, 6, 1, null),
          (7, null, 0, 14, 7, 1, 2),
          (8, ' ', 0, 1, 8, 1, 1),
          (9, null, 0, 3, 9, 1, 1),
          (10, null, 0, 10, 10, 1, null),
          (11, 'x', 0, null, 11, 1, null);
    )");
    EXPECT_EQ(m[1].text, "[WhatsApp message type 0]");
    EXPECT_EQ(m[1].sender_label, "+4915100000001");
    // Type 6 with ZISFROMME set is an ordinary message from "Me". It gets the type label, not the
    // notice that the type 6 row in the backup test gets.
    EXPECT_EQ(m[2].text, "[WhatsApp message type 6]");
    EXPECT_EQ(m[2].kind, MessageKind::message);
    EXPECT_EQ(m[2].sender_label, "Me");
    // Text under a type other than plain text keeps the label in front, and its trailing spaces
    // are preserved.
    EXPECT_EQ(m[3].text, "[WhatsApp message type 14] kept  ");
    EXPECT_EQ(m[4].text, "[WhatsApp message type 7] seven");
    EXPECT_EQ(m[5].text, "[WhatsApp message type 7]");
    EXPECT_EQ(m[6].text, "[WhatsApp message type -3]");
    // The row has a media item, so the long note about missing content does not apply, although
    // the type is 14.
    EXPECT_EQ(m[7].text, "[WhatsApp message type 14]");
    // A blank caption does not count; a media item with an empty path is a placeholder.
    EXPECT_EQ(m[8].text, "");
    EXPECT_EQ(m[8].attachments.at(0).name, "Photo (not saved in this copy)");
    EXPECT_EQ(m[9].attachments.at(0).name, "Audio (not saved in this copy)");
    EXPECT_EQ(m[10].text, "WhatsApp system notice (type 10)");
    // A null type is treated like type 0: the text stands without a label.
    EXPECT_EQ(m[11].text, "x");
}

TEST_F(RowRules, DatesMediaTypesAndUnreadableRows) {
    // The first five rows test odd but readable values, the last four a wrong storage type or bad
    // text. The difference matters: the former are corrected, the latter drop the row.
    auto m = read(R"(
        insert into ZWAMEDIAITEM (Z_PK, ZMEDIALOCALPATH, ZFILESIZE) values
          (1, 'x/PHOTO.JPG', -5), (2, 'x/a.tar.gz', 1), (3, 'pdf', 2), (4, 'x/noext', 3), (5, 'x/voice.OPUS', 4);
        insert into ZWAMESSAGE (Z_PK, ZMESSAGETYPE, ZMESSAGEDATE, ZCHATSESSION, ZMEDIAITEM, ZTEXT, ZISFROMME) values
          (1, 1, 0, 1, 1, null, 0),
          (2, 8, -1.5, 1, 2, null, 0),
          (3, 8, 9e999, 1, 3, null, 0),
          (4, 8, 1e300, 1, 4, null, 0),
          (5, 2, 12, 1, 5, null, 0),
          (6, 0, 13, 1, null, X'41', 0),
          (7, 0, 14, 1, null, cast(X'FF' as text), 0),
          (8, 0, 15, 1, null, 'float flag', 0.5),
          (9, 0, '16', 1, null, 'text date', 0);
    )");
    EXPECT_EQ(m[1].date, UtcTime::apple_epoch());
    EXPECT_EQ(m[1].attachments.at(0).mime_type, "image/jpeg");
    // A negative size is raised to 0, since sizes are unsigned.
    EXPECT_EQ(m[1].attachments.at(0).size, 0u);
    // The fraction counts back from the whole second: -1.5 is a second and a half before 2001.
    EXPECT_EQ(m[2].date, *UtcTime::from_unix(time::apple_epoch_unix - 2, 500'000'000));
    // Only the part after the last dot counts, so "a.tar.gz" is looked up as "gz", for which no
    // type is known.
    EXPECT_EQ(m[2].attachments.at(0).mime_type, std::nullopt);
    // The literal 9e999 overflows to infinity in SQLite. Like 1e300 in the next row, it cannot be
    // turned into a date, so the message stays and gets the epoch.
    EXPECT_EQ(m[3].date, UtcTime::apple_epoch());
    // A name without a dot is taken as the extension itself: "pdf" gives a type, "noext" does not.
    EXPECT_EQ(m[3].attachments.at(0).mime_type, "application/pdf");
    EXPECT_EQ(m[4].date, UtcTime::apple_epoch());
    EXPECT_EQ(m[4].attachments.at(0).mime_type, std::nullopt);
    EXPECT_EQ(m[5].attachments.at(0).mime_type, "audio/ogg");
    // In order: a blob as text, bytes that are not UTF-8, a flag of 0.5 and a date stored as text.
    // Absence is tested with contains(), because indexing would insert the row.
    for (std::int64_t row : {6, 7, 8, 9}) EXPECT_FALSE(m.contains(row)) << row;
}

// Date order as the engine orders stored dates (NULL first, an integer and a real compared by
// exact value, equal dates by row), whether a few chats, most of them or every one is asked for;
// a row whose chat is not an integer naming a session is never read.
TEST(WhatsAppMessages, OrderOfStoredDatesFewOrManyChats) {
    tk_test::TempDir dir;
    const auto file = dir / "ChatStorage.sqlite";
    // Ten sessions make the requests differ in share: ten of ten is a read of everything, two of
    // ten a read of a few.
    std::string sessions = "insert into ZWACHATSESSION (Z_PK, ZCONTACTJID, ZSESSIONTYPE) values (1, 'a@s.whatsapp.net', 0)";
    for (int id = 2; id <= 10; ++id) sessions += fmt::format(", ({}, '{}@s.whatsapp.net', 0)", id, id);
    // Rows 5 and 6 are the sharp case: 9007199254740993 has no exact double, so comparing both as
    // doubles would make them equal and put row 5 first. Compared exactly, row 6 comes first. Rows
    // 1 and 4, with 5 and 5.0, are equal and fall back to the row id. Row 12 has a text date; rows
    // 13 and 16 to 18 have a chat that is unknown, text, real or null. None of these five may
    // appear.
    tk_test::make_sqlite(file, std::string(tk_test::whatsapp_chat_storage_schema) + sessions + R"(;
        insert into ZWAMESSAGE (Z_PK, ZTEXT, ZMESSAGETYPE, ZMESSAGEDATE, ZCHATSESSION) values
          (1, 'a', 0, 5, 1), (2, 'b', 0, 4.5, 2), (3, 'c', 0, null, 1), (4, 'd', 0, 5.0, 2),
          (5, 'e', 0, 9007199254740993, 1), (6, 'f', 0, 9007199254740992.0, 2), (7, 'g', 0, 7, 2),
          (8, 'h', 0, 7, 1), (9, 'i', 0, -1, 3), (10, 'j', 0, null, 2), (11, 'k', 0, 9e999, 1),
          (12, 'l', 0, '6', 1), (13, 'm', 0, 6, 77), (14, 'n', 0, 4.5, 1), (15, 'o', 0, 0, 3),
          (16, 'p', 0, 8, '1'), (17, 'q', 0, 8, 1.0), (18, 'r', 0, 8, null);
    )");
    auto db = open(file);
    Directory directory;
    struct Case {
        std::vector<std::int64_t> chats;
        std::vector<std::int64_t> rows;
    };
    // Asking for {2, 1} gives the first result without chat 3, so the order of the request has no
    // effect. A call-only id adds no rows.
    const Case cases[] = {
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {3, 10, 9, 15, 2, 14, 1, 4, 7, 8, 6, 5, 11}},
        {{2, 1}, {3, 10, 2, 14, 1, 4, 7, 8, 6, 5, 11}},
        {{2}, {10, 2, 4, 7, 6}},
        {{3, 900'000'000}, {9, 15}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("chats {}", fmt::join(c.chats, ",")));
        auto list = messages(db, nullptr, directory, {}, MediaPlace{}, c.chats);
        ASSERT_TRUE(list) << list.error().message();
        std::vector<std::int64_t> rows;
        for (const auto& m : *list) rows.push_back(m.row_id);
        EXPECT_EQ(rows, c.rows);
    }
}

// Reading most chats, the rows a message points at are looked up by id rather than joined; what
// the join would give must come out all the same: pointers by odd values, rows that cannot be
// read, ids that repeat, and tables or columns that are missing. A read of two of ten chats joins.
TEST(WhatsAppMessages, PointedRowsAsTheJoinFindsThem) {
    // Dates equal row ids, so the expected lists simply count upwards. Messages 6 and 7 point at a
    // media item, an info row and a member that do not exist, and they still have to be read.
    std::string base = std::string(tk_test::whatsapp_chat_storage_schema) + R"(
        insert into ZWACHATSESSION (Z_PK, ZCONTACTJID, ZSESSIONTYPE) values
          (1, '4915100000001@s.whatsapp.net', 0), (2, '1203@g.us', 1);
        insert into ZWAGROUPMEMBER (Z_PK, ZCHATSESSION, ZMEMBERJID, ZCONTACTNAME) values
          (1, 2, '4915100000002@s.whatsapp.net', 'Bob'), (2, 2, '4915100000003@s.whatsapp.net', null);
        insert into ZWAMEDIAITEM values (1, 'Media/a/photo.jpg', 'Beach', 10, null), (2, null, null, 5, null);
        insert into ZWAMESSAGEINFO values (1, x'00');
        insert into ZWAMESSAGE (Z_PK, ZTEXT, ZMESSAGETYPE, ZMESSAGEDATE, ZCHATSESSION, ZFROMJID, ZGROUPMEMBER,
                                ZMEDIAITEM, ZMESSAGEINFO) values
          (1, 'hi', 0, 1, 1, '4915100000001@s.whatsapp.net', null, null, null),
          (2, null, 1, 2, 1, '4915100000001@s.whatsapp.net', null, 1, 1),
          (3, 'in group', 0, 3, 2, '1203@g.us', 1, null, null),
          (4, 'unnamed member', 0, 4, 2, '1203@g.us', 2, null, null),
          (5, null, 2, 5, 1, null, null, 2, null),
          (6, 'gone item', 1, 6, 1, null, null, 99, 99),
          (7, 'gone member', 0, 7, 2, '1203@g.us', 77, null, null);
    )";
    // These eight sessions have no messages. They make chats 1 and 2 a small part of the table, so
    // that asking for two and asking for ten take different ways but have to return the same
    // messages.
    for (int id = 3; id <= 10; ++id)
        base += fmt::format("insert into ZWACHATSESSION (Z_PK, ZCONTACTJID, ZSESSIONTYPE) values ({0}, '{0}@s.whatsapp.net', 0);\n", id);
    struct Case {
        std::string_view sql;
        std::vector<std::int64_t> rows;
    };
    // Each list is what remains after the change. Member 1 is used by message 3, and media item 1
    // and info row 1 by message 2, so spoiling one of them removes just that message. A bad type
    // on session 1 removes its messages 1, 2, 5 and 6. With a repeated media id, message 2 comes
    // twice, as a join would give it. The text id '2' does not match the integer 2, yet message 5
    // still appears once.
    const Case cases[] = {
        {"", {1, 2, 3, 4, 5, 6, 7}},
        // Pointers that are no integers: the engine still finds the rows by them.
        {"update ZWAMESSAGE set ZMEDIAITEM = '1' where Z_PK = 1", {1, 2, 3, 4, 5, 6, 7}},
        {"update ZWAMESSAGE set ZGROUPMEMBER = 1.0 where Z_PK = 4", {1, 2, 3, 4, 5, 6, 7}},
        {"update ZWAMESSAGE set ZMESSAGEINFO = x'01' where Z_PK = 1", {1, 2, 3, 4, 5, 6, 7}},
        {"update ZWAMESSAGE set ZCHATSESSION = '1' where Z_PK = 1", {2, 3, 4, 5, 6, 7}},
        // A row pointed at that cannot be read makes its message unreadable.
        {"update ZWAGROUPMEMBER set ZMEMBERJID = x'41' where Z_PK = 1", {1, 2, 4, 5, 6, 7}},
        {"update ZWAMEDIAITEM set ZFILESIZE = 2.5 where Z_PK = 1", {1, 3, 4, 5, 6, 7}},
        {"update ZWAMESSAGEINFO set ZRECEIPTINFO = 'text' where Z_PK = 1", {1, 3, 4, 5, 6, 7}},
        {"update ZWACHATSESSION set ZSESSIONTYPE = 'x' where Z_PK = 1", {3, 4, 7}},
        {"drop table ZWAMEDIAITEM; drop table ZWAMESSAGEINFO", {1, 2, 3, 4, 5, 6, 7}},
        {"alter table ZWAGROUPMEMBER drop column ZCONTACTNAME; alter table ZWAMEDIAITEM drop column ZTITLE",
         {1, 2, 3, 4, 5, 6, 7}},
        // Ids that are not the table's key: one repeats, and one is text.
        {"drop table ZWAMEDIAITEM; create table ZWAMEDIAITEM (Z_PK, ZMEDIALOCALPATH, ZTITLE, ZFILESIZE, ZMETADATA);"
         "insert into ZWAMEDIAITEM values (1, 'x/a.jpg', null, 1, null), (1, 'x/a.jpg', null, 1, null), ('2', null, null, 5, null)",
         {1, 2, 2, 3, 4, 5, 6, 7}},
    };
    tk_test::TempDir dir;
    Directory directory;
    std::vector<std::int64_t> every;
    for (std::int64_t id = 1; id <= 10; ++id) every.push_back(id);
    const std::vector<std::int64_t> two{1, 2};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        // A new file for each case, since the statements change or drop tables.
        const auto file = dir / fmt::format("ChatStorage{}.sqlite", n++);
        tk_test::make_sqlite(file, base + std::string(c.sql) + ";");
        auto db = open(file);
        const auto all = messages(db, nullptr, directory, {}, MediaPlace{}, every);
        const auto joined = messages(db, nullptr, directory, {}, MediaPlace{}, two);
        ASSERT_TRUE(all && joined);
        std::vector<std::int64_t> rows;
        for (const auto& m : *all) rows.push_back(m.row_id);
        EXPECT_EQ(rows, c.rows);
        // Compares complete messages, so a wrong attachment or sender shows up even when the row
        // ids agree.
        EXPECT_TRUE(*all == *joined);
    }
}

// A read of most chats large enough to be split into ranges read at once gives every row once,
// and each chat what reading it alone gives, with equal dates across the ranges.
TEST(WhatsAppMessages, LargeReadInRangesAsChatByChat) {
    tk_test::TempDir dir;
    const auto file = dir / "ChatStorage.sqlite";
    constexpr int rows = 120'000, chats = 40;
    tk_test::generate_whatsapp_chat_storage(file, rows, chats);
    auto db = open(file);
    // Gives 120 rows, spread over the whole id range, one and the same date. Ties therefore cross
    // the borders between ranges, and merging has to settle them by row id.
    ASSERT_TRUE(db.exec("update ZWAMESSAGE set ZMESSAGEDATE = 570000000.5 where Z_PK % 997 = 0"));
    Directory directory;
    const auto media = MediaPlace::in_backup(dir / "backup");
    std::vector<std::int64_t> ids;
    for (std::int64_t id = 1; id <= chats; ++id) ids.push_back(id);
    const auto all = messages(db, nullptr, directory, {}, media, ids);
    ASSERT_TRUE(all) << all.error().message();
    // A row lost or read twice at a border would change this number.
    ASSERT_EQ(all->size(), static_cast<std::size_t>(rows));
    for (const auto chat : ids) {
        SCOPED_TRACE(chat);
        // Filtering keeps the order of the large read. A single chat of 40 is then read on its
        // own, and both have to match in content and order.
        std::vector<Message> expected;
        for (const auto& m : *all)
            if (m.chat_id == chat) expected.push_back(m);
        const std::vector<std::int64_t> one{chat};
        const auto alone = messages(db, nullptr, directory, {}, media, one);
        ASSERT_TRUE(alone);
        EXPECT_TRUE(*alone == expected);
    }
}

// Row ids at the ends of the integer range still split into ranges that cover every row once.
TEST(WhatsAppMessages, RowIdsAtTheEndsOfTheRange) {
    tk_test::TempDir dir;
    const auto file = dir / "ChatStorage.sqlite";
    // The ids run from 0 to the largest signed 64-bit integer. An upper bound of "last id plus
    // one", or the number of ids in the range, would overflow. The dates run against the ids, so
    // the result "c", "b", "a" also shows that the ranges are put in date order.
    tk_test::make_sqlite(file, std::string(tk_test::whatsapp_chat_storage_schema) + R"(;
        insert into ZWACHATSESSION (Z_PK, ZCONTACTJID, ZSESSIONTYPE) values (1, 'a@s.whatsapp.net', 0);
        insert into ZWAMESSAGE (Z_PK, ZTEXT, ZMESSAGETYPE, ZMESSAGEDATE, ZCHATSESSION) values
          (0, 'a', 0, 3, 1), (9223372036854775806, 'b', 0, 2, 1), (9223372036854775807, 'c', 0, 1, 1);
    )");
    auto db = open(file);
    Directory directory;
    const std::vector<std::int64_t> one{1};
    auto list = messages(db, nullptr, directory, {}, MediaPlace{}, one);
    ASSERT_TRUE(list) << list.error().message();
    std::vector<std::string> texts;
    for (const auto& m : *list) texts.push_back(m.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"c", "b", "a"}));
}

TEST(WhatsAppMessages, FailsOnlyWhenTheQueryCannotBePrepared) {
    tk_test::TempDir dir;
    // The new file has no tables, so a query for messages cannot be prepared.
    auto db = std::move(*sqlite::Connection::open(dir / "empty.sqlite", {.mode = sqlite::Mode::create}));
    Directory directory;
    const std::vector<std::int64_t> none, some{1};
    // With no ids asked for, the result is empty and the missing table causes no error. With one
    // id the same database fails.
    EXPECT_TRUE(messages(db, nullptr, directory, {}, MediaPlace{}, none).value().empty());
    auto failed = messages(db, nullptr, directory, {}, MediaPlace{}, some);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), library::Error::Kind::database);
}

TEST(WhatsAppMedia, NamesAndQuotedStanzas) {
    // A media path has two possible names in a backup. The order matters: the first is the one
    // reported for missing files, and the backup test finds its photo under it.
    EXPECT_EQ(media_hashes(tk_test::wa_photo), (std::array<std::string, 2>{"c7797cab3ac01a94df0163bcedd9c1b42e8ee688",
                                                                         "7730b524173a353433d86cb03d874fb6023ea100"}));
    namespace pb = tk_test::pb;
    struct Case {
        std::string blob;
        std::optional<std::string> id;
    };
    // The id has to be field 5, stored as bytes, with 8 to 64 characters that are letters, digits,
    // "-" or "_". Seven and 65 characters fail, as do a dot, a space, a number in field 5 and the
    // right text in field 4. The last blob announces 9 bytes but holds 8. Its literal is split
    // because "A" to "D" are hex digits and would otherwise be read as part of the escape.
    const Case cases[] = {
        {pb::bytes(5, "Ab3D-5_7"), "Ab3D-5_7"},
        {pb::bytes(1, "x") + pb::bytes(5, std::string(64, 'a')), std::string(64, 'a')},
        {pb::bytes(5, "Ab3D5_7"), std::nullopt},
        {pb::bytes(5, std::string(65, 'a')), std::nullopt},
        {pb::bytes(5, "ABCD.1234"), std::nullopt},
        {pb::bytes(5, "ABCD 1234"), std::nullopt},
        {pb::number(5, 7), std::nullopt},
        {pb::bytes(4, "ABCD1234"), std::nullopt},
        {"\x2a\x09" "ABCD1234", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted_stanza(c.blob), c.id) << c.blob;
}

}  // namespace
}  // namespace tk_core::whatsapp
