#pragma once
// The pull store: the phone pulls the user keeps, in a content-addressed folder ("Vault" in the
// store root). A saved pull is one record file (pulls/<id>.json) naming objects by the SHA-256
// of their bytes: every SQLite database cut into deflated blocks of 64 KiB (objects/xx/<hash>.z),
// every other file whole (objects/xx/<hash>, read-only), so what two pulls of one phone share is
// stored once. Records and objects are never changed once written; only deletion and the
// clean-up that follows it remove them. Every object and record appears by one rename of a synced
// temporary file, and the record is written last: a save that fails or is killed leaves no record,
// at most objects that nothing names, and the pulled folder whole.
//
// Saves, deletions and clean-ups of one store are serialised by a lock file in the store (between
// threads and between processes); rebuilding and listing read without it.
//
//   auto vault = vault::Vault::open(store_root / "Vault");        // or the error's sentence
//   auto record = vault->save_pull(backup_dir, info);             // the caller removes backup_dir after
//   (void)vault->record_changes(record->id);                      // compared with the phone's previous pull
//   auto dir = vault->materialize(id, one_time_folder);           // every file checked against its hash
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/pull_info.hpp"
#include "common/fd.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "foundation/backup_files.hpp"
#include "foundation/source.hpp"
#include "foundation/changelog.hpp"

namespace tk_core::vault {

// The store's failures: the system's own description of a file-system step, or a sentence of
// the store's own ("No saved pull called ...").
class Error {
public:
    explicit Error(std::string text) : text_(std::move(text)) {}
    const std::string& message() const { return text_; }
    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string text_;
};

inline constexpr std::size_t block_size = 65536;

// The backup file names of the Messages database and of WhatsApp's database.
inline constexpr std::string_view messages_file = library::backup_names::sms_db;
inline constexpr std::string_view whatsapp_file = library::backup_names::whatsapp_chat_storage;

struct FileEntry {
    std::string path;  // relative to the saved folder, "/"-separated
    std::uint64_t size = 0;
    std::string sha256;
    std::vector<std::string> parts;  // block hashes in file order, or the whole file's hash once
    bool blocks = false;
    friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

struct PullRecord {
    std::uint32_t format = 1;
    std::string id;
    time::UtcTime saved_at;
    std::string udid;  // the saved folder's last name
    backup::PullInfo info;
    std::vector<FileEntry> files;  // sorted by path (bytes)
    friend bool operator==(const PullRecord&, const PullRecord&) = default;
};

// One saved pull as the page lists it.
struct PullSummary {
    std::string id;
    backup::PullInfo info;
    time::UtcTime saved_at;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;      // as an ordinary folder
    std::uint64_t own_bytes = 0;  // stored bytes that only this pull names: what deleting it frees
    bool messages = false;
    bool whatsapp = false;
    std::vector<changelog::LogSummary> changes;  // the logs whose newer side is this pull
    friend bool operator==(const PullSummary&, const PullSummary&) = default;
};

struct Usage {
    std::uint64_t pulls = 0;
    std::uint64_t separate_copies_bytes = 0;
    std::uint64_t stored_bytes = 0;
    friend bool operator==(const Usage&, const Usage&) = default;
};

json::Value to_json(const FileEntry& e);
json::Value to_json(const PullRecord& r);
json::Value to_json(const PullSummary& s);
json::Value to_json(const Usage& u);
// Every key required, none twice; unknown keys skipped; the array form accepted.
[[nodiscard]] json::Result<PullRecord> read_pull_record(const json::Value& v);

// A saved id from outside has this form before it is looked for among the records: not empty,
// at most 200 bytes, no "/", no NUL, not "." or "..".
bool is_pull_id(std::string_view id);

// The store held for writing (saving, deleting, cleaning up) by its owner while it lives; see
// Vault::try_hold.
class WriteHold {
public:
    WriteHold(WriteHold&&) noexcept = default;
    WriteHold& operator=(WriteHold&&) noexcept = default;

private:
    friend class Vault;
    explicit WriteHold(fd::Fd lock) : lock_(std::move(lock)) {}
    fd::Fd lock_;
};

// Step text, done, total; see encrypted::Progress.
using Progress = std::function<void(std::string_view step, std::uint64_t done, std::uint64_t total)>;

class Vault {
public:
    // Creates objects, pulls and tmp below the root when missing; the first failure's text.
    [[nodiscard]] static std::expected<Vault, Error> open(const std::filesystem::path& root);

