/*
 * Opens a source by copying its database into a temporary folder and reading from that copy from
 * then on. Checks that need no copy come first: the file exists, belongs to its backup and starts
 * with the SQLite header. The stages after that fill the library's fields in a fixed order,
 * because later ones use what earlier ones stored; the change logs, for example, are chosen by the
 * device and data time that the records gave. A failure in a stage that returns an error drops the
 * half-built library, and its folder goes with it. Records and change logs are optional extras,
 * and their absence does not stop the opening.
 */
#include "library/library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "calls/calls.hpp"
#include "common/display.hpp"
#include "common/echo.hpp"
#include "common/files.hpp"
#include "common/hashing.hpp"
#include "common/text.hpp"
#include "foundation/backup_files.hpp"
#include "foundation/snapshot_files.hpp"
#include "library/whatsapp_open.hpp"
#include "macpull/record.hpp"
#include "platform/platform.hpp"
#include "library/labels.hpp"

namespace tk_core::library {

namespace fs = std::filesystem;

namespace {

// The length is given because the 16th byte is a NUL, at which a string view made from the bare
// literal would stop after 15.
constexpr std::string_view sqlite_header{"SQLite format 3\0", 16};
// The copy has this name whatever the kind of source. SQLite finds the "-wal" and "-shm" files by
// adding the suffix to the database's name, so all three copies must share it.
constexpr std::string_view copy_name = "chat.db";

// The error of a refused or failed read, copy or hash of a source file.
Error source_file_error(const fs::path& path, const std::error_code& code) {
    // Tested first so that a refusal by the system is reported as blocked access to this path and
    // not as a general file error.
    if (platform::is_access_denied(code)) return Error::blocked(echo::path(path));
    // The file layer's own refusals say nothing without the path they concern.
    if (code == FileRefusal::not_regular || code == FileRefusal::link) {
        return Error::file_message(fmt::format("{}: {}", echo::path(path), code.message()));
    }
    return Error::file(code);
}

// Reads the first 16 bytes of a file, fewer when it is shorter (a short file is no database
// either); the source's own path may be a link the user chose.
std::expected<std::string, std::error_code> read_header(const fs::path& path) {
    auto file = files::Reader::open(path, files::Links::follow);
    if (!file) return std::unexpected(file.error().code);
    std::string header(sqlite_header.size(), '\0');
    size_t got = 0;
    // One read may return fewer bytes than asked for, so reading goes on until the buffer is full
    // or a read of 0 marks the end of the file.
    while (got < header.size()) {
        auto n = file->read(std::span(header).subspan(got));
        if (!n) return std::unexpected(n.error().code);
        if (*n == 0) break;
        got += *n;
    }
    // Cuts the unread rest, so a 5-byte file gives 5 bytes and cannot equal the 16-byte header.
    header.resize(got);
    return header;
}

// A backup's files are named by hashes, which mean nothing to the user: what is wrong is told of
// the folder the user chose.
Error missing_from(const fs::path& backup) {
    // A reason why the folder is no backup at all says more than a missing file, so it wins when
    // there is one.
    if (auto why = not_a_backup(backup)) return Error::other(std::move(*why));
    return Error::not_found(echo::path(backup));
}

std::string_view database_word(LibraryKind kind) {
    switch (kind) {
    case LibraryKind::whatsapp: return "WhatsApp";
    case LibraryKind::calls: return "call history";
    case LibraryKind::voicemail: return "voicemail";
    case LibraryKind::messages: break;
    }
    return "Messages";
}

// A file that is not the database of its kind: the chosen file, or the backup that holds it.
Error not_a_database(const Source& source, const fs::path& db) {
    // A file the user chose is named itself; for a backup the message names the kind of database
    // and the folder.
    const fs::path* backup = backup_dir_of(source);
    if (!backup) return Error::unsupported(echo::path(db));
    return Error::other(fmt::format("The {} database in the iPhone backup {} is damaged or is not a database",
                                    database_word(kind_of(source)), echo::path(*backup)));
}

// Whether the file system gives metadata for the path (links followed).
bool has_metadata(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<time::UtcTime> modified_time(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return time::UtcTime::from_unix(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
}

// The file of a file variant; nullptr for this Mac's library and the backups.
const fs::path* file_of(const Source& source) {
    return std::visit(
        [](const auto& s) -> const fs::path* {
            // Picks out the file variants by their having a `path` member, so a new variant with
            // one is covered without a change here.
            if constexpr (requires { s.path; }) {
                return &s.path;
            } else {
                return nullptr;
            }
        },
        source);
}

// The name of the main copy and its "-wal" copy in the hash list.
std::string hash_label(const Source& source, const fs::path& db, std::string_view suffix) {
    // A file "ab12" of an iPhone backup with the suffix "-wal" is listed as "sms.db (ab12)-wal"; a
    // chosen file "chat.db" stays "chat.db-wal".
    std::string name = display::lossy_utf8(db.filename().native());
    std::string_view readable;
    if (std::holds_alternative<IphoneBackup>(source)) readable = "sms.db";
    if (std::holds_alternative<WhatsappBackup>(source)) readable = "ChatStorage.sqlite";
    if (std::holds_alternative<IphoneVoicemail>(source)) readable = "voicemail.db";
    if (readable.empty()) return name + std::string(suffix);
    return fmt::format("{} ({}){}", readable, name, suffix);
}

// The table and column a copy of each kind must have.
struct Required {
    std::string_view table;
    std::string_view column;
};
Required required_column(LibraryKind kind) {
    switch (kind) {
    case LibraryKind::whatsapp: return {"ZWAMESSAGE", "ZMESSAGEDATE"};
    case LibraryKind::calls: return {"ZCALLRECORD", "ZDATE"};
    case LibraryKind::voicemail: return {"voicemail", "date"};
    case LibraryKind::messages: break;
    }
    return {"message", "guid"};
}

// Moves the strings out of the vector through its iterators instead of copying each name.
NameSet as_set(std::vector<std::string> names) { return NameSet(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end())); }

// Change logs put messages into evidence exports, so they are read only from a folder called
// "changes" strictly inside the application folder, where the pull store and the Mac pulls keep
// them: a folder the user picked could otherwise plant messages.
std::optional<fs::path> trusted_changes_dir(const fs::path& named) {
    // A relative path would depend on the working directory of the process, so it is refused.
    if (!named.is_absolute()) return std::nullopt;
    std::error_code ec;
    // Links and ".." are resolved before the checks, so the name and place tested below are those
    // of the real folder.
    fs::path resolved = fs::canonical(named, ec);
    if (ec || resolved.filename() != "changes" || !fs::is_directory(resolved, ec)) return std::nullopt;
    fs::path app = fs::canonical(platform::app_dir(), ec);
    if (ec) return std::nullopt;
    // Compares whole path components. For the application folder /a/b, /a/b/changes passes because
    // all of /a/b is matched and something remains, while /a/bc/changes differs at the second
    // name. The second half of the test below refuses the application folder itself.
    auto [a, r] = std::mismatch(app.begin(), app.end(), resolved.begin(), resolved.end());
    if (a != app.end() || r == resolved.end()) return std::nullopt;
    return resolved;
}

// The folder a "changes.dir" file names, when it is trusted.
std::optional<fs::path> store_changes_dir(const fs::path& backup_dir) {
    // A backup without a readable "changes.dir" simply has no change logs. White space is trimmed
    // because a trailing newline would otherwise become part of the path.
    auto content = files::read_file(backup_dir / "changes.dir");
    if (!content) return std::nullopt;
    return trusted_changes_dir(fs::path(std::string(text::trim_white_space(*content))));
}

}  // namespace

LibraryKind kind_of(const Source& source) {
    if (std::holds_alternative<WhatsappBackup>(source) || std::holds_alternative<WhatsappFile>(source)) {
        return LibraryKind::whatsapp;
    }
    if (std::holds_alternative<CallHistory>(source) || std::holds_alternative<IphoneCalls>(source)) {
        return LibraryKind::calls;
    }
    if (std::holds_alternative<IphoneVoicemail>(source)) return LibraryKind::voicemail;
    // What remains is this Mac's library, a chat database file or an iPhone backup read for its
    // messages.
    return LibraryKind::messages;
}

// load_change_logs compares these words with the kind written in each log, so changing one would
// leave the existing logs of that kind unmatched.
std::string_view kind_word(LibraryKind kind) {
    switch (kind) {
    case LibraryKind::whatsapp: return "whatsapp";
    case LibraryKind::calls: return "calls";
    case LibraryKind::voicemail: return "voicemail";
    case LibraryKind::messages: break;
    }
    return "messages";
}

// The exchange leaves the other path empty for certain. A plain move promises no particular value,
// and a path left behind would make the other destructor delete the folder that now belongs here.
Library::OwnedFolder::OwnedFolder(OwnedFolder&& other) noexcept : path(std::exchange(other.path, {})) {}

Library::OwnedFolder& Library::OwnedFolder::operator=(OwnedFolder&& other) noexcept {
    if (this != &other) {
        // Takes over the folder held until now and removes it at the end of this block, once the
        // new path is in place. The self-assignment test above keeps an object from deleting its
        // own folder.
        OwnedFolder gone(std::move(*this));
        path = std::exchange(other.path, {});
    }
    return *this;
}

// A failed removal is ignored through the error code, since a destructor must not throw; the
// folder then stays behind.
Library::OwnedFolder::~OwnedFolder() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
}

fs::path Library::db_path(const Source& source) {
    return std::visit(
        [](const auto& s) -> fs::path {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, MacLibrary>) {
                return s.messages_dir / "chat.db";
            } else if constexpr (std::is_same_v<T, IphoneBackup>) {
                return backup_file(s.backup_dir, backup_names::sms_db);
            } else if constexpr (std::is_same_v<T, WhatsappBackup>) {
                return backup_file(s.backup_dir, backup_names::whatsapp_chat_storage);
            } else if constexpr (std::is_same_v<T, IphoneCalls>) {
                return backup_file(s.backup_dir, backup_names::call_history);
            } else if constexpr (std::is_same_v<T, IphoneVoicemail>) {
                return backup_file(s.backup_dir, backup_names::voicemail_db);
            } else {
                // The remaining variants name their database directly. A new variant without a
                // `path` fails to compile here.
                return s.path;
            }
        },
        source);
}

