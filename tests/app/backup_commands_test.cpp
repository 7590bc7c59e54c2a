// Backup folders through the dispatcher: Finder backups, encrypted copies decrypted three ways,
// counting, and deleting copies this app made.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backup/pull_info.hpp"
#include "command_harness.hpp"
#include "demo_set.hpp"
#include "encrypted/encrypted.hpp"
#include "encrypted_backup.hpp"
#include "platform/platform.hpp"
#include "pulls/vault.hpp"
#include "temp_dir.hpp"

namespace threadkeep {
namespace {

namespace fs = std::filesystem;
namespace backup = tk_core::backup;

// Serves both as the device identifier in the records and as the name of the innermost backup
// folder, so paths built in the tests end in it.
constexpr const char* udid = "00008130-00DE30DE30DE3001";

// Adds to the shared harness one encrypted backup description, which the helpers write to disk
// where a test asks for it. Each test builds its own harness and so has its own scratch folder.
struct Harness : testing::Harness {
    tk_test::EncryptedBackup eb;

    Harness() {
        tk_test::BackupFile sms;
        sms.relative_path = "Library/SMS/sms.db";
        // The NUL that ends the 16-byte SQLite header is added as a separate string, because a
        // literal converted from a char pointer would stop at it. The content is 15 + 1 + 5000 =
        // 5016 bytes.
        sms.content = "SQLite format 3" + std::string(1, '\0') + std::string(5000, 's');
        eb.files.push_back(sms);
    }

