// The decryption of a whole encrypted backup into a plain copy.
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/plist.hpp"
#include "common/private_files.hpp"
#include "common/sqlite.hpp"
#include "foundation/device_info.hpp"
#include "encrypted/encrypted.hpp"
#include "foundation/backup_files.hpp"
#include "foundation/source.hpp"
#include "encrypted/voicemail_census.hpp"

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

// Where a listed file's bytes are; none when it is not there, or its name or a link would lead
// outside the backup.
std::optional<fs::path> listed_path(const fs::path& backup, std::string_view file_id) {
    if (!plain_file_id(file_id)) return std::nullopt;
    return library::held_path(backup, library::backup_file(backup, file_id));
}

std::expected<std::string, CryptoError> decrypt_at(const fs::path& path, const Unlocked& keys, std::string_view file_id,
                                                   std::string_view blob) {
    auto record = file_record(blob);
    if (!record) return std::unexpected(unreadable("a file record could not be read"));
    auto key = keys.file_key(record->key);
    if (!key) return std::unexpected(unreadable(key.error()));
    auto data = files::read_file(path, backup_file_cap);
    if (!data) return std::unexpected(io_error(data.error()));
    if (data->size() % 16 != 0)
        return std::unexpected(unreadable(fmt::format("file {} is not a whole number of AES blocks", file_id)));
    if (auto ok = cbc_decrypt(*key, crypto::mutable_bytes_of(*data)); !ok) return std::unexpected(unreadable(ok.error()));
    // A record without a size would otherwise give an empty file.
    data->resize(record->size != 0 ? std::min<std::uint64_t>(data->size(), record->size) : unpadded_length(*data));
    return std::move(*data);
}

std::expected<std::optional<std::string>, CryptoError> decrypt_file(const fs::path& backup, const Unlocked& keys,
                                                                    std::string_view file_id, std::string_view blob) {
    // A file that is not there is missing.
    const auto path = listed_path(backup, file_id);
    if (!path) return std::nullopt;
    return decrypt_at(*path, keys, file_id, blob);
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

// Files held in memory at once by the workers, in bytes; a larger file is taken alone.
constexpr std::uint64_t bytes_in_flight = std::uint64_t{1} << 30;

// The listed files decrypted and written by a pool of workers (reads, decryption and writes of
// different files overlap). The calling thread reports progress in list order; the failure of
// the earliest failing file in the list fails the run, as a run file by file would.
class FilePool {
public:
    FilePool(const fs::path& backup, const Unlocked& keys, const std::vector<ListedFile>& files, const fs::path& destination)
        : backup_(backup), keys_(keys), files_(files), destination_(destination) {}

    std::expected<void, CryptoError> run(const Progress& progress, Decrypted& result) {
        const std::size_t n = files_.size();
        const auto cores = std::max(std::thread::hardware_concurrency(), 1u);
        const auto workers = static_cast<unsigned>(std::min<std::size_t>(cores, n));
        {
            std::vector<std::jthread> threads;
            for (unsigned w = 0; w < workers; ++w) threads.emplace_back([this] { work(); });
            for (std::size_t i = 0; i < n; ++i) {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return finished_ >= i || failed_at_; });
                if (failed_at_) break;
                lock.unlock();
                progress("Unlocking files", i, n);
            }
        }
        if (thrown_) std::rethrow_exception(thrown_);
        if (failed_at_) return std::unexpected(std::move(*failure_));
        result.files += files_written_;
        result.bytes += bytes_written_;
        result.skipped += skipped_;
        return {};
    }

private:
    void work() {
        for (;;) {
            std::size_t i = 0;
            {
                std::lock_guard lock(mutex_);
                if (next_ >= files_.size() || failed_at_) return;
                i = next_++;
            }
            std::expected<void, CryptoError> done;
            try {
                done = one(files_[i]);
            } catch (...) {
                // Thrown again on the calling thread, as a run file by file would throw it.
                std::lock_guard lock(mutex_);
                if (!thrown_) thrown_ = std::current_exception();
                failed_at_ = 0;
                failure_ = unreadable("");
                ++finished_;
                changed_.notify_all();
                return;
            }
            std::lock_guard lock(mutex_);
            if (!done && (!failed_at_ || i < *failed_at_)) {
                failed_at_ = i;
                failure_ = std::move(done.error());
            }
            ++finished_;
            changed_.notify_all();
        }
    }

    std::expected<void, CryptoError> one(const ListedFile& file) {
        const auto path = listed_path(backup_, file.file_id);
        if (!path) {
            std::lock_guard lock(mutex_);
            ++skipped_;
            return {};
        }
        std::error_code ec;
        const auto size = fs::file_size(*path, ec);
        const std::uint64_t held = ec ? 0 : size;
        take(held);
        auto length = [&] {
            struct GiveBack {
                FilePool& pool;
                std::uint64_t size;
                ~GiveBack() { pool.give_back(size); }
            } give_back{*this, held};
            return decrypt_and_write(*path, file);
        }();
        if (!length) return std::unexpected(length.error());
        std::lock_guard lock(mutex_);
        ++files_written_;
        bytes_written_ += *length;
        return {};
    }

    // The length written; the file's bytes are gone when it returns.
    std::expected<std::uint64_t, CryptoError> decrypt_and_write(const fs::path& path, const ListedFile& file) {
        auto bytes = decrypt_at(path, keys_, file.file_id, file.blob);
        if (!bytes) return std::unexpected(bytes.error());
        if (auto written = write_listed_file(destination_, file.file_id, *bytes); !written)
            return std::unexpected(written.error());
        return bytes->size();
    }

    void take(std::uint64_t size) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return in_flight_ == 0 || in_flight_ + size <= bytes_in_flight; });
        in_flight_ += size;
    }
    void give_back(std::uint64_t size) {
        std::lock_guard lock(mutex_);
        in_flight_ -= size;
        changed_.notify_all();
    }

    const fs::path& backup_;
    const Unlocked& keys_;
    const std::vector<ListedFile>& files_;
    const fs::path& destination_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t next_ = 0;
    std::size_t finished_ = 0;
    std::uint64_t in_flight_ = 0;
    std::optional<std::size_t> failed_at_;
    std::optional<CryptoError> failure_;
    std::exception_ptr thrown_;
    std::uint64_t files_written_ = 0;
    std::uint64_t bytes_written_ = 0;
    std::uint64_t skipped_ = 0;
};

std::expected<void, CryptoError> unlock_files(const fs::path& backup, const Unlocked& keys,
                                              const std::vector<ListedFile>& files, const fs::path& destination,
                                              const Progress& progress, Decrypted& result) {
    FilePool pool(backup, keys, files, destination);
    return pool.run(progress, result);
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

    if (auto unlocked = unlock_files(backup, *keys, list->wanted, destination, progress, result); !unlocked)
        return std::unexpected(unlocked.error());

    if (auto written = write_records(backup, destination, result.files); !written) {
        // Without its records the copy would open as something it is not.
        if (!existed) fs::remove_all(destination, ec);
        return std::unexpected(written.error());
    }
    return result;
}

}  // namespace tk_core::encrypted
