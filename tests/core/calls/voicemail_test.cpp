/*
 * Checks how a voicemail table and the backup folder beside it become chats and messages. Rows are
 * read in date order, callers are reduced to a key of digits, and each key gets a chat number that
 * messages() later takes as its filter. Recordings and transcripts are looked up in the backup by
 * hashed file names, which the fixture recreates through put(). Much of the data is damaged on
 * purpose: the tests separate values that make a row unreadable from those that merely read as
 * empty or are shown as stored.
 */
#include "calls/voicemail.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <limits>

#include "call_databases.hpp"
#include "common/plist.hpp"
#include "fixture_db.hpp"
#include "foundation/backup_files.hpp"
#include "temp_dir.hpp"

namespace tk_core::voicemail {
namespace {

namespace fs = std::filesystem;
using time::UtcTime;

// The body goes in as a format argument, so braces inside it would be kept as they are. It is not
// escaped and must already be valid XML.
std::string xml_plist(std::string_view body) {
    return fmt::format(
        R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">{}</plist>
)",
        body);
}

// A file of the backup under its hashed name, as the phone stores it.
void put(const fs::path& backup, std::string_view domain_path, std::string_view content) {
    // The name is the SHA-1 of the domain and path, and the file lies in a subfolder named after
    // the first two hex digits. The stream is a temporary that closes at the end of its statement,
    // so the content is on disk before anything reads it. Binary mode keeps the bytes of a binary
    // plist unchanged.
    const auto name = library::sha1_hex(domain_path);
    fs::create_directories(backup / name.substr(0, 2));
    std::ofstream(backup / name.substr(0, 2) / name, std::ios::binary) << content;
}

// The members are initialised in the order they are declared, so the folder must stand before the
// backup path that is built from it.
struct Voicemail : ::testing::Test {
    tk_test::TempDir dir;
    fs::path backup = dir / "backup";
    std::optional<sqlite::Connection> db;
    contacts::Contacts book;
    // Seven days ahead lies well beyond the one day that unix_time() tolerates. It is computed at
    // run time so that it never becomes a plausible date.
    std::int64_t future = UtcTime::now().unix_seconds() + 7 * 86'400;

    void SetUp() override {
        const auto file = dir / "voicemail.db";
        // The first call creates the table and the second adds rows to the same file; the
        // placeholder in row 5 receives the future date. Rows 7, 8 and 10 have a numeric sender, a
        // fractional flag and a text date, and those three are skipped when reading.
        tk_test::make_sqlite(file, tk_test::voicemail_schema);
        tk_test::make_sqlite(file, fmt::format(R"(
            insert into voicemail (ROWID, date, sender, callback_num, duration, trashed_date, flags) values
              (1, 1700000000, '+1 555 0100', null, 75, 0, 3),
              (2, 1700000100, '15550100', null, 0, 720000000, null),
              (3, 0, '   ', '+44 20 1234 5678', null, null, null),
              (4, 1167609600, 'Mailbox', null, -5, 0, null),
              (5, {}, null, null, 0, 0, null),
              (6, 1700000200.9, '+1 555 0100', null, 0, 10000000000, null),
              (7, 1700000250, 5551234, null, 0, 0, null),
              (8, 1700000260, '+1 555 0100', null, 0, 0, 1.5),
              (9, 1700000300, '+1 555 0100', null, 'abc', 'x', null),
              (10, 'soon', '+1 555 0100', null, 0, 0, null);
        )",
                                               future));
        db = std::move(*sqlite::Connection::open(file, {.mode = sqlite::Mode::read_write}));
        book.add("+1 555 0100", "Bob");

        // These five bytes are the only recording in the backup, and the attachment of voicemail 1
        // must report that size.
        put(backup, "HomeDomain-Library/Voicemail/1.amr", "#!AMR");
        put(backup, "HomeDomain-Library/Voicemail/1.transcript",
            xml_plist("<dict><key>transcriptionString</key><string>  Hello there  </string>"
                      "<key>confidence</key><real>0.876</real></dict>"));
        // The transcript is a valid plist whose text is blank, which must be told apart from an
        // absent file and from an unknown format.
        put(backup, "HomeDomain-Library/Voicemail/2.transcript",
            xml_plist("<dict><key>transcriptionString</key><string> \n </string></dict>"));
        put(backup, "HomeDomain-Library/Voicemail/4.transcript", "Hello, this is plain text.");
        put(backup, "HomeDomain-Library/Voicemail/5.transcript", xml_plist("<array><string>x</string></array>"));
        // Voicemail 6 gets a binary plist with an integer confidence, where voicemail 1 has XML
        // with a real one; both must be understood.
        plist::Dict d;
        d.set("transcriptionString", "Hi");
        d.set("confidence", std::int64_t{1});
        put(backup, "HomeDomain-Library/Voicemail/6.transcript", *plist::write_binary(plist::Value(std::move(d))));
    }

