/*
 * Reads encrypted phone backups. unlock takes the keybag out of Manifest.plist, parse_keybag
 * splits it into header values and class keys, and unlock_keybag derives a key from the password
 * and unwraps the class keys with it. For each file, file_record extracts the wrapped key,
 * Unlocked::file_key unwraps it with the matching class key, and cbc_decrypt takes the result to
 * decrypt the contents. The rest picks the files worth decrypting, names the destination folder
 * and handles the marker of a decrypted copy.
 */
#include "encrypted/encrypted.hpp"

#include <fmt/format.h>

#include <array>

#include "common/display.hpp"
#include "common/files.hpp"

namespace tk_core::encrypted {

namespace {

// The length of an AES-256 key, used both for the keys derived here and to check file keys in
// cbc_decrypt.
constexpr std::size_t derived_key_size = 32;
// Four bytes of tag, then four bytes of big-endian length.
constexpr std::size_t entry_header = 8;
// A bit to test, not a value to compare: a wrap of 3 also counts, since 3 & 2 is 2.
constexpr std::uint32_t wrapped_by_password = 2;

CryptoError unreadable(std::string text) { return CryptoError{CryptoError::Unreadable{std::move(text)}}; }

// Both members are views into the keybag data, so an entry must not outlive it; bytes_value makes
// the copies that are kept.
struct Entry {
    std::string_view tag;
    ByteView value;
};

// Needs at least four bytes; 00 00 00 28 gives 40.
std::uint32_t read_be32(ByteView b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// Entries in order; an entry whose value runs past the end ends the list.
std::vector<Entry> keybag_entries(ByteView data) {
    std::vector<Entry> entries;
    std::size_t at = 0;
    // The subtraction cannot wrap, because at only advances past values that were found to fit.
    // With 20 bytes and a first length of 4, at becomes 12 and exactly one more header fits, with
    // no room for a value.
    while (data.size() - at >= entry_header) {
        auto header = data.subspan(at, entry_header);
        std::size_t length = read_be32(header.subspan(4));
        std::size_t left = data.size() - at - entry_header;
        if (length > left) break;
        entries.push_back({std::string_view(reinterpret_cast<const char*>(header.data()), 4),
                           data.subspan(at + entry_header, length)});
        at += entry_header + length;
    }
    return entries;
}

// Big-endian, folded into 32 bits: longer values keep their last four bytes.
std::uint32_t integer_value(ByteView value) {
    std::uint32_t v = 0;
    // 00 00 27 10 gives 10000; the five bytes 01 00 00 00 05 give 5, as the first is shifted out.
    // An empty value gives 0.
    for (std::uint8_t b : value) v = (v << 8) | b;
    return v;
}

crypto::Bytes bytes_value(ByteView value) { return {value.begin(), value.end()}; }

// Unknown tags are ignored, and a tag given twice keeps its last value.
void read_header_entry(Keybag& bag, const Entry& e) {
    if (e.tag == "SALT") bag.salt = bytes_value(e.value);
    else if (e.tag == "ITER") bag.iter = integer_value(e.value);
    else if (e.tag == "DPSL") bag.dpsl = bytes_value(e.value);
    else if (e.tag == "DPIC") bag.dpic = integer_value(e.value);
}

void read_class_entry(ClassKey& key, const Entry& e) {
    if (e.tag == "CLAS") key.class_ = integer_value(e.value);
    else if (e.tag == "WRAP") key.wrap = integer_value(e.value);
    else if (e.tag == "WPKY") key.wpky = bytes_value(e.value);
}

// Both the count and the salt are needed; with only one of them the password goes straight into
// the SHA-1 stage.
bool two_stage(const Keybag& bag) { return bag.dpic != 0 && !bag.dpsl.empty(); }

// What must hold before any rounds are run: the counts are within bounds and
// every password-wrapped class key can be unwrapped at all.
std::expected<void, CryptoError> check_before_deriving(const Keybag& bag) {
    // The first-stage count is only checked when that stage will run.
    if (bag.iter > max_iterations || (two_stage(bag) && bag.dpic > max_iterations))
        return std::unexpected(unreadable("the backup keybag asks for too many key derivation rounds"));
    bool any = false;
    for (const auto& c : bag.classes) {
        if ((c.wrap & wrapped_by_password) == 0) continue;
        any = true;
        // A wrapped key is 8 bytes of integrity value plus at least two 8-byte blocks, hence 24; a
        // 32-byte key takes 40. Ruling out bad lengths here lets unlock_keybag read a failed
        // unwrap as a wrong password rather than a damaged keybag.
        if (c.wpky.size() < 24 || c.wpky.size() % 8 != 0)
            return std::unexpected(unreadable(fmt::format("the wrapped key of protection class {} is missing or malformed", c.class_)));
    }
    // Without this, the loop in unlock_keybag would unwrap nothing and report success for whatever
    // password was given.
    if (!any) return std::unexpected(unreadable("no class keys are protected by the backup password"));
    return {};
}

std::optional<SecretBytes> derive_key(const Keybag& bag, std::string_view password) {
    ByteView secret = crypto::bytes_of(password);
    // Declared outside the branch because secret becomes a view of it and is still read by the
    // last derivation.
    std::optional<SecretBytes> first;
    if (two_stage(bag)) {
        first = crypto::pbkdf2_hmac_sha256(secret, bag.dpsl, bag.dpic, derived_key_size);
        if (!first) return std::nullopt;
        secret = *first;
    }
    // With two stages the password here is the 32-byte SHA-256 result, otherwise the text the user
    // typed.
    return crypto::pbkdf2_hmac_sha1(secret, bag.salt, bag.iter, derived_key_size);
}

std::expected<plist::Value, CryptoError> read_manifest_plist(const std::filesystem::path& folder) {
    auto bytes = files::read_file(folder / "Manifest.plist");
    // The system's own words without the folder's path, which the user has just chosen.
    if (!bytes) return std::unexpected(unreadable("Manifest.plist: " + bytes.error().code.message()));
    auto value = plist::read(*bytes);
    if (!value) return std::unexpected(unreadable("Manifest.plist: " + value.error().message()));
    return std::move(*value);
}

bool says_encrypted(const plist::Dict& manifest) {
    const plist::Value* flag = manifest.find("IsEncrypted");
    return flag != nullptr && flag->as_bool() == true;
}

// A keyed-archive reference stands for the object at its index; anything else for itself.
const plist::Value* resolve(const plist::Array& objects, const plist::Value& value) {
    auto uid = value.as_uid();
    if (!uid) return &value;
    // An index past the end gives null, so callers must check. One reference is followed, and the
    // pointer is good only as long as the archive it points into.
    if (uid->value >= objects.size()) return nullptr;
    return &objects[uid->value];
}

}  // namespace

std::string CryptoError::message() const {
    struct Visitor {
        std::string operator()(const NotEncrypted&) const { return "This backup is not encrypted."; }
        std::string operator()(const WrongPassword&) const {
            return "That backup password is not right. It is the password chosen when \"Encrypt local backup\" "
                   "was turned on in Finder (not the phone's passcode).";
        }
        std::string operator()(const Unreadable& u) const { return "The encrypted backup could not be read: " + u.text; }
        std::string operator()(const Io& io) const { return "File error: " + io.error.message(); }
    };
    // A new error kind does not compile until Visitor can take it.
    return std::visit(Visitor{}, value);
}

// The first UUID names the keybag itself and each later one opens a class. So UUID, SALT, ITER,
// UUID, CLAS, WPKY, UUID, CLAS gives a header with salt and rounds, then two classes.
std::expected<Keybag, std::string> parse_keybag(ByteView data) {
    Keybag bag;
    bool seen_own_uuid = false;
    std::optional<ClassKey> open;
    for (const Entry& e : keybag_entries(data)) {
        if (e.tag == "UUID") {
            if (!seen_own_uuid) {
                seen_own_uuid = true;
                continue;
            }
            if (open) bag.classes.push_back(std::move(*open));
            // Replaces the moved-from entry with a fresh one, so no value carries over from the
            // class before.
            open.emplace();
        } else if (open) {
            read_class_entry(*open, e);
        } else {
            read_header_entry(bag, e);
        }
    }
    // The last class has no UUID after it to close it.
    if (open) bag.classes.push_back(std::move(*open));
    // The first-stage values are not required, since a keybag may do without that stage.
    if (bag.salt.empty() || bag.iter == 0 || bag.classes.empty()) return std::unexpected("the backup keybag is incomplete");
    return bag;
}

std::expected<Unlocked, CryptoError> unlock_keybag(const Keybag& keybag, std::string_view password) {
    // Must come before derive_key, which would otherwise run however many rounds the backup asks
    // for.
    if (auto ok = check_before_deriving(keybag); !ok) return std::unexpected(ok.error());
    auto kek = derive_key(keybag, password);
    if (!kek) return std::unexpected(unreadable("the backup key could not be derived"));
    Unlocked unlocked;
    for (const auto& c : keybag.classes) {
        // Classes wrapped some other way are left out; a file that needs one gets "no key for
        // protection class" from file_key.
        if ((c.wrap & wrapped_by_password) == 0) continue;
        auto key = unwrap_key(*kek, c.wpky);
        if (!key) return std::unexpected(CryptoError{CryptoError::WrongPassword{}});
        unlocked.keys.insert_or_assign(c.class_, std::move(*key));
    }
    return unlocked;
}

std::optional<SecretBytes> unwrap_key(ByteView kek, ByteView wrapped) { return crypto::aes256_key_unwrap(kek, wrapped); }

std::expected<SecretBytes, std::string> Unlocked::file_key(ByteView record) const {
    // Four bytes of class and at least eight of wrapped key; unwrap_key judges the rest.
    if (record.size() < 12) return std::unexpected("a file key record is too short");
    // Little-endian, unlike the keybag's numbers: 03 00 00 00 is class 3.
    std::uint32_t protection_class = std::uint32_t{record[0]} | (std::uint32_t{record[1]} << 8) |
                                     (std::uint32_t{record[2]} << 16) | (std::uint32_t{record[3]} << 24);
    auto key = keys.find(protection_class);
    if (key == keys.end()) return std::unexpected(fmt::format("no key for protection class {}", protection_class));
    auto file_key = unwrap_key(key->second, record.subspan(4));
    if (!file_key) return std::unexpected("a file key did not unwrap");
    return std::move(*file_key);
}

std::expected<void, std::string> cbc_decrypt(ByteView key, std::span<std::uint8_t> data) {
    if (key.size() != derived_key_size) return std::unexpected("a file key has the wrong length");
    // CBC works on whole 16-byte blocks: 112 bytes pass, 100 do not. The data keeps its length,
    // padding included.
    if (data.size() % 16 != 0) return std::unexpected("a file is not a whole number of AES blocks");
    static constexpr std::array<std::uint8_t, 16> zero_iv{};
    if (!crypto::aes256_cbc_decrypt(key, zero_iv, data)) return std::unexpected("a file could not be decrypted");
    return {};
}

std::optional<Marker> read_marker(const std::filesystem::path& folder) {
    auto text = files::read_file(folder / "decrypted.json");
    if (!text) return std::nullopt;
    auto value = json::parse(*text);
    if (!value) return std::nullopt;
    Marker marker;
    const json::Field fields[] = {
        json::required_field("decrypted_at", marker.decrypted_at, json::read_time),
        json::required_field("files", marker.files, json::read_u64),
    };
    // A marker lacking either field counts as no marker at all.
    if (!json::read_record(*value, "struct Marker", fields)) return std::nullopt;
    return marker;
}

json::Value marker_value(const Marker& marker) {
    json::Value v = json::Value::object();
    v["decrypted_at"] = json::time_value(marker.decrypted_at);
    v["files"] = marker.files;
    return v;
}

// Matches are exact and case-sensitive, and a domain not named here gives false.
bool wanted(std::string_view domain, std::string_view path) {
    if (domain == "HomeDomain") {
        if (path == "Library/SMS/sms.db" || path == "Library/AddressBook/AddressBook.sqlitedb" ||
            path == "Library/CallHistoryDB/CallHistory.storedata")
            return true;
        constexpr std::string_view voicemail = "Library/Voicemail/";
        if (!path.starts_with(voicemail)) return false;
        std::string_view name = path.substr(voicemail.size());
        // Only files directly in the voicemail folder count: "Library/Voicemail/12.amr" goes on to
        // the name check, "Library/Voicemail/a/12.amr" does not.
        if (name.empty() || name.find('/') != std::string_view::npos) return false;
        return name == "voicemail.db" || name.ends_with(".amr") || name.ends_with(".transcript");
    }
    // Here a prefix is enough, so attachments match at any depth.
    if (domain == "MediaDomain") return path.starts_with("Library/SMS/Attachments/");
    if (domain == "AppDomainGroup-group.net.whatsapp.WhatsApp.shared") {
        return path == "ChatStorage.sqlite" || path == "ContactsV2.sqlite" || path == "LID.sqlite" ||
               path == "CallHistory.sqlite" || path.starts_with("Message/Media/");
    }
    return false;
}

bool is_encrypted(const std::filesystem::path& folder) {
    auto manifest = read_manifest_plist(folder);
    // The dictionary is a pointer into manifest, which therefore has to stay alive while top is
    // used.
    const plist::Dict* top = manifest ? manifest->as_dict() : nullptr;
    return top != nullptr && says_encrypted(*top);
}

std::expected<Unlocked, CryptoError> unlock(const std::filesystem::path& folder, std::string_view password) {
    auto manifest = read_manifest_plist(folder);
    if (!manifest) return std::unexpected(manifest.error());
    const plist::Dict* top = manifest->as_dict();
    if (top == nullptr) return std::unexpected(unreadable("Manifest.plist is not a dictionary"));
    // Checked before the keybag is looked up, so that a plain backup is reported as not encrypted
    // and not as one with a missing keybag.
    if (!says_encrypted(*top)) return std::unexpected(CryptoError{CryptoError::NotEncrypted{}});
    const plist::Value* keybag_value = top->find("BackupKeyBag");
    const plist::Data* keybag_data = keybag_value != nullptr ? keybag_value->as_data() : nullptr;
    if (keybag_data == nullptr) return std::unexpected(unreadable("no BackupKeyBag"));
    auto keybag = parse_keybag(crypto::bytes_of(keybag_data->bytes));
    if (!keybag) return std::unexpected(unreadable(keybag.error()));
    return unlock_keybag(*keybag, password);
}

// Follows "root" in "$top" to its object in "$objects", then that object's "EncryptionKey" to the
// key bytes. A break in this path gives nothing.
std::optional<FileRecord> file_record(std::string_view blob) {
    auto archive = plist::read(blob);
    if (!archive) return std::nullopt;
    const plist::Dict* top = archive->as_dict();
    if (top == nullptr) return std::nullopt;
    const plist::Value* objects_value = top->find("$objects");
    const plist::Value* top_value = top->find("$top");
    const plist::Array* objects = objects_value != nullptr ? objects_value->as_array() : nullptr;
    const plist::Dict* top_refs = top_value != nullptr ? top_value->as_dict() : nullptr;
    if (objects == nullptr || top_refs == nullptr) return std::nullopt;
    const plist::Value* root_ref = top_refs->find("root");
    if (root_ref == nullptr) return std::nullopt;
    const plist::Value* root_value = resolve(*objects, *root_ref);
    const plist::Dict* root = root_value != nullptr ? root_value->as_dict() : nullptr;
    if (root == nullptr) return std::nullopt;

    FileRecord record;
    // A missing or unusable size becomes 0, whereas a missing key rejects the record.
    if (const plist::Value* size = root->find("Size")) record.size = size->as_uint64().value_or(0);
    const plist::Value* key_ref = root->find("EncryptionKey");
    if (key_ref == nullptr) return std::nullopt;
    const plist::Value* key = resolve(*objects, *key_ref);
    if (key == nullptr) return std::nullopt;
    // The key may be plain data or a dictionary that holds the data under "NS.data"; both end in
    // the same check below.
    if (const plist::Dict* archived = key->as_dict()) {
        const plist::Value* data_value = archived->find("NS.data");
        key = data_value;
        if (key == nullptr) return std::nullopt;
    }
    const plist::Data* data = key->as_data();
    if (data == nullptr) return std::nullopt;
    // Copied because the archive is gone once this returns.
    record.key.assign(data->bytes.begin(), data->bytes.end());
    return record;
}

std::filesystem::path decrypted_dir_for(const std::filesystem::path& folder) {
    // "a/b/" and "a/b/." name the folder b.
    std::filesystem::path p = folder;
    while (p.has_relative_path() && (p.filename().empty() || p.filename() == ".")) p = p.parent_path();
    const std::filesystem::path name = p.filename();
    // For "/" or "a/.." there is no name to extend, so the result goes inside: "a/../-decrypted".
    // "a/b/" was trimmed to "a/b" above and gives "a/b-decrypted".
    if (name.empty() || name == "." || name == "..") return folder / "-decrypted";
    return p.parent_path() / (display::lossy_utf8(name.native()) + "-decrypted");
}

}  // namespace tk_core::encrypted
