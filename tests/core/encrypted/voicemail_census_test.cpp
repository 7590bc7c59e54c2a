/*
 * Checks the voicemail census, which works in two steps. census_row takes one file-list row at a
 * time, counts voicemail-related ones under a key of domain and path shape, and queues some for a
 * closer look. probe_voicemail_db then goes through such a queue, gets each file's bytes from a
 * callback and appends one note per file. Both steps pass paths through path_shape, which keeps
 * ordinary names and replaces numbers and unusual ones with placeholders.
 */
#include "encrypted/voicemail_census.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/plist.hpp"
#include "encrypted_backup.hpp"
#include "fixture_db.hpp"
#include "temp_dir.hpp"

namespace tk_core::voicemail_census {
namespace {

namespace fs = std::filesystem;

// Components are handled one by one, and the last dot splits off the extension, so "a.b.c" has the
// stem "a.b" and becomes "<other>.c". Digits are tested before length: thirty digits are still
// "<n>", while a long mixed name is "<other>". An extension is kept up to twelve letters or
// digits; "db-wal" has a hyphen and becomes "<ext>".
TEST(PathShape, ReplacesUnusualComponents) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"/a", "/a"},
        {"a//b/", "a//b/"},
        {"12", "<n>"},
        {"A-B", "A-*"},
        {"A-", "A-*"},
        {".hidden", ".hidden"},
        {"x.", "x"},
        {"IMG_2024_summer_holiday_photo", "<other>"},
        {"123456789012345678901234567890", "<n>"},
        {"1.JPEG", "<n>.JPEG"},
        {"a.verylongextension", "a.<ext>"},
        {"a.twelve_chars", "a.<ext>"},
        {"a.twelvechars", "a.twelvechars"},
        {"Library/Voicemail/1234.amr", "Library/Voicemail/<n>.amr"},
        {"Library/Voicemail/voicemail.db", "Library/Voicemail/voicemail.db"},
        {"Library/Voicemail/greeting 2.m4a", "Library/Voicemail/<other>.m4a"},
        {"voicemail.db-wal", "voicemail.<ext>"},
        {"a.b.c", "<other>.c"},
        {"caf\xc3\xa9.db", "<other>.db"},
    };
    for (const auto& [path, shape] : cases) EXPECT_EQ(path_shape(path), shape) << path;
}

// The census uses only the size, but file_record gives nothing without a key, so a record of the
// usual 44 bytes is included. It is not unwrapped here.
std::string blob_of_size(std::uint64_t size) {
    return tk_test::file_blob(size, std::string("\x03\x00\x00\x00", 4) + std::string(40, 'k'));
}

// Rows match by domain, path or ending, whatever the case: a5 through "VoiceMail" in its domain,
// a9 through ".TRANSCRIPT". a6 matches nothing and is left out. a3 has an unreadable record and is
// still counted, adding no size. The app's own domain name in a4 is replaced by a general label.
TEST(Census, CountsVoicemailRowsByDomainAndShape) {
    Census census;
    std::vector<ProbeEntry> probe;
    census_row("a1", "HomeDomain", "Library/Voicemail/voicemail.db", blob_of_size(8192), census, probe);
    census_row("a2", "HomeDomain", "Library/Voicemail/17.amr", blob_of_size(3000), census, probe);
    census_row("a3", "HomeDomain", "Library/Voicemail/18.amr", "not an archive", census, probe);
    census_row("a4", "AppDomain-com.example.app", "Documents/voicemail/a.amr", blob_of_size(5), census, probe);
    census_row("a5", "AppDomainGroup-group.com.apple.VoiceMail", "x.plist", blob_of_size(7), census, probe);
    census_row("a6", "HomeDomain", "Library/SMS/sms.db", blob_of_size(1), census, probe);
    census_row("a7", "HomeDomain", "Library/Voicemail/sub/Greeting.PLIST", blob_of_size(2), census, probe);
    census_row("a8", "HomeDomain", "Library/Voicemail/sub/x.plist", blob_of_size(2), census, probe);
    census_row("a9", "CameraRollDomain", "Media/call.TRANSCRIPT", blob_of_size(4), census, probe);
    const Census expected = {
        {"AppDomainGroup-group.com.apple.VoiceMail: x.plist", {1, 7}},
        {"CameraRollDomain: Media/call.TRANSCRIPT", {1, 4}},
        {"HomeDomain: Library/Voicemail/<n>.amr", {2, 3000}},
        {"HomeDomain: Library/Voicemail/sub/Greeting.PLIST", {1, 2}},
        {"HomeDomain: Library/Voicemail/sub/x.plist", {1, 2}},
        {"HomeDomain: Library/Voicemail/voicemail.db", {1, 8192}},
        {"a third-party app domain: Documents/voicemail/a.amr", {1, 5}},
    };
    EXPECT_EQ(census, expected);
    // Probing is narrower than counting: a8 ends in ".plist" and is queued, while a7 with ".PLIST"
    // is only counted, as are the recordings and the rows outside HomeDomain.
    ASSERT_EQ(probe.size(), 2u);
    EXPECT_EQ(probe[0].file_id, "a1");
    EXPECT_EQ(probe[1].file_id, "a8");
    EXPECT_EQ(probe[1].relative_path, "Library/Voicemail/sub/x.plist");
}

struct ProbeTest : ::testing::Test {
    tk_test::TempDir dir;
    std::map<std::string, std::string> contents;  // by file id; absent: not in the folder
    std::vector<ProbeEntry> list;
    std::vector<std::string> notes;

