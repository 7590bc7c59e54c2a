// The decryption of a whole encrypted backup into a plain copy.
#include <fmt/format.h>

#include "common/files.hpp"
#include "common/plist.hpp"
#include "common/private_files.hpp"
#include "common/sqlite.hpp"
#include "devices/device.hpp"
#include "encrypted/encrypted.hpp"
#include "foundation/backup_files.hpp"
#include "foundation/source.hpp"
#include "calls/voicemail_census.hpp"

namespace tk_core::encrypted {

namespace {

namespace fs = std::filesystem;

CryptoError unreadable(std::string text) { return CryptoError{CryptoError::Unreadable{std::move(text)}}; }
CryptoError io_error(IoError e) { return CryptoError{CryptoError::Io{std::move(e)}}; }

// A file of the backup is decrypted whole in memory; a larger one fails the run with its path.
constexpr std::uint64_t backup_file_cap = std::uint64_t{8} << 30;

struct ListedFile {
    std::string file_id;
    std::string blob;
};

// Removes a database copy when the scope ends, on every path.
struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() { remove_database_copy(path); }
};

// Wipes the password buffer when the scope ends, on every path.
struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { crypto::wipe(text); }
};

// File names in a backup are hexadecimal hashes; nothing else may become a path
// (a name such as "..x" would put its folder outside the backup and the copy).
bool plain_file_id(std::string_view id) {
    return id.size() >= 2 && std::ranges::all_of(id, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// The length of the plain text without its PKCS#7 padding; all of it when the padding is not well-formed.
std::size_t unpadded_length(std::string_view plain) {
    if (plain.empty()) return 0;
    const auto pad = static_cast<unsigned char>(plain.back());
    if (pad == 0 || pad > 16 || pad > plain.size()) return plain.size();
    for (std::size_t i = plain.size() - pad; i < plain.size(); ++i)
        if (static_cast<unsigned char>(plain[i]) != pad) return plain.size();
    return plain.size() - pad;
}

std::expected<std::optional<std::string>, CryptoError> decrypt_file(const fs::path& backup, const Unlocked& keys,
                                                                    std::string_view file_id, std::string_view blob) {
    if (!plain_file_id(file_id)) return std::nullopt;
    // A file that is not there, or a link that leads out of the backup, is missing.
    const auto path = library::held_path(backup, library::backup_file(backup, file_id));
    if (!path) return std::nullopt;
    auto record = file_record(blob);
    if (!record) return std::unexpected(unreadable("a file record could not be read"));
    auto key = keys.file_key(record->key);
    if (!key) return std::unexpected(unreadable(key.error()));
    auto data = files::read_file(*path, backup_file_cap);
    if (!data) return std::unexpected(io_error(data.error()));
    if (data->size() % 16 != 0)
        return std::unexpected(unreadable(fmt::format("file {} is not a whole number of AES blocks", file_id)));
    if (auto ok = cbc_decrypt(*key, crypto::mutable_bytes_of(*data)); !ok) return std::unexpected(unreadable(ok.error()));
    // A record without a size would otherwise give an empty file.
    data->resize(record->size != 0 ? std::min<std::uint64_t>(data->size(), record->size) : unpadded_length(*data));
    return std::move(*data);
}

std::expected<SecretBytes, CryptoError> manifest_key(const fs::path& backup, const Unlocked& keys) {
    auto bytes = files::read_file(backup / "Manifest.plist");
    if (!bytes) return std::unexpected(unreadable(bytes.error().message()));
    auto manifest = plist::read(*bytes);
    if (!manifest) return std::unexpected(unreadable(manifest.error().message()));
    const plist::Dict* top = manifest->as_dict();
    const plist::Value* value = top != nullptr ? top->find("ManifestKey") : nullptr;
    const plist::Data* data = value != nullptr ? value->as_data() : nullptr;
    if (data == nullptr) return std::unexpected(unreadable("no ManifestKey"));
    auto key = keys.file_key(crypto::bytes_of(data->bytes));
    if (!key) return std::unexpected(unreadable(key.error()));
    return std::move(*key);
}

std::expected<std::string, CryptoError> decrypted_manifest_db(const fs::path& backup, const Unlocked& keys) {
    auto key = manifest_key(backup, keys);
    if (!key) return std::unexpected(key.error());
    auto db = files::read_file(backup / "Manifest.db", backup_file_cap);
    if (!db) return std::unexpected(io_error(db.error()));
    if (db->size() % 16 != 0) return std::unexpected(unreadable("Manifest.db is not a whole number of AES blocks"));
    if (auto ok = cbc_decrypt(*key, crypto::mutable_bytes_of(*db)); !ok) return std::unexpected(unreadable(ok.error()));
    static constexpr std::string_view header("SQLite format 3\0", 16);
    if (!db->starts_with(header)) return std::unexpected(unreadable("Manifest.db did not decrypt to a database"));
    return std::move(*db);
}

struct FileList {
    std::vector<ListedFile> wanted;
    std::vector<voicemail_census::ProbeEntry> probe;
};

// Reads the file list from the decrypted copy, which is removed on every path.
std::expected<FileList, CryptoError> read_file_list(const std::string& db_bytes, const fs::path& destination,
                                                    Census& census) {
    const fs::path copy = destination / ".manifest-decrypted.db";
    RemoveOnExit remove_copy{copy};
    if (auto written = private_files::write_file(copy, db_bytes); !written) return std::unexpected(io_error(written.error()));
    auto db = sqlite::Connection::open(copy, {.mode = sqlite::Mode::read_only, .no_mutex = true});
    if (!db) return std::unexpected(unreadable(db.error().message()));
    auto st = db->prepare("select fileID, domain, relativePath, file from Files where flags = 1");
    if (!st) return std::unexpected(unreadable(st.error().message()));
    FileList list;
    auto end = st->for_each([&](const sqlite::Statement& row) {
        auto id = row.text(0);
        auto domain = row.text(1);
        auto path = row.text(2);
        auto blob = row.blob(3);
        if (!id || !domain || !path || !blob) return;
        voicemail_census::census_row(*id, *domain, *path, *blob, census, list.probe);
        if (wanted(*domain, *path)) list.wanted.push_back({std::move(*id), std::move(*blob)});
    });
    // Stopping at an error would pass an incomplete copy off as a whole one.
    if (end == sqlite::Step::error) return std::unexpected(unreadable(st->error().message()));
    return list;
}

std::expected<void, CryptoError> write_listed_file(const fs::path& destination, std::string_view file_id,
                                                   std::string_view bytes) {
    auto folder = private_files::create_subdir(destination, file_id.substr(0, 2));
    if (!folder) return std::unexpected(io_error(folder.error()));
    if (auto written = private_files::write_file(*folder / file_id, bytes); !written)
        return std::unexpected(io_error(written.error()));
    return {};
}

// "device.json" and "decrypted.json"; a failure here fails the run.
std::expected<void, CryptoError> write_records(const fs::path& backup, const fs::path& destination,
                                               std::uint64_t files) {
    if (auto info = devices::info_plist(backup)) {
        if (auto w = private_files::write_file(destination / "device.json", json::dump(library::to_json(*info), 2)); !w)
            return std::unexpected(io_error(w.error()));
    }
    const Marker marker{time::UtcTime::now(), files};
    if (auto w = private_files::write_file(destination / "decrypted.json", json::dump(marker_value(marker), 2)); !w)
        return std::unexpected(io_error(w.error()));
    return {};
}

}  // namespace

void remove_database_copy(const fs::path& file) {
    std::error_code ec;
    for (const char* suffix : {"-wal", "-shm", "-journal"}) fs::remove(fs::path(file).concat(suffix), ec);
    fs::remove(file, ec);
}

std::expected<Decrypted, CryptoError> decrypt_backup_with(const fs::path& backup, std::string&& password,
                                                          const fs::path& destination, const Progress& progress) {
    progress("Checking the password", 0, 0);
    auto keys = [&] {
        WipeOnExit wipe{password};
        return unlock(backup, password);
    }();
    if (!keys) return std::unexpected(keys.error());
    progress("Reading the backup's file list", 0, 0);

    std::error_code ec;
    const bool existed = fs::exists(destination, ec);
    if (auto made = private_files::create_dirs(destination); !made) return std::unexpected(io_error(made.error()));
    auto db = decrypted_manifest_db(backup, *keys);
    if (!db) return std::unexpected(db.error());
    Decrypted result;
    auto list = read_file_list(*db, destination, result.census);
    if (!list) return std::unexpected(list.error());
    db->clear();
    db->shrink_to_fit();

    auto decrypt = [&](std::string_view file_id, std::string_view blob) {
        return decrypt_file(backup, *keys, file_id, blob);
    };
    if (auto probed = voicemail_census::probe_voicemail_db(list->probe, destination, decrypt, result.notes); !probed)
        return std::unexpected(probed.error());

    const std::uint64_t n = list->wanted.size();
    for (std::uint64_t i = 0; i < n; ++i) {
        progress("Unlocking files", i, n);
        const auto& file = list->wanted[i];
        auto bytes = decrypt(file.file_id, file.blob);
        if (!bytes) return std::unexpected(bytes.error());
        if (!*bytes) {
            ++result.skipped;
            continue;
        }
        if (auto written = write_listed_file(destination, file.file_id, **bytes); !written)
            return std::unexpected(written.error());
        ++result.files;
        result.bytes += (*bytes)->size();
    }

    if (auto written = write_records(backup, destination, result.files); !written) {
        // Without its records the copy would open as something it is not.
        if (!existed) fs::remove_all(destination, ec);
        return std::unexpected(written.error());
    }
    return result;
}

}  // namespace tk_core::encrypted
