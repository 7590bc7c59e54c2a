/*
 * Checks the encrypted-backup reader step by step: parsing the tagged keybag, deriving a key from
 * the password to unwrap the class keys, unwrapping a file key under its class key, and decrypting
 * data in place. Keybags are assembled from single entries or produced by the test writer, then
 * passed through parse_keybag and unlock_keybag, so a test can alter the parsed Keybag between the
 * two. The remaining tests cover the error sentences, the decrypted.json marker, the choice of
 * wanted files and the name of the output folder.
 */
#include "encrypted/encrypted.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "encrypted_backup.hpp"
#include "fuzz_findings.hpp"
#include "temp_dir.hpp"

namespace tk_core::encrypted {
namespace {

using tk_test::be32;
using tk_test::keybag_entry;
using tk_test::test_key;

std::string text_of(const auto& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Callers pass temporary strings and use the result afterwards, so Keybag has to own its bytes;
// views into data would dangle.
std::expected<Keybag, std::string> parse(const std::string& data) { return parse_keybag(crypto::bytes_of(data)); }

std::string message_of(const std::expected<Unlocked, CryptoError>& r) { return r ? "unlocked" : r.error().message(); }

// The first UUID belongs to the keybag itself. Each later UUID opens a class record, which is why
// one_class can simply be appended to this string.
const std::string header = keybag_entry("UUID", std::string(16, 'u')) + keybag_entry("SALT", "salty") +
                           keybag_entry("ITER", be32(7));
// WPKY has the length of a wrapped 32-byte key, 32 + 8 = 40. The filler would not unwrap, but
// parsing does not try.
const std::string one_class = keybag_entry("UUID", std::string(16, 'c')) + keybag_entry("CLAS", be32(3)) +
                              keybag_entry("WRAP", be32(3)) + keybag_entry("WPKY", std::string(40, 'w'));

// The second class has no WPKY, which the parser accepts and shows as an empty wpky; whether that
// matters is decided when unlocking.
TEST(Keybag, ReadsHeaderAndClassRecordsInOrder) {
    auto bag = parse(header + keybag_entry("DPSL", "stage") + keybag_entry("DPIC", be32(9)) + one_class +
                     keybag_entry("UUID", std::string(16, 'd')) + keybag_entry("CLAS", be32(4)) +
                     keybag_entry("WRAP", be32(1)) + keybag_entry("KTYP", be32(0)));
    ASSERT_TRUE(bag) << bag.error();
    EXPECT_EQ(text_of(bag->salt), "salty");
    EXPECT_EQ(bag->iter, 7u);
    EXPECT_EQ(text_of(bag->dpsl), "stage");
    EXPECT_EQ(bag->dpic, 9u);
    ASSERT_EQ(bag->classes.size(), 2u);
    EXPECT_EQ(bag->classes[0].class_, 3u);
    EXPECT_EQ(bag->classes[0].wrap, 3u);
    EXPECT_EQ(text_of(bag->classes[0].wpky), std::string(40, 'w'));
    EXPECT_EQ(bag->classes[1].class_, 4u);
    EXPECT_EQ(bag->classes[1].wrap, 1u);
    EXPECT_TRUE(bag->classes[1].wpky.empty());
}

// The number is sent through CLAS because class_ hands it back unchanged. Eight bytes 00000001
// 00002710 lose the upper half and give 0x2710 = 10000; two bytes 01 02 give 258; no bytes give 0.
TEST(Keybag, IntegerWidthsFoldIntoThirtyTwoBits) {
    const std::pair<std::string, std::uint32_t> cases[] = {
        {std::string("\x00\x00\x00\x01\x00\x00\x27\x10", 8), 10000},  // 8 bytes: last four kept
        {std::string("\x01\x02", 2), 0x0102},                          // 2 bytes: 16-bit big-endian
        {std::string("\x05", 1), 5},
        {std::string("\xff\xff\xff\xfe", 4), 0xfffffffe},
        {"", 0},
    };
    for (const auto& [raw, expected] : cases) {
        auto bag = parse(header + keybag_entry("UUID", std::string(16, 'c')) + keybag_entry("CLAS", raw));
        ASSERT_TRUE(bag);
        EXPECT_EQ(bag->classes[0].class_, expected) << raw.size() << " bytes";
    }
}

// A repeated tag replaces the earlier value within its own section: ITER 7 then 8 gives 8, CLAS 1
// then 2 gives 2. Once a UUID has opened a class, SALT and ITER no longer reach the header, so
// "other" and 1 are dropped.
TEST(Keybag, LaterTagsReplaceAndHeaderTagsInsideClassesAreIgnored) {
    auto bag = parse(header + keybag_entry("ITER", be32(8)) + keybag_entry("WRAP", be32(99)) +
                     keybag_entry("UUID", std::string(16, 'c')) + keybag_entry("CLAS", be32(1)) +
                     keybag_entry("CLAS", be32(2)) + keybag_entry("SALT", "other") + keybag_entry("ITER", be32(1)));
    ASSERT_TRUE(bag);
    EXPECT_EQ(bag->iter, 8u);
    EXPECT_EQ(text_of(bag->salt), "salty");
    ASSERT_EQ(bag->classes.size(), 1u);
    EXPECT_EQ(bag->classes[0].class_, 2u);
    EXPECT_EQ(bag->classes[0].wrap, 0u);  // the header's WRAP belongs to no class
}

TEST(Keybag, TruncatedEntriesEndTheParse) {
    // A value running past the end drops that entry and everything after it.
    std::string cut = header + one_class + keybag_entry("UUID", std::string(16, 'd'));
    // The last UUID still declares 16 bytes but only 15 remain, so it is dropped and opens no
    // second class.
    cut.resize(cut.size() - 1);
    auto bag = parse(cut);
    ASSERT_TRUE(bag);
    EXPECT_EQ(bag->classes.size(), 1u);

    // A dangling partial header after the last whole entry is ignored.
    bag = parse(header + one_class + "CLA");
    ASSERT_TRUE(bag);
    EXPECT_EQ(bag->classes.size(), 1u);

    // A length near 2^32 must not wrap around.
    bag = parse(header + one_class + "WPKY" + be32(0xffffffff) + "xx");
    ASSERT_TRUE(bag);
    // The oversized entry is dropped before it can replace the class's existing WPKY.
    EXPECT_EQ(text_of(bag->classes[0].wpky), std::string(40, 'w'));
}

TEST(Keybag, IncompleteKeybagsAreRefused) {
    // A round count of 0 is treated like a missing one. In the last case one_class is 24 + 12 + 12
    // + 48 = 96 bytes, so the 99 zeros read as twelve empty entries with an unknown tag and three
    // leftover bytes.
    const std::string cases[] = {
        "",
        "SALT",
        header,                                                                // a single UUID opens no class
        keybag_entry("UUID", "u") + keybag_entry("ITER", be32(7)) + one_class,  // no salt
        keybag_entry("UUID", "u") + keybag_entry("SALT", "s") + one_class,      // no rounds
        keybag_entry("UUID", "u") + keybag_entry("SALT", "s") + keybag_entry("ITER", be32(0)) + one_class,
        std::string(one_class.size() + 3, '\0'),
    };
    for (const auto& data : cases) {
        auto bag = parse(data);
        ASSERT_FALSE(bag) << data.size();
        EXPECT_EQ(bag.error(), "the backup keybag is incomplete");
    }
}

// Keybags from the writer: the reader must unlock what the writing side wrapped.
struct UnlockTest : ::testing::Test {
    // Describes the keybag to be written. unlock() builds a new one from it on each call, so a
    // test changes fields first and then unlocks.
    tk_test::KeybagFields fields;
    UnlockTest() {
        // Each entry is class number, wrap and key. Wrap 3 puts the class under the password;
        // tests use wrap 1 for a class that is not.
        fields.classes = {{1, 3, test_key(1)}, {2, 3, test_key(2)}, {3, 3, test_key(3)}};
    }
    // The keybag is written with "secret pw" in every case; the argument is only what the reader
    // tries. A parse failure is turned into Unreadable so that tests compare one error type.
    std::expected<Unlocked, CryptoError> unlock(std::string_view password) const {
        auto bag = parse(tk_test::write_keybag(fields, "secret pw"));
        if (!bag) return std::unexpected(CryptoError{CryptoError::Unreadable{bag.error()}});
        return unlock_keybag(*bag, password);
    }
};

TEST_F(UnlockTest, RightPasswordUnwrapsEveryPasswordClassInBothDerivations) {
    // 20 rounds run the first derivation stage and 0 skips it. Writer and reader both take the
    // count from the keybag, so they must agree in both cases.
    for (std::uint32_t dpic : {20u, 0u}) {
        fields.dpic = dpic;
        auto unlocked = unlock("secret pw");
        ASSERT_TRUE(unlocked) << message_of(unlocked);
        ASSERT_EQ(unlocked->keys.size(), 3u);
        for (std::uint8_t c = 1; c <= 3; ++c) EXPECT_EQ(text_of(unlocked->keys.at(c)), test_key(c));
    }
    fields.dpic = 20;
    fields.dpsl.clear();  // no first-stage salt: SHA-1 alone
    EXPECT_TRUE(unlock("secret pw"));
}

TEST_F(UnlockTest, StagesAreNotInterchangeable) {
    auto bag = parse(tk_test::write_keybag(fields, "secret pw"));
    ASSERT_TRUE(bag);
    // The count is changed after writing, so the two sides derive different keys. The reader
    // cannot tell this from a mistyped password and reports it as one.
    bag->dpic = 0;  // reader skips the first stage the writer used
    EXPECT_EQ(message_of(unlock_keybag(*bag, "secret pw")), CryptoError{CryptoError::WrongPassword{}}.message());
}

TEST_F(UnlockTest, OutcomesByKeybagShape) {
    const std::string wrong = CryptoError{CryptoError::WrongPassword{}}.message();
    struct Case {
        const char* what;
        // Edits the fields before the keybag is written, so a case can describe an unusual keybag
        // as well as a different password.
        std::function<void(tk_test::KeybagFields&)> change;
        std::string password;
        std::string expected;
    };
    const Case cases[] = {
        {"wrong password", [](auto&) {}, "Secret pw", wrong},
        {"empty password", [](auto&) {}, "", wrong},
        {"no class under the password", [](auto& s) { for (auto& c : s.classes) c.wrap = 1; }, "secret pw",
         "The encrypted backup could not be read: no class keys are protected by the backup password"},
    };
    for (const auto& c : cases) {
        // The fixture is built once per test, not per case, so the fields must be put back or the
        // wrap change would leak into later cases.
        tk_test::KeybagFields saved = fields;
        c.change(fields);
        EXPECT_EQ(message_of(unlock(c.password)), c.expected) << c.what;
        fields = saved;
    }
}

// Both counts come from the file. Without a limit, 0xffffffff would keep the reader hashing for
// over four billion rounds before it could answer.
TEST_F(UnlockTest, RoundsAreBoundedBeforeDeriving) {
    const std::string too_many =
        "The encrypted backup could not be read: the backup keybag asks for too many key derivation rounds";
    auto bag = parse(tk_test::write_keybag(fields, "secret pw"));
    ASSERT_TRUE(bag);
    Keybag sha1_rounds = *bag, sha256_rounds = *bag;
    // The smallest count that must be refused, so an off-by-one in the limit shows up here.
    sha1_rounds.iter = max_iterations + 1;
    sha256_rounds.dpic = 0xffffffff;
    EXPECT_EQ(message_of(unlock_keybag(sha1_rounds, "secret pw")), too_many);
    EXPECT_EQ(message_of(unlock_keybag(sha256_rounds, "secret pw")), too_many);

    // Without a first-stage salt the first-stage count is not used, so not refused.
    fields.dpsl.clear();
    bag = parse(tk_test::write_keybag(fields, "secret pw"));
    ASSERT_TRUE(bag);
    bag->dpic = 0xffffffff;
    EXPECT_TRUE(unlock_keybag(*bag, "secret pw"));
}

TEST_F(UnlockTest, MalformedClassRecordIsUnreadableNotAWrongPassword) {
    for (std::size_t size : {0, 16, 41}) {
        auto bag = parse(tk_test::write_keybag(fields, "secret pw"));
        ASSERT_TRUE(bag);
        // Index 1 holds class 2, which the message names. A 32-byte key wraps to 40 bytes, so 0 is
        // missing, 16 too short and 41 too long. The password is right and the other classes are
        // intact, yet the whole unlock fails.
        bag->classes[1].wpky.resize(size);
        EXPECT_EQ(message_of(unlock_keybag(*bag, "secret pw")),
                  "The encrypted backup could not be read: the wrapped key of protection class 2 is missing or "
                  "malformed")
            << size;
    }
    // Classes not under the password may lack a wrapped key.
    auto bag = parse(tk_test::write_keybag(fields, "secret pw") + keybag_entry("UUID", std::string(16, 'z')) +
                     keybag_entry("CLAS", be32(9)) + keybag_entry("WRAP", be32(1)));
    ASSERT_TRUE(bag);
    EXPECT_TRUE(unlock_keybag(*bag, "secret pw"));
}

TEST_F(UnlockTest, LaterRecordOfTheSameClassWins) {
    // Adds a second record for class 2 with another key. Both unwrap, and the later one must
    // replace the first in the map.
    fields.classes.push_back({2, 3, test_key(9)});
    auto unlocked = unlock("secret pw");
    ASSERT_TRUE(unlocked);
    EXPECT_EQ(text_of(unlocked->keys.at(2)), test_key(9));
}

TEST(FileKey, UnwrapsRecordsUnderTheirClassKey) {
    Unlocked unlocked;
    const std::string class_key = test_key(3);
    unlocked.keys.emplace(3, SecretBytes(class_key.begin(), class_key.end()));
    const std::string file_key = test_key(40);
    // The record is the class number in four bytes, low byte first, then the wrapped key: 4 + 40 =
    // 44 bytes.
    const std::string record = tk_test::file_key_record(3, test_key(3), file_key);
    ASSERT_EQ(record.substr(0, 4), std::string("\x03\x00\x00\x00", 4));
    ASSERT_EQ(record.size(), 44u);
    auto key = unlocked.file_key(crypto::bytes_of(record));
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(text_of(*key), file_key);

    // The checks run in this order: length, class, unwrap. Eleven bytes are too short; twelve
    // pass, so class 5 fails at the lookup before its filler is tried. All four class bytes count:
    // 0x01000003 is reported as 16777219 and not taken for class 3. A key wrapped under another
    // class key fails the unwrap's own integrity check.
    const std::pair<std::string, std::string> failures[] = {
        {record.substr(0, 11), "a file key record is too short"},
        {std::string("\x03\x00\x00\x00", 4) + std::string(8, 'x'), "a file key did not unwrap"},
        {std::string("\x05\x00\x00\x00", 4) + std::string(8, 'x'), "no key for protection class 5"},
        {tk_test::file_key_record(0x01000003, test_key(3), file_key), "no key for protection class 16777219"},
        {tk_test::file_key_record(3, test_key(4), file_key), "a file key did not unwrap"},
    };
    for (const auto& [rec, expected] : failures) {
        auto r = unlocked.file_key(crypto::bytes_of(rec));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), expected);
    }
}

// Inputs kept from fuzzing; the seed keybag was written outside our code, as phones lay it out.
TEST(Keybag, KeptFuzzInputsParseOrFailCleanly) {
    for (const auto& f : tk_test::fuzz_findings("keybag_fuzz")) {
        auto bag = parse(f.bytes);
        // Holds no class keys, so file_key stops at the length or class check. Its result is
        // discarded: returning at all is what is tested here.
        Unlocked none;
        (void)none.file_key(crypto::bytes_of(f.bytes));
        // The other inputs may parse or fail; only the seed has known contents to compare.
        if (f.name == "seed-keybag") {
            ASSERT_TRUE(bag);
            EXPECT_EQ(bag->iter, 2u);
            EXPECT_EQ(bag->dpic, 2u);
            ASSERT_EQ(bag->classes.size(), 3u);
            EXPECT_EQ(bag->classes[2].class_, 3u);
        }
    }
}

TEST(CbcDecrypt, DecryptsInPlaceWithZeroIvAndChecksShapes) {
    const std::string key = test_key(7);
    // The second block is what padding looks like when the text already fills a block: sixteen
    // bytes of value 16.
    std::string data = "sixteen byte blk" + std::string(16, '\x10');
    const std::string plain = data;
    const std::string iv(16, '\0');
    ASSERT_TRUE(crypto::aes256_cbc_encrypt(crypto::bytes_of(key), crypto::bytes_of(iv), crypto::mutable_bytes_of(data)));
    ASSERT_TRUE(cbc_decrypt(crypto::bytes_of(key), crypto::mutable_bytes_of(data)));
    EXPECT_EQ(data, plain);  // padding block kept: callers cut to size

    std::string empty;
    // Zero bytes are zero whole blocks, so an empty file decrypts without error.
    EXPECT_TRUE(cbc_decrypt(crypto::bytes_of(key), crypto::mutable_bytes_of(empty)));
    std::string ragged(17, 'x');
    EXPECT_EQ(cbc_decrypt(crypto::bytes_of(key), crypto::mutable_bytes_of(ragged)).error(),
              "a file is not a whole number of AES blocks");
    // Both the key and the data have a wrong length here; the key is reported, so it is checked
    // first.
    EXPECT_EQ(cbc_decrypt(crypto::bytes_of(key.substr(0, 16)), crypto::mutable_bytes_of(ragged)).error(),
              "a file key has the wrong length");
}

// Other tests compare with message() itself and would follow a change of wording, so the literal
// text is pinned here.
TEST(CryptoError, Messages) {
    EXPECT_EQ(CryptoError{CryptoError::NotEncrypted{}}.message(), "This backup is not encrypted.");
    EXPECT_EQ(CryptoError{CryptoError::WrongPassword{}}.message(),
              "That backup password is not right. It is the password chosen when \"Encrypt local backup\" was "
              "turned on in Finder (not the phone's passcode).");
    EXPECT_EQ(CryptoError{CryptoError::Unreadable{"no BackupKeyBag"}}.message(),
              "The encrypted backup could not be read: no BackupKeyBag");
    IoError io{"/x/Manifest.db", std::make_error_code(std::errc::no_such_file_or_directory)};
    // The system's error text varies by platform, so the expected sentence is built from the
    // IoError.
    EXPECT_EQ(CryptoError{CryptoError::Io{io}}.message(), "File error: " + io.message());
}

TEST(Marker, ReadsDecryptedJson) {
    tk_test::TempDir dir;
    // Both keys are required. The time needs a clock part, the count may be 0 but not negative,
    // and a repeated key makes the marker unreadable, while an unknown key is ignored.
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {R"({"decrypted_at": "2024-03-01T10:00:00.5Z", "files": 12})", 12},
        {R"({"files": 0, "decrypted_at": "2024-03-01T11:00:00.5+01:00", "other": [1]})", 0},
        {R"({"files": 12})", std::nullopt},
        {R"({"decrypted_at": "2024-03-01T10:00:00.5Z"})", std::nullopt},
        {R"({"decrypted_at": "2024-03-01", "files": 12})", std::nullopt},
        {R"({"decrypted_at": "2024-03-01T10:00:00Z", "files": -1})", std::nullopt},
        {R"({"decrypted_at": "2024-03-01T10:00:00Z", "files": 1, "files": 2})", std::nullopt},
        {"not json", std::nullopt},
    };
    // One value serves both readable cases: 11:00:00.5 at +01:00 is 10:00:00.5 UTC, and .5 is
    // 500,000,000 nanoseconds.
    const auto expected_time = time::UtcTime::from_civil(2024, 3, 1, 10, 0, 0, 500'000'000);
    for (const auto& [text, files] : cases) {
        dir.write("decrypted.json", text);
        auto marker = read_marker(dir.path());
        ASSERT_EQ(marker.has_value(), files.has_value()) << text;
        if (!marker) continue;
        EXPECT_EQ(marker->files, *files);
        EXPECT_EQ(marker->decrypted_at, *expected_time);
    }
    EXPECT_FALSE(read_marker(dir / "missing"));
}

