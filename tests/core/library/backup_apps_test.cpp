/*
 * Writes small iPhone backups to a temporary folder and checks which kinds of data backup_apps
 * reports in them. The helpers put files where a backup keeps them, and each result is compared as
 * five flags, in the order messages, whatsapp, calls, voicemail, encrypted. One test covers plain
 * backups, the other an encrypted one.
 */
#include "library/backup_apps.hpp"

#include <gtest/gtest.h>

#include "call_databases.hpp"
#include "encrypted_backup.hpp"
#include "fixture_db.hpp"
#include "temp_dir.hpp"
#include "whatsapp_backup.hpp"

namespace tk_core::library {
namespace {

namespace fs = std::filesystem;

// Hashed names of "HomeDomain-Library/SMS/sms.db", "...CallHistoryDB/CallHistory.storedata" and
// "...Voicemail/voicemail.db".
constexpr std::string_view sms = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";
constexpr std::string_view call_history = "5a4935c78a5255723f707230a451d79c540d2741";
constexpr std::string_view voicemail = "992df473bbb9e132f4b3b6e4d33f72171e97bc7a";

// A backup keeps a file in a subfolder named by the first two characters of its hashed name, so
// sms belongs under "3d".
fs::path hashed(const fs::path& dir, std::string_view name) { return dir / name.substr(0, 2) / name; }

// The table is made either way; only with a row is the voicemail flag expected, as an empty table
// holds no voicemail.
void voicemail_db(const fs::path& file, bool with_row) {
    fs::create_directories(file.parent_path());
    tk_test::make_sqlite(file, std::string(tk_test::voicemail_schema) +
                                   (with_row ? "insert into voicemail (ROWID, date) values (1, 1700000000);" : ""));
}

TEST(BackupApps, PlainBackupsWithAndWithoutEachApp) {
    tk_test::TempDir dir;
    // A folder that does not exist gives the default value, not an error.
    EXPECT_EQ(backup_apps(dir / "nowhere"), BackupApps{});

    const auto whatsapp_only = dir / "whatsapp";
    tk_test::write_whatsapp_backup(whatsapp_only, false);
    voicemail_db(hashed(whatsapp_only, voicemail), false);
    EXPECT_EQ(backup_apps(whatsapp_only), (BackupApps{false, true, false, false, false}));

    const auto rest = dir / "rest";
    // This text holds no tables, yet it is enough for the messages flag.
    dir.write("rest/3d/" + std::string(sms), "SQLite format 3");
    tk_test::make_sqlite(dir.write("rest/5a/" + std::string(call_history), ""), tk_test::call_history_schema);
    // The newer copy under Snapshot counts too.
    voicemail_db(rest / "Snapshot" / voicemail.substr(0, 2) / voicemail, true);
    fs::create_directories(hashed(rest, "7c7fba66680ef796b916b067077cc246adacf01d"));  // a folder is no file
    EXPECT_EQ(backup_apps(rest), (BackupApps{true, false, true, true, false}));
    EXPECT_EQ(json::dump(to_json(backup_apps(rest))),
              R"({"messages":true,"whatsapp":false,"calls":true,"voicemail":true,"encrypted":false})");
}

TEST(BackupApps, EncryptedBackupShowsItsFilesButNoVoicemail) {
    tk_test::TempDir dir;
    tk_test::EncryptedBackup backup;
    backup.keybag.iter = 1;
    backup.keybag.dpic = 0;
    for (const auto* path : {"Library/SMS/sms.db", "Library/Voicemail/voicemail.db"}) {
        tk_test::BackupFile f;
        f.relative_path = path;
        f.content = "not readable without the password";
        backup.files.push_back(f);
    }
    tk_test::write_encrypted_backup(dir.path(), backup);
    // No password is passed, so voicemail stays false although its file is in the backup, while
    // sms.db still counts.
    EXPECT_EQ(backup_apps(dir.path()), (BackupApps{true, false, false, false, true}));
}

}  // namespace
}  // namespace tk_core::library