    // An encrypted pull left under Backups by the phone pull.
    fs::path encrypted_pull(bool keep) {
        // The depth matters: unlock_pull accepts a folder two levels below Backups, a dated folder
        // and then the udid, and refuses one placed directly under Backups.
        const fs::path dir = desktop.root / "Backups" / "2025-03-01 09.30.05" / udid;
        tk_test::write_encrypted_backup(dir, eb);
        backup::PullInfo info;
        // 1'740'821'405 is 2025-03-01 09:30:05 UTC, the same moment as the dated folder's name.
        info.finished_at = *tk_core::time::UtcTime::from_unix(1'740'821'405);
        info.started_at = info.finished_at;
        info.device.udid = udid;
        info.keep = keep;
        // EXPECT and not ASSERT, since a fatal gtest assertion returns without a value and does
        // not compile in a function that returns a path.
        EXPECT_TRUE(backup::write_pull_info(dir, info));
        return dir;
    }

    // A Finder backup: encrypted, with its date in Info.plist.
    fs::path finder_backup() {
        const fs::path dir = tmp / "Finder" / udid;
        tk_test::write_encrypted_backup(dir, eb);
        // The stream is a temporary, destroyed at the end of this statement, so the plist is
        // flushed and closed before a command reads it.
        std::ofstream(dir / "Info.plist")
            << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
            << "<key>Unique Identifier</key><string>" << udid << "</string>"
            << "<key>Last Backup Date</key><date>2025-03-01T09:30:05Z</date></dict></plist>";
        return dir;
    }

    // Counts this process's decrypted copies in the temporary folder. The hyphen after the process
    // id keeps id 12 from matching the folders of id 123. Other tests in the process may have left
    // copies, so callers compare with an earlier count and do not expect zero.
    std::size_t decrypted_folders() {
        std::size_t n = 0;
        const std::string mine = "tk-decrypted-" + std::to_string(tk_core::platform::current_pid()) + "-";
        for (const auto& e : fs::directory_iterator(tk_core::platform::temp_dir()))
            if (e.path().filename().string().starts_with(mine)) ++n;
        return n;
    }
};

TEST(BackupCommands, UnlockFolderMakesOneTimeCopiesAndLeavesNothingOnAWrongPassword) {
    Harness h;
    const fs::path finder = h.tmp / "Finder" / udid;
    tk_test::write_encrypted_backup(finder, h.eb);
    const std::size_t before = h.decrypted_folders();
    EXPECT_EQ(h.call("unlock_folder", {{"backupDir", finder.native()}, {"password", "wrong"}}),
              "ERR " + tk_core::encrypted::CryptoError{tk_core::encrypted::CryptoError::WrongPassword{}}.message());
    EXPECT_EQ(h.decrypted_folders(), before);
    json::Value a = h.call("unlock_folder", {{"backupDir", finder.native()}, {"password", h.eb.password}});
    json::Value b = h.call("unlock_folder", {{"backupDir", finder.native()}, {"password", h.eb.password}});
    ASSERT_TRUE(a.is_string()) << a;
    // The same backup unlocked twice gives two separate folders; the first copy is not reused.
    EXPECT_NE(a, b);
    EXPECT_EQ(fs::path(a.get<std::string>()).filename(), udid);
    // The answer is the udid folder, but the state records its parent, the folder that holds the
    // whole copy.
    EXPECT_TRUE(h.state.one_time.contains(fs::path(a.get<std::string>()).parent_path()));
    bool progressed = false;
    for (const auto& [name, payload] : h.events.all()) {
        progressed = progressed || name == "unlock-progress";
        // The password must not reach the page in the payload of any event, whatever the event's
        // name.
        EXPECT_EQ(payload.find(h.eb.password), std::string::npos);
    }
    EXPECT_TRUE(progressed);
    EXPECT_EQ(RUNNING.load(), 0u);
}

TEST(BackupCommands, UnlockPullDecryptsInPlaceAndKeepsAKeptPull) {
    Harness h;
    // One folder too shallow, one of the right depth but elsewhere, and one that begins with
    // Backups yet leaves it through "..". They are created first, so that the refusal is about
    // their place and not their absence.
    for (const fs::path& outside : {h.desktop.root / "Backups" / udid, h.tmp / "elsewhere" / "copy" / udid,
                                    h.desktop.root / "Backups" / ".." / "x" / udid}) {
        SCOPED_TRACE(outside);
        fs::create_directories(outside);
        EXPECT_EQ(h.call("unlock_pull", {{"backupDir", outside.native()}, {"password", "pw"}}),
                  "ERR Refusing to change a folder this app did not create.");
        EXPECT_TRUE(fs::exists(outside));
    }

    fs::path dir = h.encrypted_pull(false);
    EXPECT_TRUE(h.call("unlock_pull", {{"backupDir", dir.native()}, {"password", "wrong"}}).get<std::string>().starts_with("ERR "));
    // A wrong password leaves the pull's record readable and its keep mark as it was, with no
    // half-made sibling folder.
    EXPECT_TRUE(backup::read_pull_info(dir)->keep == false);
    EXPECT_FALSE(fs::exists(dir.native() + "-decrypted"));
    EXPECT_EQ(h.call("unlock_pull", {{"backupDir", dir.native()}, {"password", h.eb.password}}), dir.native());
    auto info = backup::read_pull_info(dir);
    ASSERT_TRUE(info);
    // The record says the pull was encrypted even though the files in the folder no longer are.
    EXPECT_TRUE(info->encrypted);
    EXPECT_FALSE(tk_core::encrypted::is_encrypted(dir));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.parent_path()), fs::directory_iterator()), 1);
    // Clears the opened one-time copy and the refused udid folder from the loop above; either
    // would make the later check that Backups is empty fail.
    fs::remove_all(h.desktop.root / "Backups");

    dir = h.encrypted_pull(true);
    json::Value opened = h.call("unlock_pull", {{"backupDir", dir.native()}, {"password", h.eb.password}});
    ASSERT_TRUE(opened.is_string()) << opened;
    // A kept pull does not stay in place: it moves into the pull store, and the answer is a
    // readable copy opened from there.
    EXPECT_TRUE(fs::path(opened.get<std::string>()).parent_path().filename().string().starts_with("tk-vault-"));
    EXPECT_TRUE(fs::is_empty(h.desktop.root / "Backups"));
    EXPECT_EQ(h.call("list_pulls")["pulls"].size(), 1u);
}