Error not_opened(const Source& source, const Error& error) {
    const fs::path* backup = backup_dir_of(source);
    return Error::other(fmt::format("{} could not be opened. {}",
                                    echo::path(backup ? *backup : Library::db_path(source)), error.message()));
}

std::optional<fs::path> Library::default_mac_library() { return platform::home_place(platform::places::messages); }

std::expected<Library, Error> Library::open(Source source) { return open_with(std::move(source), LoadOptions{}); }

std::expected<Library, Error> Library::open_with(Source source, LoadOptions options) {
    const fs::path db = db_path(source);

    if (!has_metadata(db)) {
        fs::path parent = db.parent_path();
        if (!parent.empty()) {
            // A failed stat does not tell a missing file from a folder that may not be read.
            // Listing the parent does, and a denial is then reported for the folder instead of
            // "not found".
            auto listed = files::list_dir(parent);
            if (!listed && platform::is_access_denied(listed.error().code)) {
                return std::unexpected(Error::blocked(echo::path(parent)));
            }
        }
        if (const fs::path* backup = backup_dir_of(source)) return std::unexpected(missing_from(*backup));
        return std::unexpected(Error::not_found(echo::path(db)));
    }
    // A file of a backup that leads out of it (a link) is not the backup's.
    if (const fs::path* backup = backup_dir_of(source); backup && !holds(*backup, db)) {
        return std::unexpected(missing_from(*backup));
    }

    auto header = read_header(db);
    if (!header) return std::unexpected(source_file_error(db, header.error()));
    if (*header != sqlite_header) {
        // Only a backup that says it is encrypted asks for a password; a damaged plain one
        // is just not a database we can read.
        const fs::path* backup = backup_dir_of(source);
        if (backup && encrypted::is_encrypted(*backup)) return std::unexpected(Error::encrypted());
        return std::unexpected(not_a_database(source, db));
    }

    // Created only after the header check, so a source refused above leaves no folder behind.
    auto dir = create_temp_folder(snapshot_folder_name());
    if (!dir) return std::unexpected(Error::from_io(dir.error()));

    Library lib;
    lib.snapshot_ = OwnedFolder(std::move(*dir));  // from here on a failure removes the folder
    // `source` is empty of its value after this move, so the lines below use lib.source_, also for
    // error messages.
    lib.source_ = std::move(source);
    lib.kind_ = kind_of(lib.source_);
    // `db` still points at the original file here; the stages need it for its companions, its name
    // in messages and its modification time.
    if (auto r = lib.open_snapshot(db, options); !r) {
        // The engine's words name no file.
        if (r.error().kind() == Error::Kind::database) return std::unexpected(not_opened(lib.source_, r.error()));
        return std::unexpected(r.error());
    }
    return lib;
}