    // Dereferences the result directly, so it suits only calls that are expected to succeed.
    std::vector<model::Message> of(std::vector<std::int64_t> ids, const fs::path& folder) {
        return *messages(*db, book, folder, ids);
    }
};

TEST_F(Voicemail, ReadsRowsAndSkipsUnreadableOnes) {
    auto all = rows(*db).value();
    std::vector<std::int64_t> ids;
    for (const auto& r : all) ids.push_back(r.rowid);
    // Sorted by date: the stored 0 of row 3 comes first and the future date of row 5 last.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 4, 1, 2, 6, 9, 5}));
    // A blank sender reads as unset, and the null duration and trashed date become 0.
    EXPECT_EQ(all[0], (Row{3, 0, std::nullopt, "+44 20 1234 5678", 0, 0, std::nullopt}));
    // The fraction of 1700000200.9 is cut off, not rounded up to 201.
    EXPECT_EQ(all[4], (Row{6, 1700000200, "+1 555 0100", std::nullopt, 0, 10000000000, std::nullopt}));
    EXPECT_EQ(all[5].duration, 0);      // a text duration counts as none
    EXPECT_EQ(all[5].trashed_date, 0);
    // The sender is preferred, then the callback number, then the fixed words.
    EXPECT_EQ(caller_handle(all[0]), "+44 20 1234 5678");
    EXPECT_EQ(caller_handle(all[6]), "Unknown caller");
    // Numbers are given in row order: row 3 opens chat 1 under its callback digits, row 4 opens
    // chat 2 with an empty key because "Mailbox" has no digits, and row 1 opens chat 3. Row 5 has
    // no number at all and joins chat 2.
    EXPECT_EQ(chat_ids(all), (std::map<std::string, std::int64_t>{{"442012345678", 1}, {"", 2}, {"15550100", 3}}));
    EXPECT_EQ(total(*db), 10);  // every row counts, readable or not
}

TEST_F(Voicemail, ChatsPerCallerLatestFirst) {
    auto list = chats(*db, book);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    const auto& bob = (*list)[0];
    EXPECT_EQ(bob.id, 3);
    EXPECT_EQ(bob.title, "Voicemail from Bob");
    EXPECT_EQ(bob.participants, (std::vector<model::Participant>{{"+1 555 0100", "Voicemail", "Bob"}}));
    // Rows 1, 2, 6 and 9 belong to Bob, with and without the plus sign in the number.
    EXPECT_EQ(bob.message_count, 4);
    // Each voicemail counts as having a recording, although the backup holds a file for row 1
    // alone.
    EXPECT_EQ(bob.attachment_count, 4);
    EXPECT_EQ(bob.call_count, 0);
    EXPECT_EQ(bob.first_date, UtcTime::from_unix(1700000000));
    EXPECT_EQ(bob.last_date, UtcTime::from_unix(1700000300));
    EXPECT_EQ(bob.service, "Voicemail");
    EXPECT_FALSE(bob.is_group);

    // Callers without a number share one chat, named after the first of them.
    const auto& nameless = (*list)[1];
    EXPECT_EQ(nameless.title, "Voicemail from Mailbox");
    EXPECT_EQ(nameless.message_count, 2);
    // The future-dated voicemail has no plausible time and leaves the dates alone.
    EXPECT_EQ(nameless.first_date, UtcTime::from_unix(1167609600));
    EXPECT_EQ(nameless.last_date, UtcTime::from_unix(1167609600));

    const auto& implausible = (*list)[2];
    EXPECT_EQ(implausible.title, "Voicemail from +44 20 1234 5678");
    EXPECT_EQ(implausible.participants[0].name, std::nullopt);
    // Its one voicemail has the stored date 0, so the chat has no dates and sorts last.
    EXPECT_EQ(implausible.first_date, std::nullopt);
    EXPECT_EQ(implausible.last_date, std::nullopt);
}