TEST(BackupCommands, KeepBackupStoresAFinderBackupOnce) {
    Harness h;
    const fs::path finder = h.finder_backup();
    const std::size_t before = h.decrypted_folders();
    json::Value id = h.call("keep_backup", {{"backupDir", finder.native()}, {"password", h.eb.password}});
    ASSERT_TRUE(id.is_string()) << id;
    // The same id comes back despite a wrong password, so a backup already stored is recognised
    // before the password is used.
    EXPECT_EQ(h.call("keep_backup", {{"backupDir", finder.native()}, {"password", "not even asked"}}), id);
    EXPECT_EQ(h.call("keep_backup", {{"backupDir", (h.tmp / "none").native()}, {"password", "x"}}),
              "ERR That backup is gone");
    EXPECT_EQ(h.decrypted_folders(), before);
    // This folder makes the store count as locked. It comes last because the calls above need the
    // store open, and even a backup already stored is then refused.
    fs::create_directories(h.desktop.root / "Protected.sparsebundle");
    EXPECT_EQ(h.call("keep_backup", {{"backupDir", finder.native()}, {"password", "x"}}), "ERR Unlock first.");
}

TEST(BackupCommands, DeleteBackupClosesItsSourcesAndDeletesOnlyCopiesUnderBackups) {
    Harness h;
    const fs::path copy = h.desktop.root / "Backups" / "2025-03-01 09.30.05";
    fs::create_directories(copy);
    // Works on a copy because the command deletes it and the demo set is used by other tests.
    fs::copy(tk_test::demo_backup("today"), copy / udid, fs::copy_options::recursive);
    fs::create_directories(h.tmp / "x");
    // The last path climbs from Backups through the application folder to the same x as the
    // second, so a comparison of the path's beginning alone would let it through.
    for (const fs::path& refused : {h.desktop.root / "Backups", h.tmp / "x", h.desktop.root / "Backups" / ".." / ".." / "x"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(h.call("delete_backup", {{"path", refused.native()}}),
                  "ERR Refusing to delete a folder this app did not create.");
    }
    EXPECT_TRUE(fs::exists(h.tmp / "x"));
    // Two sources read the same folder; add keeps the first open beside the second, so the
    // deletion has both to close.
    for (const char* kind : {"iphone_backup", "whatsapp_backup"}) {
        auto r = h.call("open_source", {{"source", {{"kind", kind}, {"backup_dir", (copy / udid).native()}}}, {"add", true}});
        ASSERT_TRUE(r.is_object()) << r;
    }
    EXPECT_EQ(h.call("backup_contents", {{"backupDir", (copy / udid).native()}}).size(), 5u);
    // The path given is the inner udid folder, but the dated folder around it goes too.
    EXPECT_EQ(h.call("delete_backup", {{"path", (copy / udid).native()}}), nullptr);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(h.state.workspace->lock()->size(), 0u);
}

TEST(BackupCommands, FindBackupsAndMacDelete) {
    Harness h;
    h.desktop.vars["TK_BACKUP_ROOT"] = (h.tmp / "missing").native();
    EXPECT_EQ(h.call("find_backups"), json::Value::array());
    h.finder_backup();
    // The same harness sees the new value, so the variable is read at each call and not once at
    // the start.
    h.desktop.vars["TK_BACKUP_ROOT"] = (h.tmp / "Finder").native();
    json::Value found = h.call("find_backups");
    ASSERT_EQ(found.size(), 1u) << found;
    EXPECT_EQ(found[0]["dir"], (h.tmp / "Finder" / udid).native());

    // A folder that is no copy of this computer's data, and one already gone.
    fs::create_directories(h.desktop.root / "MacPulls" / "not-a-pull");
    const std::string dir = (h.desktop.root / "MacPulls" / "not-a-pull").native();
    // The folder exists but holds no pull record, so it gets the answer of a missing one and must
    // survive.
    EXPECT_EQ(h.call("mac_delete", {{"dir", dir}}), "ERR That pull is gone");
    EXPECT_TRUE(fs::exists(dir));
    EXPECT_EQ(h.call("mac_delete", {{"dir", (h.desktop.root / "MacPulls" / "2026-01-01 10.00.00").native()}}),
              "ERR That pull is gone");
}

}  // namespace
}  // namespace threadkeep
