/*
 * Checks the per-type counts reported for three kinds of source: a Mac home folder, a phone backup
 * folder, and a pulled copy that keeps its figures in a count file. Fixtures build databases in
 * temporary folders, one counting call runs over them, and the rows are then compared as an
 * ordered key list through keys() or looked up singly through find(). Several tests depend on the
 * order of their steps: they add, damage, deny or remove a source between two calls, so that the
 * second result shows what depended on it.
 */
#include "available/available.hpp"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "address_books.hpp"
#include "call_databases.hpp"
#include "foundation/changelog.hpp"
#include "common/store_file.hpp"
#include "demo/demo.hpp"
#include "foundation/backup_files.hpp"
#include "demo_set.hpp"
#include "denied_files.hpp"
#include "fixture_db.hpp"
#include "foundation/error.hpp"
#include "macpull/probes.hpp"
#include "macpull/record.hpp"
#include "platform/platform.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace available = tk_core::available;
namespace demo = tk_core::demo;
namespace library = tk_core::library;
namespace macpull = tk_core::macpull;
using tk_core::time::UtcTime;
using ::testing::ElementsAre;

// Keeps the order of the rows, so that ElementsAre checks which types are present, that there is
// no extra one, and how they are sorted.
std::vector<std::string> keys(const std::vector<available::TypeCount>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.key);
    return out;
}

// The result refers into rows, so it is valid only while that vector lives and is not reassigned.
const available::TypeCount& find(const std::vector<available::TypeCount>& rows, std::string_view key) {
    for (const auto& r : rows)
        if (r.key == key) return r;
    // Static, so that the reference handed back for a missing key stays valid. The recorded
    // failure is not fatal: the test goes on with an empty row and still ends as failed.
    static const available::TypeCount none;
    ADD_FAILURE() << "no row " << key;
    return none;
}

// A home folder holding a Messages library (the March copy of the demo: 19 messages and a tapback,
// one attachment whose file is not there) and an address book with two cards.
class MacHome : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test counts a home
        // whose Messages database was not made.
        ASSERT_TRUE(demo::messages_db(messages_dir() / "chat.db", 1, home_ / "scratch").has_value());
        // No message refers to this file. The attachments row therefore reports 10 bytes and one
        // missing attachment at once: the size comes from the folder, the missing figure from the
        // messages.
        home_.write("Library/Messages/Attachments/ab/x.png", std::string(10, 'x'));
        tk_test::write_mac_addressbook(support() / "AddressBook" / "AddressBook-v22.abcddb",
                                       {{.first = "Ruvik", .last = "Tolvane", .phones = {"+1 (555) 555-0101"}},
                                        {.first = "Orlen", .phones = {"+1 555 555 0102"}, .emails = {"o@x.org"}}});
    }
    fs::path messages_dir() const { return home_ / "Library/Messages"; }
    fs::path support() const { return home_ / "Library/Application Support"; }
    fs::path whatsapp_dir() const { return home_ / std::string(macpull::whatsapp_container); }

    // Must stay declared before env_, whose initializer reads this path. Members are destroyed in
    // reverse order, so the variable is dealt with before the folder it names goes away.
    tk_test::TempDir home_;
    tk_test::ScopedEnv env_{"TK_TEST_HOME", home_.path().string()};
};

