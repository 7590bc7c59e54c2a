// The parts of the encrypted-backup reader that go through property lists:
// Manifest.plist, and the keyed archive of each file-list row.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "common/hashing.hpp"
#include "common/plist.hpp"
#include "common/sqlite.hpp"
#include "encrypted/encrypted.hpp"
#include "encrypted_backup.hpp"
#include "temp_dir.hpp"

namespace tk_core::encrypted {
namespace {

// Works for any byte container whose elements convert to char, so keys and record bytes can be
// compared with std::string and printed on failure.
std::string text_of(const auto& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The writer's result is dereferenced unchecked, so pass only values that XML output can
// represent.
std::string xml(plist::Value v) { return *plist::write_xml(v); }

// Folds success and failure into one string, so a table of cases needs a single EXPECT_EQ and a
// mismatch prints the actual sentence.
std::string message_of(const std::expected<Unlocked, CryptoError>& r) { return r ? "unlocked" : r.error().message(); }

// Takes a plist::Value rather than a bool so that tests can store the wrong type under the key,
// such as the string "true" or the integer 1.
plist::Dict manifest_with(plist::Value is_encrypted) {
    plist::Dict d;
    d.set("IsEncrypted", std::move(is_encrypted));
    return d;
}

TEST(IsEncrypted, OnlyTheBooleanTrueCounts) {
    tk_test::TempDir dir;
    const std::pair<std::string, bool> cases[] = {
        {xml(manifest_with(true)), true},
        {*plist::write_binary(manifest_with(true)), true},
        {xml(manifest_with(false)), false},
        {xml(manifest_with("true")), false},
        {xml(manifest_with(1)), false},
        {xml(plist::Dict{}), false},
        {xml(plist::Array{plist::Value(manifest_with(true))}), false},
        {"not a property list", false},
    };
    for (const auto& [text, expected] : cases) {
        // The same file is rewritten for each case, so is_encrypted has to read the folder afresh
        // on every call.
        dir.write("Manifest.plist", text);
        EXPECT_EQ(is_encrypted(dir.path()), expected) << text;
    }
    EXPECT_FALSE(is_encrypted(dir / "missing"));
    // Written by Python's plistlib, not by our codec.
    EXPECT_TRUE(is_encrypted(std::filesystem::path(TK_TEST_DATA_DIR) / "encrypted" / "backup"));
}

// Tests change backup first and then call write(); a later change reaches the folder only through
// another write(). Tests of a broken manifest skip write() and put their own Manifest.plist into
// dir.
struct BackupTest : ::testing::Test {
    tk_test::TempDir dir;
    tk_test::EncryptedBackup backup;
    void write() { tk_test::write_encrypted_backup(dir.path(), backup); }
};

TEST_F(BackupTest, UnlockWithTheRightPasswordGivesEveryClassKey) {
    write();
    auto unlocked = unlock(dir.path(), "backup pw");
    ASSERT_TRUE(unlocked) << message_of(unlocked);
    ASSERT_EQ(unlocked->keys.size(), 4u);
    // Comparing class by class catches keys stored under the wrong number, which a count would
    // miss. at() throws for an absent class, where operator[] would insert an empty key.
    for (std::uint8_t c = 1; c <= 4; ++c) EXPECT_EQ(text_of(unlocked->keys.at(c)), tk_test::test_key(c));
    EXPECT_EQ(message_of(unlock(dir.path(), "backup PW")), CryptoError{CryptoError::WrongPassword{}}.message());
}

// The backup under tests/data/encrypted was written by Python (make_fixture.py):
// a two-stage keybag, a class under the device key only, a non-ASCII password.
TEST(FixtureBackup, UnlocksWithItsPasswordAndDecryptsItsManifest) {
    const auto folder = std::filesystem::path(TK_TEST_DATA_DIR) / "encrypted" / "backup";
    // One letter differs from the right password, a plain a for ä, so the non-ASCII bytes must
    // reach the key derivation intact.
    EXPECT_EQ(message_of(unlock(folder, "passwörd 🔐")), CryptoError{CryptoError::WrongPassword{}}.message());
    auto unlocked = unlock(folder, "pässwörd 🔐");
    ASSERT_TRUE(unlocked) << message_of(unlocked);
    EXPECT_EQ(unlocked->keys.size(), 10u);
    // A class that the password does not open is left out of the map; it neither fails the unlock
    // nor appears with an empty key.
    EXPECT_FALSE(unlocked->keys.contains(6));
    for (const auto& [c, key] : unlocked->keys) EXPECT_EQ(key.size(), 32u) << c;

    auto manifest = plist::read(tk_test::read_text(folder / "Manifest.plist"));
    ASSERT_TRUE(manifest);
    // ManifestKey has the same layout as a file's key record, a class number followed by a wrapped
    // key, so file_key handles both. The chained lookups are unchecked and rely on the fixture
    // having this entry as data.
    auto manifest_key = unlocked->file_key(crypto::bytes_of(manifest->as_dict()->find("ManifestKey")->as_data()->bytes));
    ASSERT_TRUE(manifest_key) << manifest_key.error();
    std::string db = tk_test::read_text(folder / "Manifest.db");
    ASSERT_TRUE(cbc_decrypt(*manifest_key, crypto::mutable_bytes_of(db)));
    // CBC has no integrity check, so a successful decryption says nothing about the key; the
    // SQLite header does. The explicit length 16 keeps the NUL that ends the header, which a plain
    // literal conversion would drop.
    EXPECT_EQ(db.substr(0, 16), std::string("SQLite format 3\0", 16));
}

// The cases also fix the order of the checks. not_encrypted carries a bogus keybag as well, yet
// the answer is "not encrypted", so IsEncrypted is judged before BackupKeyBag is looked at.
TEST_F(BackupTest, ManifestProblemsBeforeTheKeybag) {
    const std::string prefix = "The encrypted backup could not be read: ";
    plist::Dict no_keybag = manifest_with(true);
    plist::Dict keybag_as_text = manifest_with(true);
    // A keybag of the wrong type is reported exactly like an absent one.
    keybag_as_text.set("BackupKeyBag", "SALT");
    plist::Dict incomplete = manifest_with(true);
    // This one is data and so gets as far as the keybag parser, which refuses it because a lone
    // UUID brings no salt, rounds or class.
    incomplete.set("BackupKeyBag", plist::Data{tk_test::keybag_entry("UUID", "u")});
    plist::Dict not_encrypted = manifest_with("true");
    not_encrypted.set("BackupKeyBag", plist::Data{"x"});
    const std::pair<std::string, std::string> cases[] = {
        {xml(plist::Array{}), prefix + "Manifest.plist is not a dictionary"},
        {xml(not_encrypted), "This backup is not encrypted."},
        {xml(manifest_with(false)), "This backup is not encrypted."},
        {xml(no_keybag), prefix + "no BackupKeyBag"},
        {xml(keybag_as_text), prefix + "no BackupKeyBag"},
        {xml(incomplete), prefix + "the backup keybag is incomplete"},
    };
    for (const auto& [text, expected] : cases) {
        dir.write("Manifest.plist", text);
        EXPECT_EQ(message_of(unlock(dir.path(), "pw")), expected) << text;
    }
    dir.write("Manifest.plist", "<plist><dict><key>a</key></dict>");
    // Only the start is compared, because the rest is the plist parser's own wording.
    EXPECT_TRUE(message_of(unlock(dir.path(), "pw")).starts_with(prefix + "Manifest.plist: "));
    // A plain folder chosen as a backup: the sentence names the file, not the whole path.
    std::filesystem::remove(dir / "Manifest.plist");
    EXPECT_EQ(message_of(unlock(dir.path(), "pw")), prefix + "Manifest.plist: No such file or directory");
}

// Every listed file that is stored, decrypted with the reader's pieces and cut
// to its recorded size, by fileID.
std::map<std::string, std::string> decrypt_listed(const std::filesystem::path& folder, std::string_view password) {
    std::map<std::string, std::string> out;
    auto unlocked = unlock(folder, password);
    // ASSERT macros return void and cannot be used in a function that returns a map. A failed
    // unlock therefore records the failure and returns an empty map, which the callers' size
    // checks also notice.
    EXPECT_TRUE(unlocked);
    if (!unlocked) return out;
    auto manifest = plist::read(tk_test::read_text(folder / "Manifest.plist"));
    auto manifest_key =
        unlocked->file_key(crypto::bytes_of(manifest->as_dict()->find("ManifestKey")->as_data()->bytes));
    EXPECT_TRUE(manifest_key);
    std::string db = tk_test::read_text(folder / "Manifest.db");
    EXPECT_TRUE(cbc_decrypt(*manifest_key, crypto::mutable_bytes_of(db)));
    EXPECT_EQ(db.substr(0, 16), std::string("SQLite format 3\0", 16));
    // SQLite opens a path, so the decrypted database is written outside the backup folder. scratch
    // is declared before conn and st and so is destroyed after them, once the database is closed.
    tk_test::TempDir scratch;
    scratch.write("m.db", db);
    auto conn = sqlite::Connection::open(scratch / "m.db", {});
    EXPECT_TRUE(conn);
    auto st = conn->prepare("select fileID, file from Files where flags = 1");
    EXPECT_TRUE(st);
    // An ASSERT inside the lambda leaves only the current row; the remaining rows still run.
    // Comparing with Step::done catches a query that stops early.
    EXPECT_EQ(st->for_each([&](const sqlite::Statement& row) {
        const std::string id = *row.text(0);
        auto record = file_record(*row.blob(1));
        ASSERT_TRUE(record) << id;
        auto key = unlocked->file_key(record->key);
        ASSERT_TRUE(key) << key.error();
        // A file lies under the first two characters of its id, so "ab12" would be ab/ab12, either
        // at the top or below Snapshot. Both places are tried, and a row found in neither gets no
        // entry in out.
        for (const auto& where : {folder / id.substr(0, 2) / id, folder / "Snapshot" / id.substr(0, 2) / id}) {
            if (!std::filesystem::exists(where)) continue;
            std::string data = tk_test::read_text(where);
            ASSERT_TRUE(cbc_decrypt(*key, crypto::mutable_bytes_of(data)));
            // Decrypted data is a whole number of 16-byte blocks, so 35 bytes of content come back
            // as at least 48 and are cut to the recorded size. Without this check substr would
            // quietly return too little when the size exceeds the data.
            ASSERT_LE(record->size, data.size());
            out[id] = data.substr(0, record->size);
        }
    }), sqlite::Step::done);
    return out;
}

TEST(FixtureBackup, EveryStoredFileDecryptsToItsContent) {
    const auto dir = std::filesystem::path(TK_TEST_DATA_DIR) / "encrypted";
    auto files = decrypt_listed(dir / "backup", "pässwörd 🔐");
    std::istringstream expected(tk_test::read_text(dir / "expected.txt"));
    std::size_t stored = 0;
    // Reads six whitespace-separated columns per row, so no field may contain a space, and
    // "missing" rows still need a token in the last column or the following rows would shift.
    for (std::string id, domain, path, size, where, sha; expected >> id >> domain >> path >> size >> where >> sha;) {
        if (where == "missing") {
            EXPECT_FALSE(files.contains(id));
            continue;
        }
        ++stored;
        ASSERT_TRUE(files.contains(id)) << path;
        EXPECT_EQ(files[id].size(), std::stoul(size)) << path;
        EXPECT_EQ(hashing::sha256_hex(files[id]), sha) << path;
    }
    // Each stored row was found above, so equal counts mean that nothing unexpected was decrypted.
    EXPECT_EQ(files.size(), stored);
}

TEST_F(BackupTest, WrittenFilesDecryptToTheirContent) {
    // The two files take different routes: sms keeps the defaults, while picture uses another
    // domain, class 2, the plain key form and the Snapshot folder. Their lengths differ in kind
    // too: 35 bytes do not fill whole AES blocks, 4096 do.
    tk_test::BackupFile sms, picture;
    sms.relative_path = "Library/SMS/sms.db";
    sms.content = "SQLite format 3 and some more bytes";
    picture.domain = "MediaDomain";
    picture.relative_path = "Library/SMS/Attachments/a.jpg";
    picture.content = std::string(4096, 'j');
    picture.protection_class = 2;
    picture.plain_key = true;
    picture.in_snapshot = true;
    backup.files = {sms, picture};
    write();
    auto files = decrypt_listed(dir.path(), "backup pw");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[tk_test::file_id("HomeDomain", "Library/SMS/sms.db")], sms.content);
    EXPECT_EQ(files[tk_test::file_id("MediaDomain", "Library/SMS/Attachments/a.jpg")], picture.content);
}

// A keyed archive written by hand in XML, independent of the test writer.
const char* archive_xml(const char* size, const char* key) {
    // The returned pointer refers to this buffer and holds only until the next call, so parse one
    // archive before building another.
    static std::string text;
    // Objects are addressed by position: 0 is "$null", 1 the file's dictionary, 2 the wrapped key
    // data, 3 the class description. The root points at 1, and size and key are pasted into that
    // dictionary as raw XML. Inserting an object would shift the UIDs used by the test below.
    text = std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>$archiver</key><string>NSKeyedArchiver</string>
<key>$objects</key><array>
  <string>$null</string>
  <dict><key>$class</key><dict><key>CF$UID</key><integer>3</integer></dict>)") +
           size + key + R"(</dict>
  <dict><key>NS.data</key><data>AwAAAGtleQ==</data></dict>
  <dict><key>$classname</key><string>MBFile</string></dict>
</array>
<key>$top</key><dict><key>root</key><dict><key>CF$UID</key><integer>1</integer></dict></dict>
<key>$version</key><integer>100000</integer>
</dict></plist>)";
    return text.c_str();
}