TEST_F(Voicemail, MessagesCarryNotesAndRecordings) {
    // Chats 1 to 3 cover the seven readable rows.
    auto list = of({3, 2, 1}, backup);
    ASSERT_EQ(list.size(), 7u);
    std::map<std::int64_t, model::Message> m;
    for (auto& msg : list) m.emplace(msg.row_id, std::move(msg));
    // The notes follow a fixed order: duration, implausible time, transcript, deletion, flags. In
    // row 1, 75 s becomes 1 min 15 s and 0.876 is rounded to 0.88. The trashed date of row 2
    // counts from 2001: 978307200 + 720000000 = 1698307200, which is 2023-10-26 08:00 UTC. The one
    // of row 6 is too large to show as a time and is printed as stored. In row 9 the text values
    // read as 0 and so add no note.
    const std::map<std::int64_t, std::string> texts = {
        {1, "Voicemail \u00B7 1 min 15 s\n"
            "Transcript made by the iPhone (confidence 0.88 as stored), not checked against the audio: "
            "\u201CHello there\u201D\n"
            "Flags as stored: 3"},
        {2, "Voicemail \u00B7 no duration recorded\nThe iPhone's transcript is empty\n"
            "Marked as deleted in the Phone app (trashed_date 2023-10-26 08:00 UTC)"},
        {3, "Voicemail \u00B7 no duration recorded\n"
            "Time as stored: 0 (not a plausible Unix time, so the entry is placed at the start)"},
        {4, "Voicemail \u00B7 no duration recorded\nA transcript file is present but its format was not recognised"},
        {5, fmt::format("Voicemail \u00B7 no duration recorded\n"
                        "Time as stored: {} (not a plausible Unix time, so the entry is placed at the start)\n"
                        "A transcript file is present but its format was not recognised",
                        future)},
        {6, "Voicemail \u00B7 no duration recorded\n"
            "Transcript made by the iPhone (confidence 1.00 as stored), not checked against the audio: \u201CHi\u201D\n"
            "Marked as deleted in the Phone app (trashed_date as stored: 10000000000)"},
        {9, "Voicemail \u00B7 no duration recorded"},
    };
    for (const auto& [id, text] : texts) EXPECT_EQ(m.at(id).text, text) << id;

    const auto& one = m.at(1);
    // The guid joins the row id and the stored date.
    EXPECT_EQ(one.guid, "vm:1:1700000000");
    EXPECT_EQ(one.chat_id, 3);
    EXPECT_EQ(one.date, UtcTime::from_unix(1700000000));
    EXPECT_EQ(one.sender_label, "Bob");
    EXPECT_EQ(one.sender_handle, "+1 555 0100");
    EXPECT_EQ(one.service, "Voicemail");
    EXPECT_EQ(one.kind, model::MessageKind::message);
    EXPECT_FALSE(one.is_from_me);
    EXPECT_EQ(one.call, std::nullopt);
    // The attachment shows the readable name, while its path leads to the hashed file in the
    // backup.
    EXPECT_EQ(one.attachments,
              (std::vector<model::Attachment>{{"1.amr", "audio/amr", audio_file(backup, 1).string(), 5, false,
                                               model::AttachmentState::present}}));
    // A recording that is not in the backup is still listed, with the path where it was expected
    // and size 0.
    const auto& missing = m.at(2).attachments.at(0);
    EXPECT_EQ(missing.name, "2.amr");
    EXPECT_EQ(missing.size, 0u);
    EXPECT_EQ(missing.state, model::AttachmentState::missing);
    EXPECT_EQ(missing.path, audio_file(backup, 2).string());
    EXPECT_EQ(m.at(2).sender_label, "Bob");
    // The label comes from the contact book, but the handle keeps the spelling of this row.
    EXPECT_EQ(m.at(2).sender_handle, "15550100");
    EXPECT_EQ(m.at(5).sender_label, "Unknown caller");
    EXPECT_EQ(m.at(5).sender_handle, "Unknown caller");
    // Entries without a plausible time are placed at the start of 2001, and their text gives the
    // stored value.
    EXPECT_EQ(m.at(5).date, UtcTime::apple_epoch());
    EXPECT_EQ(m.at(3).date, UtcTime::apple_epoch());
    EXPECT_EQ(m.at(4).date, UtcTime::from_unix(1167609600));
}