// Counts the same home twice, first as SetUp leaves it and then with WhatsApp and call databases
// added. The first key list shows that these two sources give no row while absent, the second that
// their rows go between attachments and contacts and not at the end.
TEST_F(MacHome, MessagesAttachmentsAndContactsAlwaysWhatsappAndCallsWhenThere) {
    auto rows = available::mac(home_.path());
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    EXPECT_THAT(keys(*rows), ElementsAre("messages", "attachments", "contacts"));
    const auto& messages = find(*rows, "messages");
    EXPECT_EQ(messages.count, 19u);
    EXPECT_EQ(messages.first, UtcTime::from_civil(2024, 1, 8, 18, 2));
    EXPECT_EQ(messages.last, UtcTime::from_civil(2024, 3, 4, 19, 22));
    EXPECT_EQ(messages.reactions, 1u);
    const auto& attachments = find(*rows, "attachments");
    EXPECT_EQ(attachments.count, 1u);
    EXPECT_EQ(attachments.attachments_missing, 1u);
    EXPECT_EQ(attachments.bytes, 10u);
    EXPECT_TRUE(attachments.parts.empty());
    EXPECT_EQ(find(*rows, "contacts").count, 3u);  // two numbers and one address

    ASSERT_TRUE(demo::whatsapp_db(whatsapp_dir() / "ChatStorage.sqlite").has_value());
    home_.write(std::string(macpull::whatsapp_container) + "/LID.sqlite", std::string(7, 'x'));
    ASSERT_TRUE(demo::call_history_db(support() / "CallHistoryDB" / "CallHistory.storedata").has_value());
    // Assigning here ends the use of messages and attachments, which refer into the previous
    // vector. Rows needed from now on have to be looked up again.
    rows = available::mac(home_.path());
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    EXPECT_THAT(keys(*rows), ElementsAre("messages", "attachments", "whatsapp", "calls", "contacts"));
    const auto& whatsapp = find(*rows, "whatsapp");
    // A source that cannot be read puts its error in its own row while the call still succeeds, so
    // the row's error is printed to explain a wrong count.
    EXPECT_EQ(whatsapp.count, 6u) << whatsapp.error.value_or("");
    EXPECT_TRUE(whatsapp.partial);
    // The size of the demo database is not fixed by this test, so the expected value is computed
    // from the container instead of written as a number.
    EXPECT_EQ(whatsapp.bytes, macpull::whatsapp_bytes(home_.path()));
    EXPECT_EQ(whatsapp.reactions, 1u);
    const auto& calls = find(*rows, "calls");
    EXPECT_EQ(calls.count, 4u) << calls.error.value_or("");
    EXPECT_EQ(calls.first, UtcTime::from_civil(2024, 2, 14, 22, 10));
    EXPECT_FALSE(calls.partial);
}

TEST_F(MacHome, UnreadableWhatsappKeepsItsRowWithTheError) {
    // A damaged database is counted with its error, still partial and sized.
    home_.write(std::string(macpull::whatsapp_container) + "/ChatStorage.sqlite", "not a database at all");
    auto rows = available::mac(home_.path());
    ASSERT_TRUE(rows.has_value());
    const auto& damaged = find(*rows, "whatsapp");
    EXPECT_TRUE(damaged.error.has_value());
    EXPECT_TRUE(damaged.partial);
    // The text written above is 21 characters long. The size is taken from the file, so it is
    // known even when the database cannot be opened.
    EXPECT_EQ(damaged.bytes, 21u);

    // A refused container: the key and the error, nothing else.
    fs::remove(whatsapp_dir() / "ChatStorage.sqlite");
    // The refusal has to be in place before the next count and is meant to last as long as this
    // object, here to the end of the test.
    tk_test::DeniedFiles denied(whatsapp_dir());
    rows = available::mac(home_.path());
    ASSERT_TRUE(rows.has_value());
    // Starting from row() keeps all other fields as a fresh row has them. Comparing the whole
    // struct then also catches a stray count, size or partial flag, which checks of single fields
    // could miss.
    available::TypeCount want = available::row("whatsapp");
    want.error =
        "File error: This computer did not allow reading WhatsApp's folder. Copy its database into a folder of "
        "your own and use A copied file or backup.";
    EXPECT_EQ(find(*rows, "whatsapp"), want);
}

