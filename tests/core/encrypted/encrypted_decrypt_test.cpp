/*
 * Checks the run that turns an encrypted phone backup and its password into a plain copy: which
 * files are written, how long they are, their modes, the progress steps, the notes and the marker
 * file. One test uses a backup stored with the test data; the others describe a small backup in
 * memory, write it to a source folder and decrypt it into a destination beside it. Tests that
 * damage the written backup do the writing and the decrypting as separate calls, because the
 * combined helper writes the source afresh each time. Failures are compared by their message text,
 * so the wording is part of what is checked.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <tuple>

#include "common/crypto.hpp"
#include "common/hashing.hpp"
#include "encrypted/encrypted.hpp"
#include "encrypted_backup.hpp"
#include "temp_dir.hpp"

namespace tk_core::encrypted {
namespace {

namespace fs = std::filesystem;

using Step = std::tuple<std::string, std::uint64_t, std::uint64_t>;

// Holds what a test looks at after one run, with the progress steps in the order they were
// reported.
struct Outcome {
    std::vector<Step> steps;
    // Starts as an error, because a default std::expected would hold a value and look like a
    // finished run.
    std::expected<Decrypted, CryptoError> result = std::unexpected(CryptoError{});
    std::string password_after;
};

// Runs one decryption and records its progress. The password is taken by value and moved on, so a
// caller cannot use this helper to see what became of its own string.
Outcome decrypt(const fs::path& backup, std::string password, const fs::path& destination) {
    Outcome run;
    run.result = decrypt_backup_with(backup, std::move(password), destination,
                                     [&](std::string_view step, std::uint64_t done, std::uint64_t total) {
                                         // The step name arrives as a view, so it is copied into a
                                         // string that outlives the callback.
                                         run.steps.emplace_back(std::string(step), done, total);
                                     });
    return run;
}

// Gives a fixed word for success, so a test that expects an error text fails with a readable
// difference instead of reading an error that is not there.
std::string message_of(const Outcome& run) { return run.result ? "decrypted" : run.result.error().message(); }

// Uses lstat so that a link reports its own mode, not that of its target. The mask drops the file
// type and keeps the permission bits; if lstat fails, the zeroed struct gives 0, which matches
// none of the expected modes.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Copies keep the layout of a backup: a file with id "ab12" would lie at "ab/ab12" under the
// destination.
std::string target(const fs::path& dest, const std::string& id) { return (dest / id.substr(0, 2) / id).string(); }

// Taken from the error type itself, so the comparison follows the wording if it changes.
const std::string wrong_password_text = CryptoError{CryptoError::WrongPassword{}}.message();

// The backup written by Python (tests/data/encrypted/make_fixture.py).
TEST(DecryptBackup, FixtureBackupBecomesAPlainCopy) {
    const fs::path data = fs::path(TK_TEST_DATA_DIR) / "encrypted";
    tk_test::TempDir dir;
    // The parent "out" does not exist either, so the run has to create more than one level.
    const fs::path dest = dir / "out" / "copy";
    std::string password = "pässwörd 🔐";
    Outcome run;
    // Called directly rather than through decrypt(), whose by-value parameter would hide what
    // happens to the caller's buffer.
    run.result = decrypt_backup_with(data / "backup", std::move(password), dest,
                                     [&](std::string_view step, std::uint64_t done, std::uint64_t total) {
                                         run.steps.emplace_back(std::string(step), done, total);
                                     });
    ASSERT_TRUE(run.result) << message_of(run);
    EXPECT_TRUE(password.empty());  // the buffer was wiped, not merely copied

    std::istringstream expected(tk_test::read_text(data / "expected.txt"));
    std::uint64_t files = 0, bytes = 0;
    // Each line holds six fields separated by white space, and the loop ends at the first
    // incomplete record. A domain or path with a space in it would shift the fields, so the list
    // must not contain one.
    for (std::string id, domain, path, size, where, sha; expected >> id >> domain >> path >> size >> where >> sha;) {
        // A file must appear in the copy exactly when the backup stores it and wanted() accepts
        // it; the check below covers both directions.
        const bool written = where != "missing" && wanted(domain, path);
        ASSERT_EQ(fs::exists(target(dest, id)), written) << path;
        if (!written) continue;
        ++files;
        bytes += std::stoull(size);
        EXPECT_EQ(hashing::sha256_hex(tk_test::read_text(target(dest, id))), sha) << path;
        EXPECT_EQ(mode_of(target(dest, id)), 0600u) << path;
        EXPECT_EQ(mode_of(fs::path(target(dest, id)).parent_path()), 0700u) << path;
    }
    EXPECT_EQ(run.result->files, files);
    EXPECT_EQ(files, 4u);
    EXPECT_EQ(run.result->bytes, bytes);
    EXPECT_EQ(run.result->skipped, 1u);  // voicemail.db is listed but not stored

    // The total of 5 is the four files written plus the one that is listed but not stored. The
    // count runs from 0 to 4, so no "5 of 5" step is reported.
    const std::vector<Step> steps = {{"Checking the password", 0, 0},
                                     {"Reading the backup's file list", 0, 0},
                                     {"Unlocking files", 0, 5},
                                     {"Unlocking files", 1, 5},
                                     {"Unlocking files", 2, 5},
                                     {"Unlocking files", 3, 5},
                                     {"Unlocking files", 4, 5}};
    EXPECT_EQ(run.steps, steps);

    // The recording's number is replaced by <n>. The missing voicemail.db still gets an entry,
    // with 0 as its second number.
    const Census census = {{"HomeDomain: Library/Voicemail/<n>.amr", {1, 33}},
                           {"HomeDomain: Library/Voicemail/voicemail.db", {1, 0}}};
    EXPECT_EQ(run.result->census, census);
    EXPECT_EQ(run.result->notes, std::vector<std::string>{"Library/Voicemail/voicemail.db: listed but not in the folder"});

    EXPECT_EQ(tk_test::read_text(dest / "device.json"),
              "{\n  \"model\": \"iPhone15,3\",\n  \"ios_version\": \"17.4.1\",\n  \"name\": \"Fixture Phone\",\n"
              "  \"udid\": \"00008120-001A2B3C4D5E6F70\",\n  \"serial\": \"F2LFIXTURE01\"\n}");
    auto marker = read_marker(dest);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->files, 4u);
    // Allows up to a minute between the writing of the marker and this check, so a slow machine
    // does not fail the test.
    EXPECT_LE(time::UtcTime::now().unix_seconds() - marker->decrypted_at.unix_seconds(), 60);
    EXPECT_EQ(mode_of(dest), 0700u);
    EXPECT_EQ(mode_of(dest / "decrypted.json"), 0600u);
    // The decrypted file list is only a working file and must be gone once the run ends.
    EXPECT_FALSE(fs::exists(dest / ".manifest-decrypted.db"));
}

// Googletest builds a new fixture for each test, so nothing carries over between them. The member
// dir must stay declared before source and dest, which are initialised from it in declaration
// order. Neither folder exists until something creates it.
struct DecryptTest : ::testing::Test {
    tk_test::TempDir dir;
    tk_test::EncryptedBackup backup;
    fs::path source = dir / "backup";
    fs::path dest = dir / "dest";

    // Returns a reference into backup.files so the caller can adjust the entry. Make the changes
    // before the next add, because growing the container may move its elements.
    tk_test::BackupFile& add(std::string domain, std::string path, std::string content) {
        tk_test::BackupFile f;
        f.domain = std::move(domain);
        f.relative_path = std::move(path);
        f.content = std::move(content);
        backup.files.push_back(f);
        return backup.files.back();
    }
    // Writes the backup from its current description on each call, so edits made by hand in the
    // source folder would be lost. The default password is the one the generated backup accepts.
    Outcome run(std::string password = "backup pw") {
        tk_test::write_encrypted_backup(source, backup);
        return decrypt(source, std::move(password), dest);
    }
};

TEST_F(DecryptTest, WrongPasswordAndPlainBackupCreateNothing) {
    add("HomeDomain", "Library/SMS/sms.db", "x");
    Outcome wrong = run("not it");
    EXPECT_EQ(message_of(wrong), wrong_password_text);
    const std::vector<Step> only_first = {{"Checking the password", 0, 0}};
    // The run stops at the password check: the file list is not announced and no destination
    // folder is made.
    EXPECT_EQ(wrong.steps, only_first);
    EXPECT_FALSE(fs::exists(dest));

    tk_test::TempDir plain;
    // This folder holds nothing but a manifest with IsEncrypted set to false, which is enough for
    // the refusal.
    plain.write("Manifest.plist", "<plist version=\"1.0\"><dict><key>IsEncrypted</key><false/></dict></plist>");
    EXPECT_EQ(message_of(decrypt(plain.path(), "pw", dest)), "This backup is not encrypted.");
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(DecryptTest, NoWantedFileGivesAnEmptyCopyWithItsMarker) {
    add("CameraRollDomain", "Media/DCIM/IMG_1.JPG", "picture");
    backup.info_plist = false;
    Outcome r = run();
    ASSERT_TRUE(r.result) << message_of(r);
    EXPECT_EQ(r.result->files, 0u);
    // Only the password and file list steps are reported; with nothing to unlock there is no
    // "Unlocking files" step, not even with a total of 0.
    EXPECT_EQ(r.steps.size(), 2u);
    EXPECT_FALSE(fs::exists(dest / "device.json"));
    auto marker = read_marker(dest);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->files, 0u);
    EXPECT_EQ(tk_test::read_text(dest / "decrypted.json").back(), '}');
}

TEST_F(DecryptTest, FilesAreCutToTheirRecordedSize) {
    // The content fills one 16-byte AES block, but the recorded size is 10, so the last six bytes
    // must be cut off.
    auto& cut = add("HomeDomain", "Library/SMS/sms.db", std::string(16, 's'));
    cut.recorded_size = 10;
    // With no recorded size the length has to come from the padding: 21 bytes are padded to 32,
    // and 11 of them must go again.
    auto& unsized = add("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", std::string(21, 'a'));
    unsized.record_size = false;
    // The content is exactly two blocks long, the case in which the padding takes up a block of
    // its own that must be removed whole.
    auto& block = add("HomeDomain", "Library/CallHistoryDB/CallHistory.storedata", std::string(32, 'c'));
    block.record_size = false;
    add("HomeDomain", "Library/Voicemail/1.transcript", "");
    Outcome r = run();
    ASSERT_TRUE(r.result) << message_of(r);
    EXPECT_EQ(tk_test::read_text(target(dest, tk_test::file_id("HomeDomain", "Library/SMS/sms.db"))),
              std::string(10, 's'));
    // Without a recorded size the padding is removed, not the whole content.
    EXPECT_EQ(tk_test::read_text(target(dest, tk_test::file_id("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb"))),
              std::string(21, 'a'));
    EXPECT_EQ(
        tk_test::read_text(target(dest, tk_test::file_id("HomeDomain", "Library/CallHistoryDB/CallHistory.storedata"))),
        std::string(32, 'c'));
    // The empty transcript counts as a file too, so there are four files but only 10 + 21 + 32 =
    // 63 bytes.
    EXPECT_EQ(r.result->files, 4u);
    EXPECT_EQ(r.result->bytes, 10u + 21 + 32);
}

TEST_F(DecryptTest, SnapshotCopyIsTakenWhenNewer) {
    auto& f = add("HomeDomain", "Library/SMS/sms.db", "older copy");
    f.snapshot_content = "newer copy in Snapshot";
    // Exactly the length of the Snapshot text, so cutting to the recorded size removes nothing
    // from the newer copy.
    f.recorded_size = 22;
    Outcome r = run();
    ASSERT_TRUE(r.result) << message_of(r);
    EXPECT_EQ(tk_test::read_text(target(dest, tk_test::file_id("HomeDomain", "Library/SMS/sms.db"))),
              "newer copy in Snapshot");
}

TEST_F(DecryptTest, NamesThatAreNotHashesNeverBecomePaths) {
    // The ids cover a parent reference, a slash and names too short for a two-character folder.
    // For "..ab" the layout rule would give "../..ab", one level above the destination.
    for (std::string id : {"..", "..ab", "x/", ".", "a"}) {
        auto& f = add("MediaDomain", "Library/SMS/Attachments/" + id, "escape");
        f.id = id;
        f.stored = false;
    }
    dir.write("..ab", "lure");  // where "..ab" would lead from both the backup and the copy
    Outcome r = run();
    ASSERT_TRUE(r.result) << message_of(r);
    // Bad names are counted as skipped and do not fail the run.
    EXPECT_EQ(r.result->skipped, 5u);
    EXPECT_EQ(r.result->files, 0u);
    EXPECT_EQ(tk_test::read_text(dir / "..ab"), "lure");
}

// A stored file that is a link out of the backup is not the backup's: it counts as missing.
TEST_F(DecryptTest, LinksOutOfTheBackupCountAsMissing) {
    add("HomeDomain", "Library/SMS/sms.db", "messages");
    add("HomeDomain", "Library/CallHistoryDB/CallHistory.storedata", "calls");
    // The backup is written here and decrypted below without run(), which would write it again
    // over the link.
    tk_test::write_encrypted_backup(source, backup);
    const auto id = tk_test::file_id("HomeDomain", "Library/CallHistoryDB/CallHistory.storedata");
    const fs::path stored = source / id.substr(0, 2) / id;
    fs::rename(stored, dir / "outside");
    fs::create_symlink(dir / "outside", stored);
    Outcome r = decrypt(source, "backup pw", dest);
    ASSERT_TRUE(r.result) << message_of(r);
    // The other file is still decrypted, so one bad entry costs only itself.
    EXPECT_EQ(r.result->files, 1u);
    EXPECT_EQ(r.result->skipped, 1u);
    EXPECT_FALSE(fs::exists(target(dest, id)));
}

TEST_F(DecryptTest, BrokenFilesFailTheRun) {
    auto& ragged = add("HomeDomain", "Library/SMS/sms.db", "x");
    // One byte more than an AES block, so the stored file cannot be valid ciphertext, and the run
    // fails instead of skipping it.
    ragged.stored_bytes = std::string(17, 'r');
    Outcome r = run();
    EXPECT_EQ(message_of(r), "The encrypted backup could not be read: file " +
                                 tk_test::file_id("HomeDomain", "Library/SMS/sms.db") +
                                 " is not a whole number of AES blocks");
    EXPECT_FALSE(fs::exists(dest / ".manifest-decrypted.db"));

    // The first defect is taken back, so that only the missing key can cause the second failure.
    backup.files[0].stored_bytes.reset();
    backup.files[0].protection_class = 6;  // a class the keybag does not hold
    backup.keybag.classes = {{1, 3, tk_test::test_key(1)}, {4, 3, tk_test::test_key(4)}};
    // The old source is removed so the second backup is written into a new folder, with nothing
    // left from the first.
    fs::remove_all(source);
    r = run();
    EXPECT_EQ(message_of(r), "The encrypted backup could not be read: no key for protection class 6");
}

TEST_F(DecryptTest, BrokenManifestFailsTheRun) {
    add("HomeDomain", "Library/SMS/sms.db", "x");
    tk_test::write_encrypted_backup(source, backup);
    const std::string prefix = "The encrypted backup could not be read: ";
    // Kept in memory so the garbled variant starts from the intact bytes, not from the lengthened
    // file.
    const std::string good_db = tk_test::read_text(source / "Manifest.db");

    tk_test::TempDir scratch;
    scratch.write("db", good_db + "x");
    fs::copy_file(scratch / "db", source / "Manifest.db", fs::copy_options::overwrite_existing);
    EXPECT_EQ(message_of(decrypt(source, "backup pw", dest)), prefix + "Manifest.db is not a whole number of AES blocks");

    std::string garbled = good_db;
    // In CBC mode one flipped bit in the first ciphertext block spoils that whole block of plain
    // text. Those 16 bytes hold the text that opens an SQLite file, so the length is still valid
    // but the header is not.
    garbled[3] ^= 1;
    scratch.write("db", garbled);
    fs::copy_file(scratch / "db", source / "Manifest.db", fs::copy_options::overwrite_existing);
    EXPECT_EQ(message_of(decrypt(source, "backup pw", dest)), prefix + "Manifest.db did not decrypt to a database");

    fs::remove(source / "Manifest.db");
    // A missing Manifest.db is reported as a file error, without the prefix used for a backup that
    // can be opened but not understood.
    EXPECT_TRUE(message_of(decrypt(source, "backup pw", dest)).starts_with("File error: "));
}

// A damaged page of the file list fails the run instead of giving a partial copy.
TEST_F(DecryptTest, DatabaseErrorWhileReadingTheFileListFailsTheRun) {
    // Several hundred entries are needed to spread the Files table over many pages, so that one
    // page can be damaged without touching the start of the database.
    for (int i = 0; i < 300; ++i) add("MediaDomain", "Library/SMS/Attachments/" + std::to_string(i), std::string(300, 'm'));
    tk_test::write_encrypted_backup(source, backup);
    std::string db = tk_test::read_text(source / "Manifest.db");
    const std::string key = tk_test::manifest_db_key(), iv(16, '\0');
    ASSERT_TRUE(crypto::aes256_cbc_decrypt(crypto::bytes_of(key), crypto::bytes_of(iv), crypto::mutable_bytes_of(db)));
    db.resize(db.size() - 16);  // the padding block
    // Makes sure the page overwritten next, bytes 122880 to 126975, lies inside the database and
    // not past its end.
    ASSERT_GT(db.size(), 40u * 4096);
    // Garble a leaf page of the Files table, past the schema page.
    for (std::size_t i = 30 * 4096; i < 31 * 4096; ++i) db[i] = static_cast<char>(0xff);
    tk_test::TempDir scratch;
    // Encrypted again with the same key, so the file decrypts with its header intact and the
    // damage shows only when the rows are read.
    scratch.write("db", tk_test::encrypt_file(key, db));
    fs::copy_file(scratch / "db", source / "Manifest.db", fs::copy_options::overwrite_existing);
    Outcome r = decrypt(source, "backup pw", dest);
    EXPECT_TRUE(message_of(r).starts_with("The encrypted backup could not be read: ")) << message_of(r);
    EXPECT_FALSE(fs::exists(dest / ".manifest-decrypted.db"));
}

TEST_F(DecryptTest, SecondRunOverwritesAndTightensModes) {
    add("HomeDomain", "Library/SMS/sms.db", "message store");
    const std::string id = tk_test::file_id("HomeDomain", "Library/SMS/sms.db");
    // A stale copy with a wider mode lies where the new file belongs. Its content and its mode
    // must both be replaced, while the unrelated "other" stays.
    dir.write("dest/" + id.substr(0, 2) + "/" + id, "stale");
    dir.write("dest/other", "kept");
    fs::permissions(target(dest, id), fs::perms(0644));
    Outcome r = run();
    ASSERT_TRUE(r.result) << message_of(r);
    EXPECT_EQ(tk_test::read_text(target(dest, id)), "message store");
    EXPECT_EQ(mode_of(target(dest, id)), 0600u);
    EXPECT_EQ(tk_test::read_text(dest / "other"), "kept");
}

TEST_F(DecryptTest, LinksInTheDestinationAreNotFollowed) {
    add("HomeDomain", "Library/SMS/sms.db", "message store");
    const std::string id = tk_test::file_id("HomeDomain", "Library/SMS/sms.db");
    fs::create_directories(dest);
    fs::create_directories(dir / "elsewhere");
    // The link takes the place of the two-character folder the file would go into. Following it
    // would put plain messages outside the destination, so the run must fail and "elsewhere" must
    // stay empty.
    fs::create_directory_symlink(dir / "elsewhere", dest / id.substr(0, 2));
    Outcome r = run();
    EXPECT_TRUE(message_of(r).starts_with("File error: ")) << message_of(r);
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST_F(DecryptTest, FailedMarkerFailsTheRun) {
    add("HomeDomain", "Library/SMS/sms.db", "message store");
    // A folder already has the marker's name, so the marker cannot be written. The run must then
    // report failure even though the files themselves could be decrypted.
    fs::create_directories(dest / "decrypted.json");
    Outcome r = run();
    EXPECT_TRUE(message_of(r).starts_with("File error: ")) << message_of(r);
}

TEST_F(DecryptTest, ProbeNotesComeFromTheVoicemailDatabase) {
    add("HomeDomain", "Library/Voicemail/voicemail.db", "not a database at all, only text bytes");
    backup.wal_manifest = true;  // opened read-only, it makes companion files that must go too
    Outcome r = run();
    ASSERT_TRUE(r.result) << message_of(r);
    ASSERT_EQ(r.result->notes.size(), 1u);
    // The unreadable database gives a note, not a failed run. Only the start of the note is
    // compared, since the reason in brackets may vary.
    EXPECT_TRUE(r.result->notes[0].starts_with("Library/Voicemail/voicemail.db: not readable as SQLite ("))
        << r.result->notes[0];
    // The names are matched by prefix so that companion files with a suffix such as "-wal" or
    // "-shm" are caught along with the working databases.
    for (const auto& entry : fs::directory_iterator(dest)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".vm-probe-")) << entry.path();
        EXPECT_FALSE(entry.path().filename().string().starts_with(".manifest-decrypted")) << entry.path();
    }
}

}  // namespace
}  // namespace tk_core::encrypted