TEST(Marker, WritesKeysInOrderAndReadsBack) {
    tk_test::TempDir dir;
    Marker m{*time::UtcTime::from_civil(2024, 3, 1, 10, 0, 0), 5};
    const std::string text = json::dump(marker_value(m), 2);
    // Fixes the key order and the two-space indent, and that a whole second is written without a
    // fraction.
    EXPECT_EQ(text, "{\n  \"decrypted_at\": \"2024-03-01T10:00:00Z\",\n  \"files\": 5\n}");
    dir.write("decrypted.json", text);
    auto back = read_marker(dir.path());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->decrypted_at, m.decrypted_at);
    EXPECT_EQ(back->files, 5u);
}

TEST(Wanted, PicksTheFilesTheReadersNeed) {
    const std::string wa = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared";
    // Domain and path must match together and by exact case. Voicemail files count only directly
    // in their folder, with a name and a known ending; attachments and WhatsApp media match at any
    // depth. Sidecars such as sms.db-wal are not picked.
    const std::tuple<std::string, std::string, bool> cases[] = {
        {"HomeDomain", "Library/SMS/sms.db", true},
        {"HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", true},
        {"HomeDomain", "Library/CallHistoryDB/CallHistory.storedata", true},
        {"HomeDomain", "Library/Voicemail/12.amr", true},
        {"HomeDomain", "Library/Voicemail/12.transcript", true},
        {"HomeDomain", "Library/Voicemail/voicemail.db", true},
        {"HomeDomain", "Library/Voicemail/sub/12.amr", false},
        {"HomeDomain", "Library/Voicemail/", false},
        {"HomeDomain", "Library/Voicemail/Voicemail.db", false},
        {"HomeDomain", "Library/Voicemail/12.amr.tmp", false},
        {"HomeDomain", "library/SMS/sms.db", false},
        {"HomeDomain", "Library/SMS/sms.db-wal", false},
        {"MediaDomain", "Library/SMS/Attachments/ab/12/IMG.HEIC", true},
        {"HomeDomain", "Library/SMS/Attachments/ab/12/IMG.HEIC", false},
        {"MediaDomain", "Library/SMS/Attachment/x", false},
        {wa, "ChatStorage.sqlite", true},
        {wa, "ContactsV2.sqlite", true},
        {wa, "LID.sqlite", true},
        {wa, "CallHistory.sqlite", true},
        {wa, "Message/Media/1/2/x.jpg", true},
        {wa, "Message/Media", false},
        {wa, "ChatStorage.sqlite-wal", false},
        {"AppDomainGroup-group.net.whatsapp.WhatsApp.private", "ChatStorage.sqlite", false},
        {"CameraRollDomain", "Media/DCIM/x.jpg", false},
    };
    for (const auto& [domain, path, expected] : cases) EXPECT_EQ(wanted(domain, path), expected) << domain << " " << path;
}

TEST(DecryptedDirFor, NamesTheSiblingFolder) {
    // A trailing "/" or "/." is dropped first; otherwise the result would land inside the backup
    // and not beside it. "/", "." and ".." offer no name to extend, so "-decrypted" becomes a
    // component of its own. A byte that is not UTF-8 turns into U+FFFD.
    const std::pair<std::string, std::string> cases[] = {
        {"/b/2024-03-01 10.00.00", "/b/2024-03-01 10.00.00-decrypted"},
        {"/b/pull/", "/b/pull-decrypted"},
        {"/b/pull/.", "/b/pull-decrypted"},
        {"pull", "pull-decrypted"},
        {"/", "/-decrypted"},
        {"/b/..", "/b/../-decrypted"},
        {".", "./-decrypted"},
        {"/b/caf\xe9", "/b/caf\xef\xbf\xbd-decrypted"},
    };
    for (const auto& [folder, expected] : cases) EXPECT_EQ(decrypted_dir_for(folder).string(), expected) << folder;
}

}  // namespace
}  // namespace tk_core::encrypted