// Messages is the one source here whose failure fails the whole call; a WhatsApp failure stays
// inside its row. The error kind tells a refused folder from a missing database.
TEST_F(MacHome, FailsOnlyWhenTheMessagesLibraryCannotBeRead) {
    {
        // The inner scope ends the refusal before chat.db is removed. Otherwise the second half
        // could meet the blocked folder again and not the missing file.
        tk_test::DeniedFiles denied(messages_dir());
        auto rows = available::mac(home_.path());
        ASSERT_FALSE(rows.has_value());
        EXPECT_EQ(rows.error().kind(), library::Error::Kind::blocked);
    }
    fs::remove(messages_dir() / "chat.db");
    auto rows = available::mac(home_.path());
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().kind(), library::Error::Kind::not_found);
}

TEST(AvailableBackup, CountsEveryKindOfTheDemoBackups) {
    auto today = available::backup(tk_test::demo_backup("today"));
    // backup() returns a plain vector, so failures show only in the rows. The message is built
    // only when the expectation fails, which is when r.error holds a value, so the dereference is
    // valid.
    for (const auto& r : today) EXPECT_FALSE(r.error) << r.key << ": " << *r.error;
    EXPECT_THAT(keys(today), ElementsAre("messages", "attachments", "whatsapp", "calls", "contacts"));
    const auto& messages = find(today, "messages");
    EXPECT_EQ(messages.count, 25u);  // and one tapback
    EXPECT_EQ(messages.reactions, 1u);
    // Parts run from the most to the least frequent service, so iMessage comes first and SMS, with
    // 4 of the 25 messages, last.
    EXPECT_EQ(messages.parts.front().first, "iMessage");
    EXPECT_EQ(messages.parts.back(), (std::pair<std::string, std::uint64_t>{"SMS", 4}));
    EXPECT_EQ(messages.attachments, 2u);
    EXPECT_EQ(messages.attachments_missing, 1u);
    const auto& attachments = find(today, "attachments");
    EXPECT_EQ(attachments.count, 2u);
    EXPECT_EQ(attachments.attachments_missing, 1u);
    EXPECT_EQ(attachments.bytes, messages.attachment_bytes);
    // Rules out that the two sizes compared above agree only because both are zero.
    EXPECT_GT(messages.attachment_bytes, 0u);
    EXPECT_EQ(find(today, "whatsapp").count, 6u);
    EXPECT_EQ(find(today, "calls").count, 4u);
    EXPECT_EQ(find(today, "contacts").count, 3u);

    // This copy also has 19 messages, like the Mac home fixture, but here the attachment's file is
    // present and none is missing.
    auto march = available::backup(tk_test::demo_backup("march"));
    EXPECT_THAT(keys(march), ElementsAre("messages", "attachments", "contacts"));
    EXPECT_EQ(find(march, "messages").count, 19u);
    EXPECT_EQ(find(march, "attachments").attachments_missing, 0u);

    auto ruvik = available::backup(tk_test::demo_backup("ruvik"));
    EXPECT_THAT(keys(ruvik), ElementsAre("messages", "attachments", "contacts"));
    EXPECT_EQ(find(ruvik, "messages").count, 21u);
    // Files that are absent do not remove the row; they are counted inside it as missing.
    EXPECT_EQ(find(ruvik, "attachments").attachments_missing, 2u);
    EXPECT_EQ(find(ruvik, "contacts").count, 2u);
}

TEST(AvailableBackup, EncryptedBackupCarriesTheErrorInItsRows) {
    tk_test::TempDir dir;
    namespace names = library::backup_names;
    // A backup keeps each file in a folder named after the first two characters of the file's
    // name, so the path is built from the name alone. The content does not begin with the SQLite
    // header and cannot be opened as a database.
    for (std::string_view name : {names::sms_db, names::whatsapp_chat_storage, names::call_history,
                                  names::voicemail_db, names::address_book})
        dir.write(std::string(name.substr(0, 2)) + "/" + std::string(name), std::string(64, '\x9c'));
    dir.write("Manifest.plist",
              R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>IsEncrypted</key><true/></dict></plist>)");
    auto rows = available::backup(dir.path());
    // Five databases were written but four rows are expected: voicemail gives none here, although
    // a readable one gives a row in the next test.
    EXPECT_THAT(keys(rows), ElementsAre("messages", "whatsapp", "calls", "contacts"));
    for (const auto& r : rows) {
        // Contacts differs from the other three kinds: an address book that cannot be read comes
        // out as a count of 0 without an error.
        if (r.key == "contacts") {
            EXPECT_EQ(r.count, 0u);
            EXPECT_FALSE(r.error);
        } else {
            EXPECT_EQ(r.error, library::Error::encrypted().message()) << r.key;
            EXPECT_EQ(r.count, 0u);
        }
    }
}