TEST(FileRecord, ReadsSizeAndKeyFromTheArchive) {
    // Seven bytes are too few for file_key, but file_record only extracts the record and leaves
    // its length to that later step.
    const std::string key = std::string("\x03\x00\x00\x00", 4) + "key";
    const char* archived = "<key>EncryptionKey</key><dict><key>CF$UID</key><integer>2</integer></dict>";
    const char* plain = "<key>EncryptionKey</key><data>AwAAAGtleQ==</data>";
    struct Case {
        const char* size;
        const char* key;
        std::optional<std::uint64_t> expected_size;  // nothing: no record
    };
    // Size is lenient and the key is strict. A size that is absent, negative or text becomes 0,
    // but without a usable key there is no record: UID 9 is past the four objects, UID 3 is a
    // dictionary without NS.data, and a string is not data.
    const Case cases[] = {
        {"<key>Size</key><integer>10</integer>", archived, 10},
        {"<key>Size</key><integer>10</integer>", plain, 10},
        {"", archived, 0},
        {"<key>Size</key><integer>-5</integer>", archived, 0},
        {"<key>Size</key><integer>18446744073709551615</integer>", archived, 18446744073709551615u},
        {"<key>Size</key><string>10</string>", archived, 0},
        {"<key>Size</key><integer>10</integer>", "", std::nullopt},
        {"", "<key>EncryptionKey</key><dict><key>CF$UID</key><integer>9</integer></dict>", std::nullopt},
        {"", "<key>EncryptionKey</key><dict><key>CF$UID</key><integer>3</integer></dict>", std::nullopt},
        {"", "<key>EncryptionKey</key><string>key</string>", std::nullopt},
    };
    for (const auto& c : cases) {
        auto record = file_record(archive_xml(c.size, c.key));
        ASSERT_EQ(record.has_value(), c.expected_size.has_value()) << c.size << c.key;
        if (!record) continue;
        EXPECT_EQ(record->size, *c.expected_size);
        EXPECT_EQ(text_of(record->key), key);
    }
}