TEST_F(Voicemail, ChosenChatsOnly) {
    std::vector<std::int64_t> ids;
    for (const auto& msg : of({1}, backup)) ids.push_back(msg.row_id);
    EXPECT_EQ(ids, std::vector<std::int64_t>{3});
    // Neither an empty choice nor an unknown chat number falls back to all chats.
    EXPECT_TRUE(of({}, backup).empty());
    EXPECT_TRUE(of({99}, backup).empty());
}

TEST_F(Voicemail, WithoutABackupFolderNothingIsLookedFor) {
    // Chat 3 contains voicemail 1, whose transcript and recording do exist in the fixture. With an
    // empty folder path neither may turn up.
    for (const auto& msg : of({3}, fs::path())) {
        EXPECT_EQ(msg.attachments.at(0).state, model::AttachmentState::missing);
        EXPECT_EQ(msg.text.find("Transcript"), std::string::npos);
    }
}

TEST(VoicemailTable, WithoutOptionalColumns) {
    tk_test::TempDir dir;
    tk_test::make_sqlite(dir / "v.db", R"(
        create table voicemail (ROWID integer primary key, date);
        insert into voicemail values (1, 1700000000), (2, null), (3, 1600000000);
    )");
    auto db = sqlite::Connection::open(dir / "v.db", {.mode = sqlite::Mode::read_write});
    EXPECT_FALSE(has_col(*db, "sender"));
    EXPECT_TRUE(has_col(*db, "date"));
    // The comparison is exact, unlike SQLite itself, which ignores letter case in column names.
    EXPECT_FALSE(has_col(*db, "DATE"));
    auto list = chats(*db, contacts::Contacts{});
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].title, "Voicemail from Unknown caller");
    // Without a sender column the three rows share the empty key, so they form one chat, and the
    // null date does not drop its row.
    EXPECT_EQ((*list)[0].message_count, 3);
    auto msgs = messages(*db, contacts::Contacts{}, dir / "none", std::vector<std::int64_t>{1});
    ASSERT_EQ(msgs->size(), 3u);
    // The null date sorts first, which puts row 3 at index 1. Its date is plausible and the other
    // columns are absent, leaving just the first line of text.
    EXPECT_EQ((*msgs)[1].text, "Voicemail \u00B7 no duration recorded");
    EXPECT_EQ((*msgs)[1].row_id, 3);
}

TEST(VoicemailTable, TrashedDatesAsStoredInShortestPlainDecimal) {
    tk_test::TempDir dir;
    // Both trashed dates are reals far too large to show as a time, so the stored number itself is
    // printed.
    tk_test::make_sqlite(dir / "v.db", R"(
        create table voicemail (ROWID integer primary key, date, trashed_date);
        insert into voicemail values (1, 1700000000, 1e23), (2, 1700000001, 12345678901.25);
    )");
    auto db = sqlite::Connection::open(dir / "v.db", {.mode = sqlite::Mode::read_write});
    auto msgs = messages(*db, contacts::Contacts{}, dir / "none", std::vector<std::int64_t>{1});
    ASSERT_EQ(msgs->size(), 2u);
    // 1e23 is stored as 99999999999999991611392: the shortest digits that read back are shown.
    EXPECT_EQ((*msgs)[0].text,
              "Voicemail \u00B7 no duration recorded\n"
              "Marked as deleted in the Phone app (trashed_date as stored: 100000000000000000000000)");
    // The fraction is kept here, whereas the date of a voicemail loses its own when it is read.
    EXPECT_EQ((*msgs)[1].text,
              "Voicemail \u00B7 no duration recorded\n"
              "Marked as deleted in the Phone app (trashed_date as stored: 12345678901.25)");
}