    // Without bytes the file is listed but has no contents, which is how a row whose file is
    // absent from the folder is set up.
    void add(std::string id, std::string path, std::optional<std::string> bytes) {
        if (bytes) contents[id] = *bytes;
        list.push_back({id, path, ""});
    }
    // The file name is reused, so the previous database is removed first; otherwise its tables
    // would still be there when the next SQL runs.
    std::string database(std::string_view sql) {
        const fs::path db = dir / "made.db";
        fs::remove(db);
        tk_test::make_sqlite(db, sql);
        return tk_test::read_text(db);
    }
    std::expected<void, CryptoError> probe() {
        // An id without contents gives an empty optional inside a successful result. That means
        // "not stored" and is different from an error, which ends the probe.
        return probe_voicemail_db(list, dir.path(), [&](std::string_view id, std::string_view) {
            auto it = contents.find(std::string(id));
            return std::expected<std::optional<std::string>, CryptoError>(
                it == contents.end() ? std::nullopt : std::optional<std::string>(it->second));
        }, notes);
    }
};

TEST_F(ProbeTest, DescribesDatabasesAndPropertyLists) {
    add("m", "Library/Voicemail/voicemail.db", std::nullopt);
    // 1546300800 is the first second of 2019 and 1577750400.7 falls on its last day, hence {2019:
    // 2}; the date 0 counts as implausible. Of the trashed dates 0, NULL and 5, only 5 counts. The
    // odd table name checks that quotes are escaped in the query.
    add("v", "Library/Voicemail/voicemail.db",
        database("CREATE TABLE voicemail (date, trashed_date); CREATE TABLE \"odd \"\"name\" (x);"
                 "INSERT INTO voicemail VALUES (1546300800, 0), (1577750400.7, NULL), (0, 5);"));
    // A real database, but its voicemail table has no date column. The failed query is noted in
    // the same words as a file that is not SQLite.
    add("n", "Library/Voicemail/12345.db", database("CREATE TABLE voicemail (x); INSERT INTO voicemail VALUES (1);"));
    // 1e300 fits no integer type, so it must be ruled out before any conversion to a year. With no
    // trashed_date column the count is given as -1.
    add("t", "Library/Voicemail/voicemail.db", database("CREATE TABLE voicemail (date); INSERT INTO voicemail VALUES (1e300);"));
    add("e", "Library/Voicemail/empty.db", database("PRAGMA user_version = 1;"));
    add("j", "Library/Voicemail/junk.db", "not a database, just text that goes on and on");
    plist::Dict d;
    d.set("1234", 5);
    d.set("Name", "x");
    d.set("Ref", plist::Uid{1});
    add("p", "Library/Voicemail/com.apple.voicemail.plist", *plist::write_binary(d));
    add("a", "Library/Voicemail/list.plist", *plist::write_xml(plist::Array{}));
    // WAL mode is recorded in the database file itself, so the probe must cope with a copy that
    // arrives without its sidecar files. The control characters in the name are escaped in the
    // table list but appear raw in the row count.
    add("w", "Library/Voicemail/voicemail.db", database("PRAGMA journal_mode=wal; CREATE TABLE \"t\x01\xc2\x85\" (x);"));
    ASSERT_TRUE(probe());
    // Nine entries give nine notes in list order; an absent or unreadable file does not stop the
    // ones after it.
    ASSERT_EQ(notes.size(), 9u);
    EXPECT_EQ(notes[0], "Library/Voicemail/voicemail.db: listed but not in the folder");
    EXPECT_EQ(notes[1],
              "Library/Voicemail/voicemail.db: tables [\"odd \\\"name\", \"voicemail\"]; odd \"name rows 0; "
              "voicemail rows 3; voicemail years as Unix seconds {2019: 2}, implausible 1, trashed 1");
    EXPECT_TRUE(notes[2].starts_with("Library/Voicemail/<n>.db: not readable as SQLite (")) << notes[2];
    EXPECT_EQ(notes[3],
              "Library/Voicemail/voicemail.db: tables [\"voicemail\"]; voicemail rows 1; voicemail years as Unix "
              "seconds {}, implausible 1, trashed -1");
    EXPECT_EQ(notes[4], "Library/Voicemail/empty.db: tables []");
    EXPECT_TRUE(notes[5].starts_with("Library/Voicemail/junk.db: not readable as SQLite (")) << notes[5];
    EXPECT_EQ(notes[6], "Library/Voicemail/<other>.plist: plist keys [\"<n>=integer\", \"Name=string\", \"Ref=other\"]");
    EXPECT_EQ(notes[7], "Library/Voicemail/list.plist: not a dictionary plist");
    EXPECT_EQ(notes[8], "Library/Voicemail/voicemail.db: tables [\"t\\u{1}\\u{85}\"]; t\x01\xc2\x85 rows 0");
    // Matching on the prefix also catches sidecar files that SQLite might leave next to a
    // temporary copy.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".vm-probe-")) << entry.path();
}

// An error from the callback is returned as it is, after one call and with no note, whereas an
// absent file would only be noted.
TEST_F(ProbeTest, DecryptionErrorEndsTheProbe) {
    add("a", "Library/Voicemail/voicemail.db", std::nullopt);
    add("b", "Library/Voicemail/x.plist", std::nullopt);
    int calls = 0;
    auto r = probe_voicemail_db(list, dir.path(), [&](std::string_view, std::string_view) {
        ++calls;
        return std::expected<std::optional<std::string>, CryptoError>(
            std::unexpected(CryptoError{CryptoError::Unreadable{"a file record could not be read"}}));
    }, notes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "The encrypted backup could not be read: a file record could not be read");
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(notes.empty());
}

}  // namespace
}  // namespace tk_core::voicemail_census