// The order matters. The copy must exist before read_schema opens it, and load_change_logs needs
// the device, data time and pull folder that load_records sets. The companions are copied early,
// next to the main copy, but loaded only once the schema has proved to be the right one.
std::expected<void, Error> Library::open_snapshot(const fs::path& db, LoadOptions options) {
    if (auto r = copy_database(db); !r) return r;
    auto companions = copy_whatsapp_companions(db);
    if (!companions) return std::unexpected(companions.error());
    if (auto r = read_schema(db); !r) return r;
    load_ = options;
    // With contacts switched off contacts_ stays empty and no address book is read.
    if (load_.contacts) {
        if (auto r = load_contacts(); !r) return r;
    }
    if (auto r = load_whatsapp(*companions); !r) return r;
    load_records(db);
    load_change_logs();
    opened_at_ = time::UtcTime::now();
    return {};
}

std::expected<void, Error> Library::copy_in(const fs::path& from, std::string_view name,
                                            const std::optional<std::string>& label) {
    // The source's own files may be links the user chose; the copy takes regular files only, and
    // never more than their size when opened.
    auto copied = copy_file(from, snapshot_.path / name, files::Links::follow);
    // The copy goes to the temporary folder: a full disk is that folder's.
    if (!copied && is_disk_full(copied.error().code))
        return std::unexpected(Error::disk_full(echo::path(snapshot_.path.parent_path())));
    // Other failures are put down to the source file, so the message names the path being copied
    // and not the temporary one.
    if (!copied) return std::unexpected(source_file_error(from, copied.error().code));
    // The size and hash come from the copying itself, so they describe the bytes the library reads
    // even if the source changes afterwards. Without a label the file is copied but not listed.
    if (label) file_hashes_.push_back(SourceFileHash{*label, copied->bytes, std::move(copied->sha256)});
    return {};
}