TEST(AvailableBackup, VoicemailRowWhenTheBackupHoldsVoicemails) {
    tk_test::TempDir dir;
    std::string_view name = library::backup_names::voicemail_db;
    // SQLite creates a missing database file but not its folder, so the folder has to be made
    // first.
    fs::create_directories(dir / std::string(name.substr(0, 2)));
    tk_test::make_sqlite(dir / std::string(name.substr(0, 2)) / std::string(name),
                         std::string(tk_test::voicemail_schema) +
                             "insert into voicemail (ROWID, date, sender, duration) values (1, 1700000000, "
                             "'+15555550101', 12), (2, 1700000100, '+15555550102', 30);");
    auto rows = available::backup(dir.path());
    // Fatal, because the lines below index rows[0]. Only the voicemail database exists, so no
    // other type may appear, not even with a count of 0.
    ASSERT_THAT(keys(rows), ElementsAre("voicemail"));
    EXPECT_EQ(rows[0].count, 2u) << rows[0].error.value_or("");
    // The stored dates are read as Unix seconds. The two calls lie 100 seconds apart, so first and
    // last cannot be mixed up unnoticed.
    EXPECT_EQ(rows[0].first, UtcTime::from_unix(1700000000));
    EXPECT_EQ(rows[0].last, UtcTime::from_unix(1700000100));
}

TEST(AvailableBackup, EmptyFolderHasNoRows) {
    tk_test::TempDir dir;
    EXPECT_TRUE(available::backup(dir.path()).empty());
}

// A copy of this Mac with the March Messages database, the call history and an address book.
macpull::MacPull write_pull(const fs::path& dir, bool attachments, bool contacts) {
    // The flags say what the pull claims to hold, while the files below are written whatever the
    // flags are. A test can therefore show whether the flag or the file decides. Nothing is set
    // for WhatsApp, so its count stays absent in the tests.
    macpull::MacPull pull;
    pull.pulled_at = *UtcTime::from_civil(2024, 5, 9, 10, 34, 56);
    pull.attachments = attachments;
    pull.has_messages = true;
    pull.has_contacts = contacts;
    pull.has_calls = true;
    pull.dir = dir;
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(demo::messages_db(dir / "chat.db", 1, dir / "scratch").has_value());
    EXPECT_TRUE(demo::call_history_db(dir / "CallHistory.storedata").has_value());
    // This book lies in a folder under Sources, unlike the one of the home fixture, so the count
    // has to find nested books. One card with one number gives a contacts count of 1.
    tk_test::write_mac_addressbook(dir / "AddressBook" / "Sources" / "x" / "AddressBook-v22.abcddb",
                                   {{.first = "Halvie", .phones = {"+15555550103"}}});
    return pull;
}

TEST(PullCounts, CountsOnceThenReadsTheFile) {
    tk_test::TempDir dir;
    auto pull = write_pull(dir.path(), /*attachments=*/false, /*contacts=*/true);
    auto counts = available::pull_counts(pull);
    ASSERT_TRUE(counts.has_value()) << counts.error().message();
    // The fields are messages, attachments, calls, contacts and whatsapp. An absent value means
    // that the type was not taken and is written as null; 0 would mean taken and found empty.
    EXPECT_EQ(*counts, (available::PullCounts{19, std::nullopt, 4, 1, std::nullopt}));
    EXPECT_EQ(tk_test::read_text(dir / "pull-counts.json"),
              R"({"messages":19,"attachments":null,"calls":4,"contacts":1,"whatsapp":null})");

    // The figures are kept: no database is opened again.
    fs::remove(dir / "chat.db");
    EXPECT_EQ(available::pull_counts(pull), counts);
    // Without the file the pull is counted anew, and an unreadable source fails keeping nothing.
    fs::remove(dir / "pull-counts.json");
    // Only chat.db is gone, while the call and address book databases can still be read. One
    // failing source fails the whole count, so partial figures are never stored as if complete.
    auto again = available::pull_counts(pull);
    ASSERT_FALSE(again.has_value());
    EXPECT_FALSE(fs::exists(dir / "pull-counts.json"));
}

