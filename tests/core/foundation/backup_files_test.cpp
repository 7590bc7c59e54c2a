/*
 * Pins how a file in a phone backup is named and where it is found. A name is the SHA-1 of domain,
 * hyphen and path, and its first two characters pick the folder, either directly under the backup
 * or under Snapshot. The lookup tests build small backups in temporary folders and check which of
 * the two copies wins and whether the backup counts as holding it. The single lookup then serves
 * as the yardstick for BackupLookup, which has to give the same path and held flag for each name
 * tried.
 */
#include "foundation/backup_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "temp_dir.hpp"

namespace tk_core::library {
namespace {

namespace fs = std::filesystem;

TEST(BackupFiles, NamesAreSha1OfDomainAndPath) {
    // Ends with the hyphen that joins domain and path, so a bare file name can be appended to form
    // the hashed text.
    constexpr std::string_view wa = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared-";
    const std::pair<std::string, std::string_view> cases[] = {
        {"HomeDomain-Library/SMS/sms.db", backup_names::sms_db},
        {std::string(wa) + "ChatStorage.sqlite", backup_names::whatsapp_chat_storage},
        {std::string(wa) + "ContactsV2.sqlite", backup_names::whatsapp_contacts},
        {std::string(wa) + "LID.sqlite", backup_names::whatsapp_lid},
        {std::string(wa) + "CallHistory.sqlite", backup_names::whatsapp_call_history},
        {"HomeDomain-Library/CallHistoryDB/CallHistory.storedata", backup_names::call_history},
        {"HomeDomain-Library/Voicemail/voicemail.db", backup_names::voicemail_db},
        {"HomeDomain-Library/AddressBook/AddressBook.sqlitedb", backup_names::address_book},
    };
    for (const auto& [text, name] : cases) EXPECT_EQ(sha1_hex(text), name) << text;
}

TEST(BackupFiles, SnapshotCopyOnlyWhenStrictlyNewer) {
    tk_test::TempDir dir;
    const std::string name = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";
    fs::path plain = dir / "3d" / name;
    fs::path snapshot = dir / "Snapshot" / "3d" / name;
    // The place found, and whether the backup holds the file there as holds() tells.
    const auto found = [&](const fs::path& expected) {
        // Checks find_backup_file here and hands back the path from backup_file, so each use below
        // holds both functions to the same expected place.
        const auto place = find_backup_file(dir.path(), name);
        EXPECT_EQ(place.path, expected);
        EXPECT_EQ(place.held, holds(dir.path(), place.path));
        return backup_file(dir.path(), name);
    };

    // Neither there: the plain path, where the caller then finds nothing.
    EXPECT_EQ(found(plain), plain);

    dir.write("Snapshot/3d/" + name, "s");
    EXPECT_EQ(found(snapshot), snapshot);

    dir.write("3d/" + name, "p");
    auto t = fs::last_write_time(plain);
    // A tie goes to the plain copy; the snapshot has to be strictly newer.
    fs::last_write_time(snapshot, t);
    EXPECT_EQ(found(plain), plain);
    fs::last_write_time(snapshot, t - std::chrono::seconds(5));
    EXPECT_EQ(found(plain), plain);
    // One microsecond is enough to win, so times must not be rounded to whole seconds before they
    // are compared.
    fs::last_write_time(snapshot, t + std::chrono::nanoseconds(1000));
    EXPECT_EQ(found(snapshot), snapshot);

    // A folder under the name is not a file.
    fs::remove(snapshot);
    // The new folder's time is normally later than the plain file's, so a choice made on time
    // alone would pick it.
    fs::create_directory(snapshot);
    EXPECT_EQ(found(plain), plain);
}

// One lookup for many names finds what each single look-up finds, whichever folders the backup
// lacks or leads elsewhere.
TEST(BackupFiles, LookupOfManyNamesFindsWhatEachLookUpFinds) {
    tk_test::TempDir dir;
    tk_test::TempDir outside;
    // Pads with zeros to 40 characters, the length of a SHA-1 in hex. "ab1" and "ab2" thus give
    // different names in the same folder, ab.
    const auto name = [](std::string_view head) { return std::string(head) + std::string(40 - head.size(), '0'); };
    dir.write("aa/" + name("aa"), "plain");
    dir.write("ab/" + name("ab1"), "plain");
    dir.write("Snapshot/ab/" + name("ab2"), "snapshot only");
    dir.write("Snapshot/ac/" + name("ac"), "snapshot");
    dir.write("ac/" + name("ac"), "plain");
    fs::last_write_time(dir / "Snapshot" / "ac" / name("ac"), fs::last_write_time(dir / "ac" / name("ac")) + std::chrono::seconds(1));
    outside.write(name("ad"), "outside");
    // The file can be reached through this link but lies outside the backup, so it must not count
    // as held.
    fs::create_directory_symlink(outside.path(), dir / "ad");
    fs::create_directory(dir / "ae");
    fs::create_directory(dir / "ae" / name("ae"));
    // A backup with no Snapshot folder at all.
    tk_test::TempDir bare;
    bare.write("ba/" + name("ba"), "plain");

    for (const auto* backup : {&dir, &bare}) {
        const BackupLookup lookup(backup->path());
        for (const auto head : {"aa", "ab1", "ab2", "ac", "ad", "ae", "af", "ba", "bb", "AA", "zz", "a"}) {
            // "a" stays unpadded, to try a name too short to give a two-character folder.
            const auto n = std::string_view(head).size() < 2 ? std::string(head) : name(head);
            SCOPED_TRACE(backup->path().string() + " " + n);
            // The second round asks the same object again, so an answer that changed after the
            // first use would show.
            for (int twice = 0; twice < 2; ++twice) {
                const auto expected = find_backup_file(backup->path(), n);
                const auto found = lookup.find(n);
                EXPECT_EQ(found.path, expected.path);
                EXPECT_EQ(found.held, expected.held);
            }
        }
    }
    // The loop only compares the two lookups with each other; these fixed answers catch both being
    // wrong in the same way.
    EXPECT_TRUE(BackupLookup(dir.path()).find(name("ab2")).held);
    EXPECT_FALSE(BackupLookup(dir.path()).find(name("ad")).held);
}

TEST(BackupFiles, AttachmentNamesDropOneLeadingPrefix) {
    // SHA-1 of "MediaDomain-" and the path left, worked out apart from the code (Python's hashlib).
    const std::string rest = "Library/SMS/Attachments/ab/01/IMG_0001.jpeg";
    // The first two rows share a hash because both reduce to "MediaDomain-Library/SMS/...". In the
    // fourth, dropping "~/" leaves "/var/mobile/...", which is hashed as it stands.
    const std::pair<std::string, std::string_view> cases[] = {
        {"~/" + rest, "7e95d1e69776c50fe5bfc19d202d14ff24e743b1"},
        {"/var/mobile/" + rest, "7e95d1e69776c50fe5bfc19d202d14ff24e743b1"},
        {"/private/var/mobile/" + rest, "a6e7d6352817616134504e03f36c845c1771120a"},  // kept whole
        {"~//var/mobile/" + rest, "6c87c25e191a2feaafbc541a45b575ed52756ec3"},       // only one prefix goes
        {"~", "974cac1b2e72857646cc1a34951b19a8c4929df5"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(sms_attachment_hash(path), name) << path;
}

}  // namespace
}  // namespace tk_core::library