std::expected<void, Error> Library::copy_database(const fs::path& db) {
    // The database comes first and its side files after it, which is also the order of the hash
    // list. Changes not yet merged into the main file live in "-wal", so without that copy the
    // newest rows could be absent.
    for (std::string_view suffix : {std::string_view(), std::string_view("-wal"), std::string_view("-shm")}) {
        fs::path from = db.native() + std::string(suffix);
        // Side files are often absent, and skipping them is normal; open_with has already found
        // the main file.
        if (!has_metadata(from)) continue;
        // A side file that leads out of the backup is left out quietly, whereas for the main file
        // the same case ends the opening.
        if (const fs::path* backup = backup_dir_of(source_); backup && !holds(*backup, from)) continue;
        std::optional<std::string> label;
        if (suffix != "-shm") label = hash_label(source_, db, suffix);
        if (auto r = copy_in(from, std::string(copy_name) + std::string(suffix), label); !r) return r;
    }
    return {};
}

// Opens the copy, stores the names the readers use to adapt their queries, and then checks that
// the schema fits the kind. The SQLite header alone does not tell a messages database from some
// other one.
std::expected<void, Error> Library::read_schema(const fs::path& db) {
    auto conn = sqlite::Connection::open(snapshot_.path / copy_name, {.mode = sqlite::Mode::read_write, .no_mutex = true});
    if (!conn) return std::unexpected(Error::from_database(conn.error()));
    conn_ = std::move(*conn);
    tune(*conn_);

    auto message = conn_->columns("message");
    if (!message) return std::unexpected(Error::from_database(message.error()));
    message_columns_ = as_set(std::move(*message));
    auto attachment = conn_->columns("attachment");
    if (!attachment) return std::unexpected(Error::from_database(attachment.error()));
    attachment_columns_ = as_set(std::move(*attachment));
    auto tables = conn_->tables();
    if (!tables) return std::unexpected(Error::from_database(tables.error()));
    tables_ = as_set(std::move(*tables));

    Required need = required_column(kind_);
    bool has = false;
    // Messages need two columns, both already in the set read above, so the single column from
    // required_column is used just for the other kinds.
    if (kind_ == LibraryKind::messages) {
        has = message_columns_.contains("guid") && message_columns_.contains("date");
    } else {
        auto columns = conn_->columns(need.table);
        if (!columns) return std::unexpected(Error::from_database(columns.error()));
        has = std::ranges::find(*columns, need.column) != columns->end();
    }
    if (!has) return std::unexpected(not_a_database(source_, db));
    return {};
}