TEST(PullCounts, AttachmentsAndContactsOnlyWhenTaken) {
    tk_test::TempDir dir;
    auto pull = write_pull(dir.path(), /*attachments=*/true, /*contacts=*/false);
    auto counts = available::pull_counts(pull);
    ASSERT_TRUE(counts.has_value()) << counts.error().message();
    EXPECT_EQ(counts->attachments, 0u);  // the receipt's file is not in the copy
    // write_pull did write an address book with one card, so the absent value comes from the flag
    // and not from an empty source.
    EXPECT_EQ(counts->contacts, std::nullopt);

    // A damaged count file is counted anew and replaced.
    tk_test::TempDir other;
    auto p2 = write_pull(other.path(), true, true);
    // The text breaks off after its first key and cannot be parsed, which has to lead to a new
    // count and not to an error.
    other.write("pull-counts.json", "{\"messages\":");
    auto recount = available::pull_counts(p2);
    ASSERT_TRUE(recount.has_value());
    EXPECT_EQ(recount->messages, 19u);
    // Reading the file back shows that the new figures replaced the damaged text and were not
    // merely returned.
    EXPECT_EQ(available::load_counts(other.path()), recount);
}

TEST(PullCounts, MessagesRestoredFromChangeLogsAreNotCounted) {
    tk_test::TempDir data;
    // Has to be set before app_dir() is called below, so that the pulls folder lies in the
    // temporary directory and not among the user's own data.
    tk_test::ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
    const fs::path root = tk_core::platform::app_dir() / "MacPulls";
    auto pull = write_pull(root / "2024-05-09-103456-789", /*attachments=*/false, /*contacts=*/false);
    ASSERT_TRUE(tk_core::store_file::write_replacing(pull.dir / "mac-pull.json", macpull::record_text(pull)));

    // A log that ends at this pull and keeps one message the pull no longer holds.
    tk_core::changelog::ChangeLog log;
    log.newer_at = pull.pulled_at;
    log.older_at = *UtcTime::from_civil(2024, 5, 1);
    // The id is derived from newer_at, so that time must be assigned first.
    log.id = tk_core::changelog::log_id(log.newer_at, "messages");
    log.device_key = "mac:this";
    log.kind = "messages";
    tk_core::changelog::LoggedMessage gone;
    gone.guid = "GONE-1";
    // One day before older_at, so the message can have been in the older copy and be gone from the
    // newer one.
    gone.date = *UtcTime::from_civil(2024, 4, 30, 12);
    gone.service = "iMessage";
    gone.text = "only in the older copy";
    gone.chat_title = "Someone";
    gone.chat_key = "Messages|false|15555550199";
    gone.chat_handles = {"+15555550199"};
    log.removed = {gone};
    ASSERT_TRUE(tk_core::changelog::save(root / "changes", log).has_value());

    auto shown = available::read(library::ChatDbFile{pull.dir / "chat.db"});
    ASSERT_TRUE(shown.has_value()) << shown.error().message();
    // 19 messages from the database and 1 from the log make 20. Without this check, the 19 below
    // could also mean that the log was never found.
    ASSERT_EQ(shown->size(), 20u);  // the library shows the logged message too
    auto counts = available::pull_counts(pull);
    ASSERT_TRUE(counts.has_value()) << counts.error().message();
    EXPECT_EQ(counts->messages, 19u);
}

}  // namespace