TEST(VoicemailTable, MissingTableAndHasRows) {
    tk_test::TempDir dir;
    tk_test::make_sqlite(dir / "other.db", "create table other (a);");
    auto db = sqlite::Connection::open(dir / "other.db", {.mode = sqlite::Mode::read_write});
    // A database without the voicemail table reads as having no voicemail and not as an error.
    EXPECT_EQ(total(*db), 0);
    EXPECT_TRUE(chats(*db, contacts::Contacts{})->empty());
    EXPECT_TRUE(rows(*db).value().empty());

    tk_test::make_sqlite(dir / "empty.db", tk_test::voicemail_schema);
    tk_test::make_sqlite(dir / "full.db", tk_test::voicemail_schema);
    // Adds one row to the table created just above. The date 5 is not a plausible time, which
    // shows that has_rows() asks only whether a row exists.
    tk_test::make_sqlite(dir / "full.db", "insert into voicemail (ROWID, date) values (1, 5);");
    const auto text = dir.write("text.db", "not a database at all, just some words in a file");
    // An absent path, a file that is no database, a missing table, an empty table and a folder all
    // answer false, so a caller can probe a path without checking it first.
    EXPECT_FALSE(has_rows(dir / "absent.db"));
    EXPECT_FALSE(has_rows(text));
    EXPECT_FALSE(has_rows(dir / "other.db"));
    EXPECT_FALSE(has_rows(dir / "empty.db"));
    EXPECT_FALSE(has_rows(dir.path()));
    EXPECT_TRUE(has_rows(dir / "full.db"));
}

TEST(VoicemailTime, PlausibleBounds) {
    const auto now = UtcTime::now().unix_seconds();
    // The lower bound is 2007-01-01 00:00 UTC and is itself accepted; one second earlier is not.
    EXPECT_EQ(unix_time(1167609600), UtcTime::from_unix(1167609600));
    EXPECT_EQ(unix_time(1167609599), std::nullopt);
    EXPECT_EQ(unix_time(0), std::nullopt);
    // The upper bound is one day after the present. The test stays 60 seconds away on either side,
    // because the clock moves on between reading the time here and inside unix_time().
    EXPECT_TRUE(unix_time(now + 86'400 - 60));
    EXPECT_EQ(unix_time(now + 86'400 + 60), std::nullopt);
    // The extremes of the type must be refused as well, without any arithmetic on them wrapping
    // round into the plausible range.
    EXPECT_EQ(unix_time(std::numeric_limits<std::int64_t>::max()), std::nullopt);
    EXPECT_EQ(unix_time(std::numeric_limits<std::int64_t>::min()), std::nullopt);
}

TEST(VoicemailTranscript, Kinds) {
    using namespace transcript_result;
    tk_test::TempDir dir;
    // Builds the key and its string element. The text is not escaped, so it must not contain
    // markup.
    const auto string = [](std::string_view s) { return fmt::format("<key>transcriptionString</key><string>{}</string>", s); };
    struct Case {
        const char* what;
        // Unset means that no file is written, which is different from a file with empty content.
        std::optional<std::string> content;
        Transcript want;
    };
    // Trimming also removes the no-break space U+00A0, not just ASCII blanks. A confidence of -2
    // is passed on unchanged, since its range is not checked. The value 18446744073709551615 is
    // 2^64 - 1 and does not fit a signed 64-bit integer; then the confidence is dropped but the
    // text is kept.
    const Case cases[] = {
        {"absent", std::nullopt, NoFile{}},
        {"plain text", "words", Unrecognised{}},
        {"array at the top", xml_plist("<array/>"), Unrecognised{}},
        {"no transcriptionString", xml_plist("<dict><key>confidence</key><real>1</real></dict>"), Unrecognised{}},
        {"transcriptionString not a text", xml_plist("<dict><key>transcriptionString</key><integer>1</integer></dict>"),
         Unrecognised{}},
        {"text trimmed, no confidence", xml_plist("<dict>" + string("\u00A0 hi \n") + "</dict>"), Found{"hi", std::nullopt}},
        {"integer confidence", xml_plist("<dict>" + string("a") + "<key>confidence</key><integer>-2</integer></dict>"),
         Found{"a", -2.0}},
        {"confidence of another kind", xml_plist("<dict>" + string("a") + "<key>confidence</key><string>1</string></dict>"),
         Found{"a", std::nullopt}},
        {"confidence beyond the signed range",
         xml_plist("<dict>" + string("a") + "<key>confidence</key><integer>18446744073709551615</integer></dict>"),
         Found{"a", std::nullopt}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case has a file name of its own, so the absent case cannot find a file left by
        // another.
        const auto path = dir / fmt::format("{}.transcript", n++);
        if (c.content) dir.write(path.filename().string(), *c.content);
        EXPECT_EQ(transcript(path), c.want) << c.what;
    }
    EXPECT_EQ(transcript(dir.path()), Transcript{NoFile{}});  // a folder is no file
}

}  // namespace
}  // namespace tk_core::voicemail