// The map limit is 2 GiB less 64 KiB. A negative cache_size counts KiB, so -65536 means 64 MiB.
// The result is dropped because these settings affect speed and not what is read.
void Library::tune(sqlite::Connection& conn) {
    (void)conn.exec("pragma mmap_size = 2147418112; pragma cache_size = -65536");
}

// Opens the same file in the snapshot folder, so the library must outlive the connection: its
// destructor removes that folder.
std::expected<sqlite::Connection, Error> Library::reader() const {
    auto conn = sqlite::Connection::open(snapshot_.path / copy_name, {.mode = sqlite::Mode::read_write, .no_mutex = true});
    if (!conn) return std::unexpected(Error::from_database(conn.error()));
    tune(*conn);
    return std::move(*conn);
}

std::expected<void, Error> Library::load_contacts() {
    // Starts as an empty but successful result, so a source with no address book to look in opens
    // without names instead of failing.
    std::expected<contacts::Contacts, Error> read = contacts::Contacts{};
    if (std::holds_alternative<MacLibrary>(source_)) {
        if (auto dir = contacts::mac_addressbook_dir()) read = contacts::Contacts::from_mac_addressbook(*dir);
    } else if (const fs::path* file = file_of(source_)) {
        // This Mac's own call history is named with this Mac's address books, not its folder's.
        auto live_calls = std::holds_alternative<CallHistory>(source_) ? calls::default_path() : std::nullopt;
        // Only a call history source gets a live path here, and only the very same path counts; a
        // call history copied elsewhere takes the next branch.
        if (live_calls && *file == *live_calls) {
            if (auto dir = contacts::mac_addressbook_dir()) read = contacts::Contacts::from_mac_addressbook(*dir);
        } else if (file->has_parent_path()) {
            // For a chosen file the address books are looked for in the folder that holds it.
            read = contacts::Contacts::from_mac_addressbook(file->parent_path());
        }
    } else if (const fs::path* backup = backup_dir_of(source_)) {
        read = contacts::Contacts::from_ios_backup(*backup);
    }
    if (!read) return std::unexpected(read.error());
    contacts_ = std::move(*read);
    return {};
}

