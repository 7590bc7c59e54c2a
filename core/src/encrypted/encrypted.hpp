#pragma once
// Encrypted phone backups, reading side: the keybag in Manifest.plist, the
// password that unlocks its class keys, the per-file keys wrapped under them and
// the AES-256-CBC file contents. The password is only ever an argument: it is
// never stored, logged or written anywhere.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/crypto.hpp"
#include "common/io_error.hpp"
#include "common/json.hpp"
#include "common/plist.hpp"
#include "common/time.hpp"

namespace tk_core::encrypted {

using crypto::ByteView;
using crypto::SecretBytes;

struct CryptoError {
    struct NotEncrypted {};
    struct WrongPassword {};
    struct Unreadable {
        std::string text;
    };
    struct Io {
        IoError error;
    };
    std::variant<NotEncrypted, WrongPassword, Unreadable, Io> value;

    std::string message() const;
};

// One class entry of the keybag.
struct ClassKey {
    std::uint32_t class_ = 0;  // "CLAS", the protection class
    std::uint32_t wrap = 0;    // "WRAP"; bit 2 set: wrapped with the password-derived key
    crypto::Bytes wpky;        // "WPKY", the wrapped class key
};

struct Keybag {
    crypto::Bytes salt;      // "SALT"
    std::uint32_t iter = 0;  // "ITER", PBKDF2-HMAC-SHA1 rounds
    crypto::Bytes dpsl;      // "DPSL", salt of the first (SHA-256) stage
    std::uint32_t dpic = 0;  // "DPIC", rounds of the first stage
    std::vector<ClassKey> classes;
};

// The unwrapped class keys of an unlocked backup, by protection class.
struct Unlocked {
    std::unordered_map<std::uint32_t, SecretBytes> keys;

    // A file-key record: protection class (32-bit little-endian), then the wrapped key.
    [[nodiscard]] std::expected<SecretBytes, std::string> file_key(ByteView record) const;
};

// A file's entry in the backup's file list: plain size and wrapped file key.
struct FileRecord {
    std::uint64_t size = 0;
    crypto::Bytes key;
};

// Whether Manifest.plist in the folder says IsEncrypted true; any problem means no.
bool is_encrypted(const std::filesystem::path& folder);

// Reads the keybag of the backup's Manifest.plist and unlocks it with the password.
[[nodiscard]] std::expected<Unlocked, CryptoError> unlock(const std::filesystem::path& folder, std::string_view password);

// The record of the file list's `file` column, a keyed archive; nothing when it does not read.
std::optional<FileRecord> file_record(std::string_view blob);

// Parses the keybag's entries; never reads past the data.
[[nodiscard]] std::expected<Keybag, std::string> parse_keybag(ByteView data);

// Derives the key from the password and unwraps the password-protected class
// keys; a failed unwrap means a wrong password.
[[nodiscard]] std::expected<Unlocked, CryptoError> unlock_keybag(const Keybag& keybag, std::string_view password);

// RFC 3394 unwrap with a 256-bit key; nothing on a malformed input or a failed integrity check.
std::optional<SecretBytes> unwrap_key(ByteView kek, ByteView wrapped);

// AES-256-CBC in place with a zero IV; no padding is removed.
[[nodiscard]] std::expected<void, std::string> cbc_decrypt(ByteView key, std::span<std::uint8_t> data);

// The record "decrypted.json" of a decrypted copy.
struct Marker {
    time::UtcTime decrypted_at;
    std::uint64_t files = 0;
};

// Reads "decrypted.json" in the folder; nothing when it is missing or does not parse.
std::optional<Marker> read_marker(const std::filesystem::path& folder);
// {"decrypted_at", "files"} in that order.
json::Value marker_value(const Marker& marker);

// Whether a file of the backup's list is one the readers need (messages,
// attachments, contacts, calls, voicemail, WhatsApp).
bool wanted(std::string_view domain, std::string_view relative_path);

// Voicemail-related file-list entries: key -> (count, bytes), keys sorted.
using Census = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>;

// What a decryption wrote and found.
struct Decrypted {
    std::vector<std::string> notes;  // the voicemail probe's notes
    std::uint64_t files = 0;         // files written
    std::uint64_t bytes = 0;         // bytes written
    std::uint64_t skipped = 0;       // wanted files listed but not in the backup folder
    Census census;
};

// Called with a step text, a done count and a total.
using Progress = std::function<void(std::string_view step, std::uint64_t done, std::uint64_t total)>;

// Unlocks the backup and writes its wanted files decrypted into `destination`
// in the hashed layout of a plain backup, with "device.json" and
// "decrypted.json". The password buffer is wiped as soon as the keys are
// derived, whatever the outcome. Folders are created 0700 and files 0600.
[[nodiscard]] std::expected<Decrypted, CryptoError> decrypt_backup_with(const std::filesystem::path& backup, std::string&& password,
                                                          const std::filesystem::path& destination,
                                                          const Progress& progress);

// The sibling folder named like the folder with "-decrypted" added; a path
// without a last name (a root, or one ending in "..") gets "-decrypted" inside it.
std::filesystem::path decrypted_dir_for(const std::filesystem::path& folder);

// Removes a private database copy with the "-wal", "-shm" and "-journal" files
// SQLite may have made beside it (a WAL-mode file opened read-only leaves them).
void remove_database_copy(const std::filesystem::path& file);

// Key derivation rounds above this are refused before anything is derived: the
// counts come from the backup, and phones use about a tenth of it.
inline constexpr std::uint32_t max_iterations = 100'000'000;

}  // namespace tk_core::encrypted
