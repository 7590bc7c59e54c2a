/*
 * Checks the sample backups that the demo builder writes, at the level of files, tables and
 * encoded fields. The DemoBuild tests read one shared demo set through the path helpers of the
 * fixture: they look at the folder tree, then at the Messages, address book, call and WhatsApp
 * databases with plain SQL, and decode the archived texts, property lists and protocol buffers
 * found in them. The Demo tests at the end build their own trees in temporary folders or call the
 * builder's helpers directly. Expected dates are computed from civil UTC times, since the
 * databases count from 2001.
 */
#include "demo/demo.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/pull_info.hpp"
#include "calls/calls.hpp"
#include "common/plist.hpp"
#include "common/sqlite.hpp"
#include "contacts/contacts.hpp"
#include "demo/captures.hpp"
#include "devices/device.hpp"
#include "foundation/backup_files.hpp"
#include "decoders/proto.hpp"
#include "demo_set.hpp"
#include "temp_dir.hpp"
#include "decoders/typedstream.hpp"

#define STBI_ONLY_PNG
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

namespace {

namespace fs = std::filesystem;
namespace demo = tk_core::demo;
namespace library = tk_core::library;
namespace sqlite = tk_core::sqlite;
using tk_core::time::UtcTime;
using ::testing::ElementsAre;

// Each udid names the folder of a backup and also appears in its pull.json. The first is shared by
// both copies of the user's phone, which is what makes them one device.
constexpr std::string_view my_udid = "00008130-00DE30DE30DE3001";
constexpr std::string_view ruvik_udid = "00008101-00DE30DE30DE3002";

// Read-only access keeps a test from changing the demo set that the other tests read as well.
sqlite::Connection open_ro(const fs::path& path) {
    auto db = sqlite::Connection::open(path, {.mode = sqlite::Mode::read_only});
    EXPECT_TRUE(db.has_value()) << path;
    return std::move(*db);
}

// Every row of a query, each column as text ("NULL" for null, "blob:<n>" for bytes).
std::vector<std::vector<std::string>> rows(sqlite::Connection& db, std::string_view sql) {
    std::vector<std::vector<std::string>> out;
    auto st = db.prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql;
    if (!st) return out;
    // Expecting the done step tells a complete result from one that stopped on an error halfway,
    // which would otherwise look like a shorter table.
    EXPECT_EQ(st->for_each([&](const sqlite::Statement& row) {
        std::vector<std::string> r;
        for (int c = 0; c < row.column_count(); ++c) {
            // SQLite keeps the type with the value and not with the column, so it is asked again
            // for each row.
            switch (row.type(c)) {
            case sqlite::Type::null: r.push_back("NULL"); break;
            case sqlite::Type::integer: r.push_back(std::to_string(*row.integer(c))); break;
            // std::to_string writes six decimals, so a real 372 becomes "372.000000" while an
            // integer 372 stays "372".
            case sqlite::Type::real: r.push_back(std::to_string(*row.real(c))); break;
            case sqlite::Type::text: r.push_back(*row.text(c)); break;
            case sqlite::Type::blob: r.push_back("blob:" + std::to_string(row.blob(c)->size())); break;
            }
        }
        out.push_back(std::move(r));
    }), sqlite::Step::done);
    return out;
}

// For queries that yield a single value. Any other shape gives a text such as "<0 rows>", so a
// failed comparison shows what came back instead of crashing on a missing cell.
std::string one(sqlite::Connection& db, std::string_view sql) {
    auto r = rows(db, sql);
    return r.size() == 1 && r[0].size() == 1 ? r[0][0] : "<" + std::to_string(r.size()) + " rows>";
}

// Gives the first column of the first row. A query that fails, finds no row or finds null gives an
// empty string, so a caller learns of all three through the decoding step that follows.
std::string blob(sqlite::Connection& db, std::string_view sql) {
    auto st = db.prepare(sql);
    if (!st || st->step() != sqlite::Step::row) return {};
    return st->blob(0).value_or("");
}

// Nanoseconds since 2001 of a UTC minute, as the Messages database stores dates.
std::string apple_ns(int y, unsigned mo, unsigned d, unsigned h, unsigned mi) {
    auto t = *UtcTime::from_civil(y, mo, d, h, mi);
    return std::to_string((t.unix_seconds() - 978'307'200) * 1'000'000'000);
}

// Maps each sample to its backup folder, which is the sample's own folder plus the phone's udid.
// Everything is static and computed from the shared demo set, so the tests need no set-up and can
// run in any order as long as they only read.
class DemoBuild : public ::testing::Test {
protected:
    static const demo::Demo& demo() { return tk_test::demo_set(); }
    static fs::path root() { return demo().root; }
    static fs::path today() { return root() / "your-iphone-today" / my_udid; }
    static fs::path march() { return root() / "your-iphone-march-2024" / my_udid; }
    static fs::path ruvik() { return root() / "ruviks-iphone" / ruvik_udid; }
    // Backup files are stored under hashed names, inside a subfolder named by the first two
    // characters of the hash, so paths go through this helper.
    static fs::path file(const fs::path& backup, std::string_view name) { return library::backup_file(backup, name); }
    static sqlite::Connection sms(const fs::path& backup) { return open_ro(file(backup, library::backup_names::sms_db)); }

};

TEST_F(DemoBuild, WritesTheFolderTreeWithTheNoteAndOnlyTheFilesOfEachBackup) {
    // The word struct is required here, because stat is also the name of the function called next.
    struct stat st{};
    ASSERT_EQ(::stat(root().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions: full
    // access for the owner and none for others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(tk_test::read_text(root() / "SAMPLE-DATA.txt"),
              "Sample data written by Threadkeep's demo mode. Every person, number and message is invented.\n");

    namespace names = library::backup_names;
    // Spells out the two-character subfolder once by hand. The other checks use the library's own
    // path helper and would not notice if builder and helper were wrong in the same way.
    EXPECT_TRUE(fs::is_regular_file(today() / "3d" / names::sms_db));
    for (const fs::path& b : {today(), march(), ruvik()}) {
        EXPECT_TRUE(fs::is_regular_file(file(b, names::sms_db))) << b;
        EXPECT_TRUE(fs::is_regular_file(file(b, names::address_book))) << b;
        EXPECT_TRUE(fs::is_regular_file(b / "pull.json")) << b;
        // The copies have neither of the two files a full iOS backup carries, so what is known
        // about the phone has to come from pull.json.
        EXPECT_FALSE(fs::exists(b / "Info.plist"));
        EXPECT_FALSE(fs::exists(b / "Manifest.db"));
    }
    for (const fs::path& b : {march(), ruvik()}) {
        EXPECT_FALSE(fs::exists(file(b, names::whatsapp_chat_storage))) << b;
        EXPECT_FALSE(fs::exists(file(b, names::call_history))) << b;
    }
    EXPECT_TRUE(fs::is_regular_file(file(today(), names::whatsapp_chat_storage)));
    EXPECT_TRUE(fs::is_regular_file(file(today(), names::call_history)));

    // The receipt picture: in both copies of the user's phone, never in the main contact's.
    std::string receipt = library::sms_attachment_hash("~/Library/SMS/Attachments/de/01/DEMO-1/receipt.png");
    EXPECT_TRUE(fs::is_regular_file(file(today(), receipt)));
    EXPECT_TRUE(fs::is_regular_file(file(march(), receipt)));
    EXPECT_FALSE(fs::exists(file(ruvik(), receipt)));
    // Counting the files catches extras that the checks by name above would miss. The subfolders
    // are skipped because they are not regular files.
    size_t ruvik_files = 0;
    for (const auto& e : fs::recursive_directory_iterator(ruvik()))
        if (e.is_regular_file()) ++ruvik_files;
    EXPECT_EQ(ruvik_files, 3u);  // sms.db, the address book, pull.json
}

// Reads each pull.json back with the reader that real backups use. A demo copy starts and finishes
// at the same instant, is marked to be kept, and has no saved id, verification date or encryption.
TEST_F(DemoBuild, PullRecordsDescribeTheTwoPhones) {
    struct Case {
        fs::path dir;
        std::string_view udid, model, name;
        UtcTime date;
    } cases[] = {
        {today(), my_udid, "iPhone 15 Pro (iPhone16,1)", "Your iPhone", *UtcTime::from_civil(2026, 10, 30, 18)},
        {march(), my_udid, "iPhone 15 Pro (iPhone16,1)", "Your iPhone", *UtcTime::from_civil(2024, 3, 15, 12)},
        {ruvik(), ruvik_udid, "iPhone 13 (iPhone14,5)", "Ruvik's iPhone", *UtcTime::from_civil(2026, 10, 28, 20)},
    };
    for (const Case& c : cases) {
        auto info = tk_core::backup::read_pull_info(c.dir);
        ASSERT_TRUE(info.has_value()) << c.dir;
        EXPECT_EQ(info->started_at, c.date);
        EXPECT_EQ(info->finished_at, c.date);
        // The whole device record is compared at once, in the order model, system version, name,
        // udid and a last field left unset, so a new or moved field shows up here.
        EXPECT_EQ(info->device, (library::DeviceInfo{std::string(c.model), "27.2", std::string(c.name),
                                                     std::string(c.udid), std::nullopt}));
        EXPECT_EQ(info->mode, tk_core::backup::BackupMode::messages_only);
        EXPECT_TRUE(info->keep);
        EXPECT_FALSE(info->saved_id || info->verified_at || info->encrypted);
    }
    // The reader alone would accept any date format that it also writes, so the text in the file
    // is checked too.
    EXPECT_THAT(tk_test::read_text(today() / "pull.json"), ::testing::HasSubstr("\"2026-10-30T18:00:00Z\""));
}

TEST_F(DemoBuild, SamplesOwnersAndDevicesFitTogether) {
    ASSERT_EQ(demo().samples.size(), 3u);
    EXPECT_EQ(root().filename(), "demo");
    const auto& s = demo().samples;
    EXPECT_EQ(s[0].key, "today");
    EXPECT_EQ(s[0].label, "Your iPhone, copied today");
    EXPECT_EQ(s[0].description, "Messages, WhatsApp and calls with Ruvik, Orlen and the building group.");
    // The order of the sources matters, since other tests pick them by position: Messages, then
    // WhatsApp, then calls. All three name the same folder and differ by kind.
    EXPECT_THAT(s[0].sources, ElementsAre(library::Source{library::IphoneBackup{today(), std::nullopt}},
                                          library::Source{library::WhatsappBackup{today(), std::nullopt}},
                                          library::Source{library::IphoneCalls{today(), std::nullopt}}));
    EXPECT_EQ(s[1].key, "march");
    EXPECT_EQ(s[1].label, "Your iPhone, backup from March 2024");
    EXPECT_EQ(s[1].description, "An older copy of the same phone: holds two messages since deleted.");
    EXPECT_THAT(s[1].sources, ElementsAre(library::Source{library::IphoneBackup{march(), std::nullopt}}));
    EXPECT_EQ(s[2].key, "ruvik");
    EXPECT_EQ(s[2].label, "Ruvik's iPhone");
    EXPECT_EQ(s[2].description,
              "Someone else's phone: your conversation from Ruvik's side, and Ruvik's chat with Halvie.");
    EXPECT_THAT(s[2].sources, ElementsAre(library::Source{library::IphoneBackup{ruvik(), std::nullopt}}));

    auto json = demo::to_json(s[1]);
    ASSERT_TRUE(json.has_value());
    // Compares the serialized text, so the order of the keys and the explicit null for an unset
    // device are part of the contract. The folder is passed through the JSON writer as well, so
    // characters that need escaping come out the same on both sides.
    EXPECT_EQ(tk_core::json::dump(*json),
              "{\"key\":\"march\",\"label\":\"Your iPhone, backup from March 2024\",\"description\":\"An older copy "
              "of the same phone: holds two messages since deleted.\",\"sources\":[{\"kind\":\"iphone_backup\","
              "\"backup_dir\":" +
                  tk_core::json::dump(tk_core::json::Value(march().string())) + ",\"device\":null}]}");

    // Both backups of the user's phone resolve to one device, which the first owner covers.
    auto key_of = [](const fs::path& dir) {
        return tk_core::devices::device_of(library::IphoneBackup{dir, std::nullopt},
                                           tk_core::backup::read_pull_info(dir)->device)
            .key;
    };
    EXPECT_EQ(key_of(today()), "iphone:00008130-00DE30DE30DE3001");
    EXPECT_EQ(key_of(march()), key_of(today()));
    // Three samples but two owners, because the map is keyed by device and the user's two copies
    // share a key. A missing key makes at() throw and fails the test.
    ASSERT_EQ(demo().owners.size(), 2u);
    const auto& me = demo().owners.at(key_of(today()));
    EXPECT_TRUE(me.mine);
    EXPECT_EQ(me.name, "Me");
    EXPECT_THAT(me.handles, ElementsAre("+15555550100"));
    const auto& other = demo().owners.at(key_of(ruvik()));
    EXPECT_FALSE(other.mine);
    EXPECT_EQ(other.name, "Ruvik Tolvane");
    EXPECT_THAT(other.handles, ElementsAre("+15555550101"));
}

// The three databases are cut from one set of messages, so the same guid can be in several of
// them. The test states which rows each copy has and which it must lack.
TEST_F(DemoBuild, EachCopyHoldsItsRows) {
    auto guids = [](sqlite::Connection& db) {
        std::vector<std::string> out;
        for (auto& r : rows(db, "select guid from message order by ROWID")) out.push_back(r[0]);
        return out;
    };
    auto today_db = sms(today());
    auto march_db = sms(march());
    auto ruvik_db = sms(ruvik());
    // The guids come in ROWID order, which the checks of the first twelve and of the last row
    // below depend on.
    auto t = guids(today_db), m = guids(march_db), r = guids(ruvik_db);
    EXPECT_EQ(t.size(), 26u);
    EXPECT_EQ(m.size(), 20u);
    EXPECT_EQ(r.size(), 22u);
    // ROWIDs follow the table order, not the dates.
    EXPECT_THAT(std::vector<std::string>(t.begin(), t.begin() + 12),
                ElementsAre("DEMO-R01", "DEMO-R02", "DEMO-R03", "DEMO-R04", "DEMO-G01", "DEMO-G02", "DEMO-G03",
                            "DEMO-G04", "DEMO-G05", "DEMO-R05", "DEMO-R06", "DEMO-R07"));
    auto has = [](const std::vector<std::string>& v, std::string_view g) {
        return std::find(v.begin(), v.end(), g) != v.end();
    };
    // Messages deleted since March: in the older copy and on the other phone, gone from today's.
    for (std::string_view g : {"DEMO-R09", "DEMO-R10"}) {
        EXPECT_FALSE(has(t, g));
        EXPECT_TRUE(has(m, g));
        EXPECT_TRUE(has(r, g));
    }
    EXPECT_EQ(m.back(), "DEMO-R13");  // the last row dated before the cut
    // The main contact's phone knows neither the group nor the office conversation, but has a chat
    // with a third person that the user's copies lack.
    EXPECT_FALSE(has(r, "DEMO-G01") || has(r, "DEMO-O01"));
    EXPECT_TRUE(has(r, "DEMO-H03"));

    // Row 18 in Recently Deleted only in today's copy, with its deletion date.
    EXPECT_EQ(one(today_db, "select count(*) from chat_message_join"), "25");
    EXPECT_THAT(rows(today_db, "select j.chat_id, m.guid, j.delete_date from chat_recoverable_message_join j "
                               "join message m on m.ROWID = j.message_id"),
                ElementsAre(ElementsAre("1", "DEMO-R11", apple_ns(2026, 10, 20, 8, 30))));
    EXPECT_EQ(one(today_db, "select count(*) from chat_message_join j join message m on m.ROWID = j.message_id "
                            "where m.guid = 'DEMO-R11'"),
              "0");
    // Pointers are used so that the loop can go over the two open connections without copying or
    // moving them.
    for (auto* db : {&march_db, &ruvik_db}) {
        EXPECT_EQ(one(*db, "select count(*) from chat_recoverable_message_join"), "0");
        EXPECT_EQ(one(*db, "select count(*) from chat_message_join j join message m on m.ROWID = j.message_id "
                           "where m.guid = 'DEMO-R11'"),
                  "1");
    }
}

// Looks at the March copy to check the schema. The counts guard against a table, index or column
// getting lost on the way from the capture to the database.
TEST_F(DemoBuild, MessagesDatabaseHasTheCapturedSchema) {
    auto db = sms(march());
    // Names starting with sqlite_ are SQLite's own tables and automatic indexes; they are left out
    // because the schema does not declare them.
    EXPECT_EQ(one(db, "select count(*) from sqlite_master where type = 'table' and name not like 'sqlite_%'"), "23");
    EXPECT_EQ(one(db, "select count(*) from sqlite_master where type = 'index' and name not like 'sqlite_%'"), "62");
    EXPECT_EQ(one(db, "select count(*) from pragma_table_info('message')"), "103");
    EXPECT_EQ(one(db, "select count(*) from pragma_table_info('chat')"), "29");
    EXPECT_EQ(one(db, "select count(*) from pragma_table_info('attachment')"), "26");
    // Columns left unset by the inserts take their defaults.
    EXPECT_THAT(rows(db, "select is_emote, item_type, sort_id, date_retracted from message where guid = 'DEMO-R01'"),
                ElementsAre(ElementsAre("0", "0", "NULL", "NULL")));
}

TEST_F(DemoBuild, ConversationsAndHandlesPerPhone) {
    auto t = sms(today());
    // Style 45 marks the conversations with one person and 43 the group. The group is also the one
    // with a display name; the others leave it null.
    EXPECT_THAT(rows(t, "select ROWID, guid, style, state, chat_identifier, service_name, display_name from chat"),
                ElementsAre(ElementsAre("1", "iMessage;-;+15555550101", "45", "3", "+15555550101", "iMessage", "NULL"),
                            ElementsAre("2", "SMS;-;+15555550102", "45", "3", "+15555550102", "SMS", "NULL"),
                            ElementsAre("3", "iMessage;-;chat900001", "43", "3", "chat900001", "iMessage",
                                        "Apartment 4B")));
    // The office keeps the service it was first written with, also in the iMessage group.
    EXPECT_THAT(rows(t, "select ROWID, id, country, service from handle"),
                ElementsAre(ElementsAre("1", "+15555550101", "us", "iMessage"),
                            ElementsAre("2", "+15555550102", "us", "SMS")));
    // Conversation 3, the group, is joined to both handles. The user has no handle of their own
    // and so is missing from the list.
    EXPECT_THAT(rows(t, "select chat_id, handle_id from chat_handle_join order by chat_id, handle_id"),
                ElementsAre(ElementsAre("1", "1"), ElementsAre("2", "2"), ElementsAre("3", "1"), ElementsAre("3", "2")));
    // The message's service and its sender's handle can differ: handle 2 is stored as SMS, yet
    // this message in the group went by iMessage.
    EXPECT_THAT(rows(t, "select handle_id, service, is_from_me, is_sent from message where guid = 'DEMO-G04'"),
                ElementsAre(ElementsAre("2", "iMessage", "0", "0")));

    auto r = sms(ruvik());
    EXPECT_THAT(rows(r, "select ROWID, chat_identifier, service_name from chat"),
                ElementsAre(ElementsAre("1", "+15555550100", "iMessage"), ElementsAre("2", "+15555550103", "iMessage")));
    EXPECT_THAT(rows(r, "select ROWID, id, service from handle"),
                ElementsAre(ElementsAre("1", "+15555550100", "iMessage"), ElementsAre("2", "+15555550103", "iMessage")));
    // On the main contact's phone the main contact's rows are sent by me.
    EXPECT_THAT(rows(r, "select guid, handle_id, is_from_me from message where guid in ('DEMO-R01', 'DEMO-R02', "
                        "'DEMO-H01') order by ROWID"),
                ElementsAre(ElementsAre("DEMO-R01", "0", "1"), ElementsAre("DEMO-R02", "1", "0"),
                            ElementsAre("DEMO-H01", "2", "0")));
}

TEST_F(DemoBuild, MessageFeaturesDecode) {
    auto db = sms(today());
    // Plain text: the text column and its archived form agree; dates are nanoseconds since 2001.
    EXPECT_THAT(rows(db, "select text, date, date_read, account, service, part_count from message where guid = 'DEMO-R01'"),
                ElementsAre(ElementsAre("Hey, did the landlord ever send the new lease?", apple_ns(2024, 1, 8, 18, 2),
                                        apple_ns(2024, 1, 8, 18, 2), "E:demo", "iMessage", "1")));
    EXPECT_EQ(tk_core::typedstream::decode_text(blob(db, "select attributedBody from message where guid = 'DEMO-R01'")),
              "Hey, did the landlord ever send the new lease?");

    // A tapback is a message row without text. It names its target by guid behind the prefix
    // "p:0/", so the prefix has to be removed before the target can be looked up.
    EXPECT_THAT(rows(db, "select text, attributedBody, associated_message_guid, associated_message_type from message "
                         "where guid = 'DEMO-R03'"),
                ElementsAre(ElementsAre("NULL", "NULL", "p:0/DEMO-R02", "2001")));
    EXPECT_THAT(rows(db, "select thread_originator_guid, thread_originator_part from message where guid = 'DEMO-R06'"),
                ElementsAre(ElementsAre("DEMO-R05", "0:0:1")));
    // Renaming the group is an event row: it has no text, and the new name is in group_title.
    EXPECT_THAT(rows(db, "select text, is_from_me, handle_id, item_type, group_title from message where guid = 'DEMO-G01'"),
                ElementsAre(ElementsAre("NULL", "1", "0", "2", "Apartment 4B")));

    // The edit: final text stored, both versions in the summary, edited 95 s later.
    EXPECT_THAT(rows(db, "select text, date_edited - date from message where guid = 'DEMO-R14'"),
                ElementsAre(ElementsAre("Moving the meeting with him to 4pm.", "95000000000")));
    auto edit = tk_core::plist::read(blob(db, "select message_summary_info from message where guid = 'DEMO-R14'"));
    ASSERT_TRUE(edit.has_value());
    const auto* top = edit->as_dict();
    ASSERT_NE(top, nullptr);
    std::vector<std::string> keys;
    for (const auto& e : *top) keys.push_back(e.key);
    // ElementsAre also checks the order, so the keys must be written and read back in this
    // sequence.
    EXPECT_THAT(keys, ElementsAre("amc", "ust", "ec", "ep", "otr"));
    // Under "ec" the versions are listed by message part, here part "0", oldest first. Each has
    // its archived text in "t" and its time in "d".
    const auto* versions = top->find("ec")->as_dict()->find("0")->as_array();
    ASSERT_TRUE(versions && versions->size() == 2);
    // Inside the summary the time is a real number of seconds since 2001, unlike the nanoseconds
    // in the date columns. The edit is thus date + 95.
    double date = static_cast<double>(UtcTime::from_civil(2024, 4, 2, 10, 12)->unix_seconds() - 978'307'200);
    EXPECT_EQ(tk_core::typedstream::decode_text((*versions)[0].as_dict()->find("t")->as_data()->bytes),
              "Moving the meeting with him to 3pm.");
    EXPECT_EQ((*versions)[0].as_dict()->find("d")->as_real(), date);
    EXPECT_EQ(tk_core::typedstream::decode_text((*versions)[1].as_dict()->find("t")->as_data()->bytes),
              "Moving the meeting with him to 4pm.");
    EXPECT_EQ((*versions)[1].as_dict()->find("d")->as_real(), date + 95);
    const auto* range = top->find("otr")->as_dict()->find("0")->as_dict();
    EXPECT_EQ(range->find("lo")->as_int64(), 0);
    // The range covers the whole text: "Moving the meeting with him to 4pm." is 35 characters,
    // starting at 0.
    EXPECT_EQ(range->find("le")->as_int64(), 35);

    // The unsent message: no text at all, taken back 40 s later.
    EXPECT_THAT(rows(db, "select text, attributedBody, date_edited - date from message where guid = 'DEMO-R16'"),
                ElementsAre(ElementsAre("NULL", "NULL", "40000000000")));
    auto unsent = tk_core::plist::read(blob(db, "select message_summary_info from message where guid = 'DEMO-R16'"));
    ASSERT_TRUE(unsent.has_value());
    // Compares the complete property list. Part 0 is named under "rp" as taken back and has an
    // empty range under "otr", as no text is left for it to cover.
    EXPECT_EQ(*unsent, tk_core::plist::Value(demo::dict({{"amc", 0},
                                                         {"ust", true},
                                                         {"otr", demo::dict({{"0", tk_core::plist::Dict()}})},
                                                         {"rp", tk_core::plist::Array{0}}})));
}

TEST_F(DemoBuild, AttachmentsAreNumberedPerDatabaseAndOnlyPresentFilesWritten) {
    // Follows the join table from attachment to message, so an attachment without a message would
    // be missing from the result. Sorting by ROWID shows the numbering that each database starts
    // at 1.
    auto attachments = [](sqlite::Connection& db) {
        return rows(db, "select a.ROWID, a.guid, a.original_guid, a.filename, a.mime_type, a.transfer_name, "
                        "a.total_bytes, m.guid, m.cache_has_attachments from attachment a "
                        "join message_attachment_join j on j.attachment_id = a.ROWID "
                        "join message m on m.ROWID = j.message_id order by a.ROWID");
    };
    auto receipt = ElementsAre("1", "DEMO-ATT-1", "DEMO-ATT-1", "~/Library/SMS/Attachments/de/01/DEMO-1/receipt.png",
                               "image/png", "receipt.png", "48210", "DEMO-R07", "1");
    auto photo = ElementsAre("2", "DEMO-ATT-2", "DEMO-ATT-2", "~/Library/SMS/Attachments/de/02/DEMO-2/IMG_2041.HEIC",
                             "image/heic", "IMG_2041.HEIC", "48210", "DEMO-R15", "1");
    auto t = sms(today()), m = sms(march()), r = sms(ruvik());
    EXPECT_THAT(attachments(t), ElementsAre(receipt, photo));
    // The March copy ends with DEMO-R13, so the photo of DEMO-R15 is not in it and the receipt is
    // its only attachment.
    EXPECT_THAT(attachments(m), ElementsAre(receipt));
    EXPECT_THAT(attachments(r), ElementsAre(receipt, photo));
    // The photo has a row but no file, which gives readers a missing attachment to deal with.
    EXPECT_FALSE(fs::exists(file(today(), library::sms_attachment_hash(
                                              "~/Library/SMS/Attachments/de/02/DEMO-2/IMG_2041.HEIC"))));

    // The picture decodes to the checkerboard.
    std::string png = tk_test::read_text(
        file(today(), library::sms_attachment_hash("~/Library/SMS/Attachments/de/01/DEMO-1/receipt.png")));
    int w = 0, h = 0, n = 0;
    // The last argument asks for three channels whatever the file has, which the pixel arithmetic
    // below relies on. The original number of channels goes into n and is not used.
    unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                                              static_cast<int>(png.size()), &w, &h, &n, 3);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, 240);
    EXPECT_EQ(h, 160);
    auto pixel = [&](int x, int y) {
        // Rows follow each other from the top, three bytes to a pixel: (20, 0) starts at byte 60
        // and (0, 1) at byte 720.
        const unsigned char* p = px + (y * w + x) * 3;
        return std::vector<int>{p[0], p[1], p[2]};
    };
    // The squares are 20 pixels wide, and the colour depends on whether column plus row of the
    // square is even. (19, 20) is square 0 + 1, so blue; (239, 159) is square 11 + 7 = 18, so
    // light again.
    EXPECT_EQ(pixel(0, 0), (std::vector<int>{235, 238, 245}));
    EXPECT_EQ(pixel(20, 0), (std::vector<int>{60, 120, 210}));
    EXPECT_EQ(pixel(19, 20), (std::vector<int>{60, 120, 210}));
    EXPECT_EQ(pixel(239, 159), (std::vector<int>{235, 238, 245}));
    // stb_image allocated the pixels, so they go back to it, after the last call of the lambda
    // that reads them.
    stbi_image_free(px);
}

// Each phone's address book leaves out its owner's number: the user's has three people, the main
// contact's has the user and the third person. A lookup of an unknown number gives no name rather
// than an empty one.
TEST_F(DemoBuild, AddressBooksGiveTheNames) {
    auto mine = tk_core::contacts::Contacts::from_ios_addressbook(file(today(), library::backup_names::address_book)).value();
    EXPECT_EQ(mine.size(), 3u);
    EXPECT_EQ(mine.lookup_detail("+15555550101").first, "Ruvik Tolvane");
    EXPECT_TRUE(mine.lookup_detail("+15555550102").first->starts_with("Orlen "));
    EXPECT_TRUE(mine.lookup_detail("+15555550103").first->starts_with("Halvie "));
    auto theirs = tk_core::contacts::Contacts::from_ios_addressbook(file(ruvik(), library::backup_names::address_book)).value();
    EXPECT_EQ(theirs.size(), 2u);
    EXPECT_TRUE(theirs.lookup_detail("+15555550100").first.has_value());
    // Both books must agree on this name, so that the same person is not shown under two names
    // across the samples.
    EXPECT_EQ(theirs.lookup_detail("+15555550103").first, mine.lookup_detail("+15555550103").first);
    EXPECT_FALSE(theirs.lookup_detail("+15555550101").first.has_value());
}

// Reads the calls with the real loader. They are numbered from 1 in order of date, so the table
// below is in the order expected from the loader.
TEST_F(DemoBuild, CallHistoryHoldsTheFourCalls) {
    auto db = open_ro(file(today(), library::backup_names::call_history));
    auto calls = tk_core::calls::load(db).value();
    ASSERT_EQ(calls.size(), 4u);
    struct Want {
        UtcTime date;
        double duration;
        bool originated, answered, has_message;
        std::string handle;
    } want[] = {
        {*UtcTime::from_civil(2024, 2, 14, 22, 10), 372, false, true, false, "+15555550101"},
        {*UtcTime::from_civil(2024, 3, 4, 19, 30), 128, true, false, false, "+15555550101"},
        {*UtcTime::from_civil(2024, 4, 10, 21, 45), 0, false, false, true, "+15555550101"},
        {*UtcTime::from_civil(2024, 5, 22, 9, 30), 64, true, false, false, "+15555550102"},
    };
    for (size_t i = 0; i < 4; ++i) {
        const auto& c = calls[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(c.id, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(c.unique_id, "DEMO-CALL-" + std::to_string(i + 1));
        // Call dates are seconds since 2001 held as a double, not the nanoseconds of the Messages
        // database.
        EXPECT_EQ(c.date, static_cast<double>(want[i].date.unix_seconds() - 978'307'200));
        EXPECT_EQ(c.duration, want[i].duration);
        EXPECT_EQ(c.originated, want[i].originated);
        EXPECT_EQ(c.answered, want[i].answered);
        EXPECT_EQ(c.has_message, want[i].has_message);
        EXPECT_EQ(c.service_provider, "com.apple.Telephony");
        EXPECT_THAT(c.participants, ElementsAre(want[i].handle));
    }
}

TEST_F(DemoBuild, WhatsappRowsCarryTheReactionAndTheQuote) {
    auto db = open_ro(file(today(), library::backup_names::whatsapp_chat_storage));
    // The account name is the phone number +64215550199 without its plus sign, followed by the
    // WhatsApp domain.
    constexpr std::string_view jid = "64215550199@s.whatsapp.net";
    EXPECT_THAT(rows(db, "select Z_PK, ZCONTACTJID, ZPARTNERNAME, ZSESSIONTYPE from ZWACHATSESSION"),
                ElementsAre(ElementsAre("1", std::string(jid), "Ruvik Tolvane", "0")));
    auto msgs = rows(db, "select Z_PK, ZSTANZAID, ZISFROMME, ZFROMJID, ZTOJID, ZSORT, ZCHATSESSION, ZTEXT from ZWAMESSAGE "
                         "order by Z_PK");
    ASSERT_EQ(msgs.size(), 6u);
    // An incoming message names its sender and leaves the receiver null; an outgoing one does the
    // reverse. Message 4 below shows the second form.
    EXPECT_THAT(msgs[0], ElementsAre("1", "3EB0DEMO000000000001", "0", std::string(jid), "NULL", "1", "1",
                                     "Switching to WhatsApp, my US number stops working next week."));
    EXPECT_THAT(msgs[3], ElementsAre("4", "3EB0DEMO000000000004", "1", "NULL", std::string(jid), "4", "1",
                                     "Not yet, the landlord is holding $300."));
    double date = static_cast<double>(UtcTime::from_civil(2024, 6, 3, 14, 30)->unix_seconds() - 978'307'200);
    // The comparison is done by SQLite and gives "1" when true. That avoids depending on how the
    // stored real number would be printed.
    EXPECT_EQ(one(db, "select ZMESSAGEDATE = ZSENTDATE and ZMESSAGEDATE = " + std::to_string(date) +
                          " from ZWAMESSAGE where Z_PK = 4"),
              "1");

    // Receipt information: field 7 > field 1 > (sender, emoji, time in ms).
    std::string receipt = blob(db, "select i.ZRECEIPTINFO from ZWAMESSAGE m join ZWAMESSAGEINFO i on i.Z_PK = "
                                   "m.ZMESSAGEINFO where m.Z_PK = 4");
    auto top = tk_core::proto::fields(receipt);
    // The size is checked first because the second field is taken by position. std::get throws if
    // that field is not length-delimited, which fails the test.
    ASSERT_TRUE(top && top->size() == 2);
    auto outer = tk_core::proto::fields(std::get<tk_core::proto::Bytes>((*top)[1].value).value);
    ASSERT_TRUE(outer && outer->size() == 1);
    auto reaction = tk_core::proto::fields(std::get<tk_core::proto::Bytes>((*outer)[0].value).value);
    ASSERT_TRUE(reaction.has_value());
    EXPECT_EQ(tk_core::proto::string(*reaction, 1), "R1");
    EXPECT_EQ(tk_core::proto::string(*reaction, 2), jid);
    EXPECT_EQ(tk_core::proto::string(*reaction, 3), "\xF0\x9F\x98\xAE");
    ASSERT_EQ(reaction->size(), 4u);
    // Fields keep the order in which they were written, so the fourth entry is field 4.
    EXPECT_EQ((*reaction)[3].number, 4u);
    // Milliseconds since 1970, unlike the other dates in this database: 1,717,425,060 seconds is 3
    // June 2024 14:31 UTC, one minute after the message.
    EXPECT_EQ(std::get<tk_core::proto::Varint>((*reaction)[3].value).value, 1717425060000u);

    std::string quote = blob(db, "select i.ZMETADATA from ZWAMESSAGE m join ZWAMEDIAITEM i on i.Z_PK = m.ZMEDIAITEM "
                                 "where m.Z_PK = 5");
    auto q = tk_core::proto::fields(quote);
    ASSERT_TRUE(q.has_value());
    // Message 5 points to message 4 by stanza id and names its author. Message 4 was sent by the
    // user, so the number is the user's own, without the plus sign.
    EXPECT_EQ(tk_core::proto::string(*q, 5), "3EB0DEMO000000000004");
    EXPECT_EQ(tk_core::proto::string(*q, 6), "15555550100");
}

// Building over an existing tree must replace it fully. The comparison goes by content and not by
// file bytes, because two SQLite files with the same rows need not be identical.
TEST(Demo, BuildingTwiceGivesTheSameTreeAndRows) {
    tk_test::TempDir dir;
    fs::path root = dir / "demo";
    // Maps each relative path to "dir", the file's text or its dumped rows. The map sorts by path,
    // so the order in which the folders are walked does not matter. Blobs enter the dump by their
    // size alone, as rows() prints them.
    auto snapshot = [&] {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            auto rel = fs::relative(e.path(), root).string();
            if (!e.is_regular_file()) {
                out[rel] = "dir";
                continue;
            }
            auto db = sqlite::Connection::open(e.path(), {.mode = sqlite::Mode::read_only});
            // SQLite may open a file without looking at its header, so a text file can get this
            // far and fail when its tables are listed. Such files, and those that do not open, are
            // compared as text.
            auto tables = db ? db->tables() : decltype(db->tables()){};
            if (!tables || tables->empty()) {
                out[rel] = tk_test::read_text(e.path());
                continue;
            }
            std::string dump;
            for (const auto& t : *tables)
                for (const auto& row : rows(*db, "select * from " + t))
                    for (const auto& v : row) dump += v + "|";
            out[rel] = dump;
        }
        return out;
    };
    ASSERT_TRUE(demo::build(root).has_value());
    // Planted before the second build and taken out of the first snapshot, so the two snapshots
    // are equal only if build() removes what it finds in the root.
    fs::create_directories(root / "left-over");
    auto first = snapshot();
    first.erase("left-over");
    ASSERT_TRUE(demo::build(root).has_value());
    EXPECT_EQ(snapshot(), first);
}

TEST(Demo, BuildFailsWithTheFileErrorWhenTheRootCannotBeMade) {
    tk_test::TempDir dir;
    dir.write("plain-file", "x");
    // The parent is a regular file, so the folder cannot be created by any user, whatever their
    // rights. Just the start of the message is checked, because the rest depends on the system.
    auto built = demo::build(dir / "plain-file" / "demo");
    ASSERT_FALSE(built.has_value());
    EXPECT_THAT(built.error().message(), ::testing::StartsWith("File error: "));
}

TEST(Demo, DefaultRootIsNamedByTheProcess) {
    // With the process id in the name, two programs running at once do not write into the same
    // tree.
    EXPECT_EQ(demo::default_root().filename().string(), "tk-demo-" + std::to_string(::getpid()));
}

TEST(Demo, ProtocolBufferVarintAndLengthDelimitedFields) {
    // The first byte is the field number times 8 plus the wire type: field 4 and type 0 give 0x20.
    // The value follows in groups of seven bits, lowest first, with the top bit set on all but the
    // last byte. Lengths are passed to the strings because a zero byte would end the literal.
    EXPECT_EQ(demo::pb_int(1717425060000), std::string("\x20\xA0\xF1\x8A\xF4\xFD\x31", 7));
    EXPECT_EQ(demo::pb_int(0), std::string("\x20\x00", 2));
    std::string big(200, 'x');
    // Field 7 with type 2 gives 7 * 8 + 2 = 0x3A. The length 200 needs two bytes: its low seven
    // bits are 72, plus the continuation bit 0xC8, then 1. With the 200 bytes of data that makes
    // 203.
    EXPECT_EQ(demo::pb_bytes(7, big).substr(0, 3), "\x3A\xC8\x01");
    EXPECT_EQ(demo::pb_bytes(7, big).size(), 203u);
    EXPECT_EQ(demo::pb_bytes(1, "R1"), "\x0A\x02R1");
}

TEST(Demo, SchemaTablesReadCaptures) {
    // The keys lead step by step from the top of the capture's JSON to the object that lists the
    // tables.
    const std::string_view chat_storage[] = {"dbs", "ChatStorage"};
    auto wa = demo::schema_tables(demo::whatsapp_capture, chat_storage);
    ASSERT_EQ(wa.size(), 15u);
    EXPECT_EQ(wa.front().name, "ZWABLACKLISTITEM");
    EXPECT_EQ(wa.back().name, "ZWAZ1PAYMENTTRANSACTION");
    const std::string_view tables[] = {"tables"};
    auto calls = demo::schema_tables(demo::call_history_capture, tables);
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls.back().name, "Z_2REMOTEPARTICIPANTHANDLES");

    const std::string_view nowhere[] = {"dbs", "Nothing"};
    // A path that leads nowhere and text that is not JSON both give an empty list instead of an
    // error, so a caller has to check the count to notice.
    EXPECT_TRUE(demo::schema_tables(demo::whatsapp_capture, nowhere).empty());
    EXPECT_TRUE(demo::schema_tables("not json", tables).empty());
    const std::string_view a[] = {"a"};
    // Tables come out by name, T1 before T2, and Z_PRIMARYKEY is left out. A table whose value is
    // not a list keeps its name without columns. A column needs a text name in a list of its own,
    // so 7 and "y" are dropped; a type that is missing or not text becomes empty, as for "x" and
    // "z".
    EXPECT_EQ(demo::schema_tables(R"({"a": {"T2": [["x", 5], [7, "INTEGER"], "y", ["z"]], "T1": 3, "Z_PRIMARYKEY": []}})", a),
              (std::vector<demo::Table>{{"T1", {}}, {"T2", {{"x", ""}, {"z", ""}}}}));
}

TEST(Demo, CoreDataTablesTakeZPkAsKey) {
    tk_test::TempDir dir;
    // The folder "sub" does not exist yet, so new_db has to create the parent folders as well.
    auto db = demo::new_db(dir / "sub" / "x.sqlite");
    ASSERT_TRUE(db.has_value());
    const demo::Table tables[] = {{"A", {{"Z_PK", "INTEGER"}, {"ZNAME", "VARCHAR"}}},
                                  {"B", {{"Z_1X", "INTEGER"}, {"Z_2Y", ""}}}};
    ASSERT_TRUE(demo::create_core_data(*db, tables).has_value());
    // INTEGER PRIMARY KEY makes Z_PK another name for the rowid, which keeps it unique and lets
    // SQLite assign it when an insert leaves it out.
    EXPECT_EQ(one(*db, "select sql from sqlite_master where name = 'A'"),
              "CREATE TABLE A (Z_PK INTEGER PRIMARY KEY, ZNAME VARCHAR)");
    // Without a Z_PK column no key is declared. The space before the closing bracket is the
    // separator in front of the empty type, and SQLite keeps the statement's text as written.
    EXPECT_EQ(one(*db, "select sql from sqlite_master where name = 'B'"), "CREATE TABLE B (Z_1X INTEGER, Z_2Y )");
    EXPECT_EQ(one(*db, "select count(*) from pragma_table_info('B') where pk != 0"), "0");
}

}  // namespace