// Gathers what is known about the data besides its rows. It returns nothing because a missing
// record just leaves its field empty.
void Library::load_records(const fs::path& db) {
    std::optional<time::UtcTime> modified = modified_time(db);
    // The time a pull recorded wins over the file's modification time, which is the fallback. With
    // neither, the default TakenAt stands. The origin is stored along with the time, so a reader
    // can tell the two apart.
    auto taken = [&](std::optional<time::UtcTime> pulled) {
        if (pulled) return TakenAt{*pulled, TakenAtOrigin::pulled};
        if (modified) return TakenAt{*modified, TakenAtOrigin::modified};
        return TakenAt{};
    };

    // The three branches follow the form of the source: backup folder, single file, or this Mac's
    // library.
    if (const fs::path* backup = backup_dir_of(source_)) {
        pull_info_ = backup::read_pull_info(*backup);
        decrypted_ = encrypted::read_marker(*backup);
        taken_at_ = taken(pull_info_ ? std::optional(pull_info_->finished_at) : std::nullopt);
        data_bytes_ = folder_size(*backup);
    } else if (const fs::path* file = file_of(source_)) {
        auto record = macpull::record_for_file(*file);
        taken_at_ = taken(record ? std::optional(record->pulled_at) : std::nullopt);
        // A file outside any Mac pull leaves both fields unset, so its data size is unknown rather
        // than 0.
        if (record) {
            mac_pull_dir_ = record->dir;
            data_bytes_ = record->bytes;
        }
    } else {
        // std::get throws for any other variant, so this branch relies on the two tests above
        // having caught every backup and file source. The data time is not set here and stays at
        // its default.
        data_bytes_ = folder_size(std::get<MacLibrary>(source_).messages_dir);
    }

    if (kind_ == LibraryKind::calls) first_call_at_ = calls::earliest(*conn_);
    // Must come after the pull information is read, since the device recorded there is passed on.
    device_ = devices::device_of(source_, pull_info_ ? std::optional(pull_info_->device) : std::nullopt);
}

void Library::load_change_logs() {
    std::optional<fs::path> folder;
    if (mac_pull_dir_) {
        // The logs lie beside the pull's folder: for a pull in /p/one this is /p/changes.
        if (mac_pull_dir_->has_parent_path()) folder = trusted_changes_dir(fs::absolute(mac_pull_dir_->parent_path() / "changes"));
    } else if (std::holds_alternative<IphoneBackup>(source_) || std::holds_alternative<WhatsappBackup>(source_)) {
        // Only these two backup variants look for logs, so the dereference has a folder to point
        // to; calls and voicemail from a backup get none.
        folder = store_changes_dir(*backup_dir_of(source_));
    }
    if (!folder) return;

    // Data of unknown age is treated as current, which lets in every log up to this moment.
    time::UtcTime as_of = copy_time().value_or(time::UtcTime::now());
    std::string_view word = kind_word(kind_);
    for (changelog::ChangeLog& log : changelog::load_all(*folder)) {
        // All three must hold: same device, same kind, and a newer side no later than the data.
        // For data taken in March a log ending in February counts, while one ending in April
        // describes a change this copy has not seen. Equal times count too.
        if (log.device_key == device_.key && log.kind == word && log.newer_at <= as_of) {
            change_logs_.push_back(std::move(log));
        }
    }
}

// Built anew on each call from the fields set while opening; the database is not queried.
std::vector<SourceSnapshot> Library::snapshots() const {
    SourceSnapshot s{
        .source = source_,
        .label = source_label(source_),
        .files = file_hashes_,
        .device = device_,
        .owner = std::nullopt,
        .pull = pull_info_,
        .copy_time = taken_at_,
        .decrypted = decrypted_,
        .first_call_at = first_call_at_,
        .opened_at = opened_at_,
        .load = load_,
    };
    std::vector<SourceSnapshot> out;
    out.push_back(std::move(s));
    return out;
}

}  // namespace tk_core::library
