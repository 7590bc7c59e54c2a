#pragma once
// The writing side of an encrypted phone backup, for tests: a keybag whose
// class keys are wrapped under the password-derived key, and file keys wrapped
// under class keys. Bytes are held in std::string.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tk_test {

// 4-byte big-endian unsigned number.
std::string be32(std::uint32_t value);
// One keybag entry: four-letter tag, big-endian length, value.
std::string keybag_entry(std::string_view tag, std::string_view value);

// One class key the keybag holds.
struct ClassKey {
    std::uint32_t protection_class = 0;
    std::uint32_t wrap = 3;  // bit 2: wrapped under the password-derived key
    std::string key;         // the plain class key (32 bytes)
};

struct KeybagFields {
    std::string salt = std::string(20, '\x5a');
    std::uint32_t iter = 10;  // small counts keep tests fast
    std::string dpsl = std::string(20, '\xa5');
    std::uint32_t dpic = 20;  // 0 or an empty dpsl: one-stage derivation
    std::vector<ClassKey> classes;
};

// The key the password derives: PBKDF2-HMAC-SHA256 over dpsl first when dpic
// and dpsl are set, then PBKDF2-HMAC-SHA1 over salt.
std::string password_key(const KeybagFields& fields, std::string_view password);

// A keybag laid out as phones write it: header entries (VERS, TYPE, UUID, HMCK,
// WRAP, SALT, ITER, DPWT, DPIC, DPSL), then per class UUID, CLAS, WRAP, KTYP,
// WPKY. Class keys without bit 2 in wrap get an opaque 40-byte WPKY.
std::string write_keybag(const KeybagFields& fields, std::string_view password);

// RFC 3394 wrap of a key under a 256-bit key.
std::string wrap_key(std::string_view kek, std::string_view key);

// A file-key record: protection class (32-bit little-endian), then the file key
// wrapped under the class key.
std::string file_key_record(std::uint32_t protection_class, std::string_view class_key, std::string_view file_key);

// A 32-byte key made from a seed, distinct per seed.
std::string test_key(std::uint8_t seed);

// The encrypted bytes of a file as the backup stores it: PKCS#7 padding, then
// AES-256-CBC under the file key with a zero IV.
std::string encrypt_file(std::string_view file_key, std::string_view plain);

// The `file` column of a file-list row: a keyed archive (binary property list)
// whose root object carries Size (when given) and EncryptionKey, the key either
// archived as an object with NS.data or, with plain_key, a bare data value.
std::string file_blob(std::optional<std::uint64_t> size, std::string_view key_record, bool plain_key = false);

// The hashed name of a backup file: SHA-1 of "domain-relative path".
std::string file_id(std::string_view domain, std::string_view relative_path);

struct BackupFile {
    std::string domain = "HomeDomain";
    std::string relative_path;
    std::string content;
    std::uint64_t generated_size = 0;  // when not 0: content of this many bytes, made at write time
    std::uint32_t protection_class = 3;
    std::string id;              // empty: file_id of domain and path
    bool stored = true;          // false: listed but not in the folder
    bool in_snapshot = false;    // stored under Snapshot/ instead of the hashed folder
    bool record_size = true;     // false: the record has no Size
    std::optional<std::uint64_t> recorded_size;  // a Size other than the content's
    std::optional<std::string> stored_bytes;     // stored as they are instead of the encrypted content
    std::optional<std::string> snapshot_content; // also stored under Snapshot/, modified later
    int flags = 1;               // 1 = a file, 2 = a folder
    bool plain_key = false;      // EncryptionKey as bare data
};

struct EncryptedBackup {
    std::string password = "backup pw";
    KeybagFields keybag;            // classes default to 1..4 under the password
    std::uint32_t manifest_class = 4;
    std::vector<BackupFile> files;
    bool info_plist = true;       // an Info.plist naming the phone
    bool wal_manifest = false;    // Manifest.db in WAL mode, as a phone may leave it
};

// The key that encrypts Manifest.db in written backups.
std::string manifest_db_key();

// Writes a whole encrypted backup into `folder`: Manifest.plist (IsEncrypted,
// BackupKeyBag, ManifestKey), Manifest.db encrypted under the manifest key with
// a Files table, every stored file encrypted under its own key, and Info.plist.
void write_encrypted_backup(const std::filesystem::path& folder, const EncryptedBackup& backup);

}  // namespace tk_test
