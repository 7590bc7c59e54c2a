/*
 * Writes a small encrypted iPhone backup to disk, with class and file keys made from small seeds
 * so that a test can work them out again. The keys form a chain: the password yields a key that
 * wraps the class keys in the keybag, a class key wraps file keys, and a file key encrypts one
 * file's content. write_encrypted_backup follows that chain for each file while gathering the rows
 * of the Files table, then encrypts the finished database with a key of its own and puts the
 * keybag and that key's record in Manifest.plist. A failing step throws.
 */
#include "encrypted_backup.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "common/crypto.hpp"
#include "common/hashing.hpp"
#include "common/plist.hpp"
#include "fixture_db.hpp"

namespace tk_test {

namespace crypto = tk_core::crypto;
namespace plist = tk_core::plist;
namespace fs = std::filesystem;

namespace {

std::string text_of(const auto& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Low byte first, unlike be32: class 3 becomes 03 00 00 00 at the head of a key record, while
// keybag numbers use the other order.
std::string le32(std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
}

std::string uuid(std::uint8_t n) { return std::string(15, '\x11') + static_cast<char>(n); }

void write_bytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string binary_plist(const plist::Value& v) {
    auto bytes = plist::write_binary(v);
    if (!bytes) throw std::runtime_error("plist: " + bytes.error().message());
    return *bytes;
}

std::string sql_text(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// Class keys are seeded by their class, file keys by their place in the list.
std::string class_key(std::uint32_t protection_class) { return test_key(static_cast<std::uint8_t>(protection_class)); }

plist::Dict class_ref(std::string name) {
    plist::Dict d;
    d.set("$classname", name);
    d.set("$classes", plist::Array{plist::Value(name), plist::Value("NSObject")});
    return d;
}

}  // namespace

std::string be32(std::uint32_t v) {
    std::string out;
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
}

// A four-byte length stands between tag and value, so VERS with be32(3) takes twelve bytes. A tag
// of another size would shift everything a reader takes after it.
std::string keybag_entry(std::string_view tag, std::string_view value) {
    if (tag.size() != 4) throw std::invalid_argument("keybag tags have four letters");
    return std::string(tag) + be32(static_cast<std::uint32_t>(value.size())) + std::string(value);
}

std::string test_key(std::uint8_t seed) {
    std::string key(32, '\0');
    // The cast keeps the low eight bits. Seed 1 gives 32, 39, 46 and so on, and because 31 is odd
    // no two seeds share a first byte.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(seed * 31 + i * 7 + 1);
    return key;
}

std::string password_key(const KeybagFields& fields, std::string_view password) {
    std::string secret(password);
    // With both DPIC and DPSL set, the password goes through SHA-256 first and the 32 bytes that
    // result serve as the password of the SHA-1 stage; with either missing, the password enters
    // that stage directly.
    if (fields.dpic != 0 && !fields.dpsl.empty()) {
        auto stage = crypto::pbkdf2_hmac_sha256(crypto::bytes_of(secret), crypto::bytes_of(fields.dpsl), fields.dpic, 32);
        if (!stage) throw std::runtime_error("pbkdf2-sha256 failed");
        secret = text_of(*stage);
    }
    auto key = crypto::pbkdf2_hmac_sha1(crypto::bytes_of(secret), crypto::bytes_of(fields.salt), fields.iter, 32);
    if (!key) throw std::runtime_error("pbkdf2-sha1 failed");
    return text_of(*key);
}

// Key wrap adds eight bytes, so a 32-byte key becomes 40, and a later unwrap with the wrong key is
// detected.
std::string wrap_key(std::string_view kek, std::string_view key) {
    auto wrapped = crypto::aes256_key_wrap(crypto::bytes_of(kek), crypto::bytes_of(key));
    if (!wrapped) throw std::invalid_argument("key cannot be wrapped");
    return text_of(*wrapped);
}

std::string write_keybag(const KeybagFields& fields, std::string_view password) {
    const std::string kek = password_key(fields, password);
    std::string out = keybag_entry("VERS", be32(3)) + keybag_entry("TYPE", be32(1)) + keybag_entry("UUID", uuid(0)) +
                      keybag_entry("HMCK", std::string(40, '\x33')) + keybag_entry("WRAP", be32(0)) +
                      keybag_entry("SALT", fields.salt) + keybag_entry("ITER", be32(fields.iter)) +
                      keybag_entry("DPWT", be32(1)) + keybag_entry("DPIC", be32(fields.dpic)) +
                      keybag_entry("DPSL", fields.dpsl);
    std::uint8_t n = 1;
    for (const auto& c : fields.classes) {
        // The bit of value 2 means wrapped under the password key: a wrap of 3 has it, while 1
        // does not and gets filler of the same 40 bytes a real wrapped key takes.
        std::string wpky = (c.wrap & 2) != 0 ? wrap_key(kek, c.key) : std::string(40, '\x77');
        out += keybag_entry("UUID", uuid(n++)) + keybag_entry("CLAS", be32(c.protection_class)) +
               keybag_entry("WRAP", be32(c.wrap)) + keybag_entry("KTYP", be32(0)) + keybag_entry("WPKY", wpky);
    }
    return out;
}

std::string file_key_record(std::uint32_t protection_class, std::string_view class_key, std::string_view file_key) {
    return le32(protection_class) + wrap_key(class_key, file_key);
}

std::string encrypt_file(std::string_view file_key, std::string_view plain) {
    std::string data(plain);
    // CBC needs whole blocks of 16, and the pad's value tells how much to strip: 20 bytes gain 12
    // bytes of value 12, while 16 bytes or none gain a full block.
    const std::size_t pad = 16 - data.size() % 16;
    data.append(pad, static_cast<char>(pad));
    const std::string iv(16, '\0');
    if (!crypto::aes256_cbc_encrypt(crypto::bytes_of(file_key), crypto::bytes_of(iv), crypto::mutable_bytes_of(data)))
        throw std::invalid_argument("file cannot be encrypted");
    return data;
}

std::string file_blob(std::optional<std::uint64_t> size, std::string_view key_record, bool plain_key) {
    // $objects: 0 "$null", 1 the MBFile root, 2 the archived key, 3 and 4 the class descriptions.
    plist::Dict root;
    root.set("$class", plist::Uid{3});
    root.set("ProtectionClass", static_cast<std::int64_t>(3));
    if (size) root.set("Size", *size);
    // Either way the archived key stays in $objects, because the Uid values are positions in that
    // array and dropping entry 2 would move the class descriptions.
    if (plain_key) root.set("EncryptionKey", plist::Data{std::string(key_record)});
    else root.set("EncryptionKey", plist::Uid{2});
    plist::Dict archived_key;
    archived_key.set("NS.data", plist::Data{std::string(key_record)});
    archived_key.set("$class", plist::Uid{4});
    plist::Dict top;
    top.set("root", plist::Uid{1});
    plist::Dict archive;
    archive.set("$version", static_cast<std::int64_t>(100000));
    archive.set("$archiver", "NSKeyedArchiver");
    archive.set("$top", std::move(top));
    archive.set("$objects", plist::Array{plist::Value("$null"), plist::Value(std::move(root)),
                                         plist::Value(std::move(archived_key)), plist::Value(class_ref("MBFile")),
                                         plist::Value(class_ref("NSMutableData"))});
    return binary_plist(plist::Value(std::move(archive)));
}

// The first two of the 40 hex digits also name the subfolder the file is stored in.
std::string file_id(std::string_view domain, std::string_view relative_path) {
    return tk_core::hashing::sha1_hex(std::string(domain) + "-" + std::string(relative_path));
}

// Seed 99 keeps clear of the default classes, seeded 1 to 4, and of the files, seeded from 100 up.
std::string manifest_db_key() { return test_key(99); }

void write_encrypted_backup(const fs::path& folder, const EncryptedBackup& backup) {
    KeybagFields keybag = backup.keybag;
    if (keybag.classes.empty())
        for (std::uint32_t c = 1; c <= 4; ++c) keybag.classes.push_back({c, 3, class_key(c)});

    std::string rows;
    std::uint8_t seed = 100;
    for (const auto& f : backup.files) {
        const std::string id = f.id.empty() ? file_id(f.domain, f.relative_path) : f.id;
        // A seed is used up for every entry, stored or not, so a file's key depends only on its
        // place in the list.
        const std::string key = test_key(seed++);
        // Wrapped under class_key whatever the keybag holds, so a caller's own class list must
        // carry that same key for a file that is meant to open.
        const std::string record = file_key_record(f.protection_class, class_key(f.protection_class), key);
        // Large generated contents live only while their file is written.
        std::string generated;
        if (f.generated_size != 0) {
            generated.resize(f.generated_size);
            // The seed has already moved on here, so the first file's bytes start 101, 232 and the
            // next file's start one higher.
            for (std::size_t i = 0; i < generated.size(); ++i) generated[i] = static_cast<char>((i * 131 + seed) & 0xff);
        }
        const std::string& content = f.generated_size != 0 ? generated : f.content;
        const std::uint64_t size = f.recorded_size.value_or(content.size());
        const std::string blob = file_blob(f.record_size ? std::optional<std::uint64_t>(size) : std::nullopt, record,
                                           f.plain_key);
        if (f.stored) {
            const fs::path sub = f.in_snapshot ? folder / "Snapshot" : folder;
            // Given stored_bytes go to disk as they are, without encryption; an id of ab12 would
            // land in ab/ab12.
            write_bytes(sub / id.substr(0, 2) / id, f.stored_bytes ? *f.stored_bytes : encrypt_file(key, content));
        }
        if (f.snapshot_content) {
            const fs::path copy = folder / "Snapshot" / id.substr(0, 2) / id;
            write_bytes(copy, encrypt_file(key, *f.snapshot_content));
            // Ten seconds are added so that the snapshot copy is clearly newer than a main copy
            // written just before, even where file times are coarse.
            fs::last_write_time(copy, fs::last_write_time(copy) + std::chrono::seconds(10));
        }
        rows += "INSERT INTO Files VALUES (" + sql_text(id) + ", " + sql_text(f.domain) + ", " +
                sql_text(f.relative_path) + ", " + std::to_string(f.flags) + ", X'" + tk_core::hashing::hex(blob) +
                "');\n";
    }

    // The manifest database is built in plain form, then replaced by its encryption.
    const fs::path db = folder / "Manifest.db";
    fs::create_directories(folder);
    // The journal mode is set before BEGIN, since SQLite cannot switch to WAL inside a
    // transaction, and it stays recorded in the file's header.
    make_sqlite(db,
                std::string(backup.wal_manifest ? "PRAGMA journal_mode=wal;\n" : "") +
                "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);\n"
                "CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB);\n"
                "BEGIN;\n" + rows + "COMMIT;\n");
    std::ifstream in(db, std::ios::binary);
    std::string plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    const std::string manifest_key = manifest_db_key();
    write_bytes(db, encrypt_file(manifest_key, plain));

    plist::Dict manifest;
    manifest.set("BackupKeyBag", plist::Data{write_keybag(keybag, backup.password)});
    manifest.set("Version", "10.0");
    manifest.set("Date", plist::Date{7.0e8});
    manifest.set("IsEncrypted", true);
    // The same layout as a file's key record: four bytes of class, then the wrapped key, 44 in
    // all.
    manifest.set("ManifestKey", plist::Data{file_key_record(backup.manifest_class, class_key(backup.manifest_class),
                                                            manifest_key)});
    manifest.set("WasPasscodeSet", true);
    write_bytes(folder / "Manifest.plist", binary_plist(plist::Value(std::move(manifest))));

    if (backup.info_plist) {
        plist::Dict info;
        info.set("Device Name", "Test iPhone");
        info.set("Product Type", "iPhone14,2");
        info.set("Product Version", "17.4");
        info.set("Serial Number", "F2LTESTSERIAL");
        info.set("Unique Identifier", "00008110-000A1B2C3D4E5F60");
        auto xml = plist::write_xml(plist::Value(std::move(info)));
        if (!xml) throw std::runtime_error("plist: " + xml.error().message());
        write_bytes(folder / "Info.plist", *xml);
    }
}

}  // namespace tk_test