    const std::filesystem::path& root() const { return root_; }
    // root/objects/<first two>/<hash>, with ".z" for a block. Touches nothing.
    std::filesystem::path object(std::string_view hash, bool compressed) const;
    // The store's change-log folder (root/changes); neither checked nor created.
    std::filesystem::path changes_dir() const { return root_ / "changes"; }

    // Writes the file through a synced temporary file of a unique name in tmp and one rename:
    // the target holds its old state or all the new bytes.
    [[nodiscard]] std::expected<void, Error> write_atomic(const std::filesystem::path& target,
                                                          std::string_view bytes) const;

    // Stores the folder (its "pull.json" and "decrypted.json" left out) and writes its record
    // with `keep` true. Once the record is written and read back the stored files are removed from the folder;
    // the caller removes what is left. A failure leaves the folder whole and no record. Symbolic
    // links in the folder are skipped.
    [[nodiscard]] std::expected<PullRecord, Error> save_pull(const std::filesystem::path& folder,
                                                             const backup::PullInfo& info) const;

    // Every readable record, newest finished_at first (equal times in listing order).
    std::vector<PullRecord> records() const;
    // A sentence naming each record file that cannot be read ("Saved pull record {name} cannot
    // be read: {reason}"); such a record is left out of every list.
    std::vector<std::string> unreadable() const;
    // Rebuilds the saved pull into destination/<udid>, every file checked against its SHA-256,
    // with a "pull.json" naming the saved id and the check's time, and "changes.dir". Fails with
    // "No saved pull called {id}", the damage sentence naming the file, or a file error; what was
    // written stays for the caller to remove.
    [[nodiscard]] std::expected<std::filesystem::path, Error> materialize(
        std::string_view id, const std::filesystem::path& destination) const;
    std::vector<PullSummary> list() const;
    Usage usage() const;
    // The stored length of the object: the block form when present, else the whole form, else 0.
    std::uint64_t stored_size(std::string_view hash) const;

    // Deletes the record whose file is <id>.json (looked for among the record files) and collects
    // the garbage: the bytes freed, or "No saved pull called {id}". (`delete` is a keyword.)
    [[nodiscard]] std::expected<std::uint64_t, Error> delete_pull(std::string_view id) const;
    // The store held for writing, when nothing else holds it at this moment; none while a save,
    // deletion or clean-up of this or another process runs. For the window's thread, which must
    // not wait for a save of many minutes.
    [[nodiscard]] std::optional<WriteHold> try_hold() const;
    // delete_pull within a hold of this store (it takes the lock no more).
    [[nodiscard]] std::expected<std::uint64_t, Error> delete_pull(std::string_view id, const WriteHold& hold) const;
    // Deletes every object that no record names; the bytes freed. A damaged record keeps every
    // object its bytes may name; nothing is removed while a record file's bytes cannot be read.
    std::uint64_t collect_garbage() const;

    // Compares the saved pull with the previous saved pull of the same phone (messages, then
    // WhatsApp) and saves the change logs. "No such pull" for an unknown id; success with nothing
    // written when there is no previous pull.
    [[nodiscard]] std::expected<void, Error> record_changes(std::string_view id) const;

    // Keeps an encrypted backup: decrypts it into `scratch` (deleted again before returning),
    // saves the copy as a full pull finished at `date`, records its changes and gives the id.
    // A backup kept before (same date and udid) gives its id at once. The password is wiped.
    [[nodiscard]] std::expected<std::string, Error> keep_encrypted(const std::filesystem::path& backup,
                                                                   std::string&& password,
                                                                   const std::filesystem::path& scratch,
                                                                   const time::UtcTime& date,
                                                                   const library::DeviceInfo& device,
                                                                   const Progress& progress) const;

private:
    explicit Vault(std::filesystem::path root) : root_(std::move(root)) {}
    std::uint64_t collect_locked() const;
    [[nodiscard]] std::expected<std::uint64_t, Error> delete_locked(std::string_view id) const;

    std::filesystem::path root_;
};

// "Saved pull {id} is damaged: {path} no longer matches the SHA-256 recorded when it was saved.
// It was not opened."
std::string damaged_sentence(std::string_view id, std::string_view path);

}  // namespace tk_core::vault