TEST(FileRecord, RefusesWhatIsNotAKeyedArchive) {
    plist::Dict no_top;
    no_top.set("$objects", plist::Array{});
    // The root UID 5 points past an array holding one object, so the index must be checked before
    // use.
    plist::Dict root_out_of_range;
    plist::Dict top;
    top.set("root", plist::Uid{5});
    root_out_of_range.set("$top", top);
    root_out_of_range.set("$objects", plist::Array{plist::Value("$null")});
    // Same archive with the root moved to UID 0, which exists but is the string "$null" and not a
    // dictionary.
    plist::Dict root_not_dict = root_out_of_range;
    plist::Dict top0;
    top0.set("root", plist::Uid{0});
    root_not_dict.set("$top", top0);
    const std::string cases[] = {
        "", "junk", xml(plist::Array{}), xml(no_top), xml(root_out_of_range), xml(root_not_dict),
    };
    for (const auto& blob : cases) EXPECT_FALSE(file_record(blob)) << blob;
    // The writer's archive in binary form reads the same as the hand-written XML.
    const std::string record = std::string("\x03\x00\x00\x00", 4) + "key";
    // Covers the key stored directly and the key stored through a reference. No size is written,
    // so it reads as 0.
    for (bool plain : {false, true}) {
        auto r = file_record(tk_test::file_blob(std::nullopt, record, plain));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->size, 0u);
        EXPECT_EQ(text_of(r->key), record);
    }
}

}  // namespace
}  // namespace tk_core::encrypted
