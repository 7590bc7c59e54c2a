/*
 * Checks what opening a library does for each kind of source: it copies the database into a
 * private snapshot folder, hashes the copied files, and collects times, contacts, device data and
 * change logs from the files around it. Env redirects the temporary, home and data folders, so
 * each test lays out its files there, calls Library::open or open_with, and inspects the result.
 * The snapshot folder belongs to the library object, so the tests also watch it vanish when that
 * object is dropped or replaced, and when an open fails.
 */
#include "library/library.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "address_books.hpp"
#include "backup/pull_info.hpp"
#include "foundation/changelog.hpp"
#include "common/sqlite.hpp"
#include "denied_files.hpp"
#include "fixture_db.hpp"
#include "foundation/backup_files.hpp"
#include "foundation/snapshot_files.hpp"
#include "library/backup_apps.hpp"
#include "macpull/record.hpp"
#include "platform/platform.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "times.hpp"

namespace tk_core::library {
namespace {

namespace fs = std::filesystem;
using time::UtcTime;

constexpr const char* messages_sql = "create table message(guid, date, text); create table attachment(filename);";
constexpr const char* udid = "00008030001A2B3C4D5E6F7000112233445566AA";

// Creates the folder and returns it, so that a member initialiser can do both in one expression.
fs::path made(const fs::path& dir) {
    fs::create_directories(dir);
    return dir;
}

// A test's own temporary, home and data folders, so that snapshot folders can be watched.
struct Env {
    // Must stay the first member, since the three variables below take their paths from it.
    tk_test::TempDir tmp;
    tk_test::ScopedEnv tmpdir{"TMPDIR", made(tmp / "t").string()};
    tk_test::ScopedEnv home{"TK_TEST_HOME", (tmp / "home").string()};
    tk_test::ScopedEnv data{"XDG_DATA_HOME", (tmp / "data").string()};

    // Lists the folders that open has made under TMPDIR. With the error code, an unreadable folder
    // gives an empty list instead of an exception. The order is unspecified, so callers compare at
    // most one entry or the size.
    std::vector<fs::path> snapshot_folders() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(tmp / "t", ec)) {
            if (e.path().filename().string().starts_with("tk-snapshot-")) out.push_back(e.path());
        }
        return out;
    }
};

// Parents are created first because SQLite creates a database file but not its folders, and paths
// inside a backup are nested.
fs::path make_db(const fs::path& path, const char* sql) {
    fs::create_directories(path.parent_path());
    tk_test::make_sqlite(path, sql);
    return path;
}

// Gives the smallest schema that open accepts for a kind, including its date column. The switch
// has no default label, so a compiler can warn when a new kind has no case.
const char* sql_of(LibraryKind kind) {
    switch (kind) {
    case LibraryKind::whatsapp: return "create table ZWAMESSAGE(Z_PK, ZMESSAGEDATE);";
    case LibraryKind::calls: return "create table ZCALLRECORD(Z_PK, ZDATE);";
    case LibraryKind::voicemail: return "create table voicemail(ROWID, date);";
    case LibraryKind::messages: break;
    }
    return messages_sql;
}

// The hash of a file as coreutils computes it, not as our code does.
std::string sha256sum(const fs::path& file) {
    // The single quotes let the path contain spaces; the path must not contain a single quote
    // itself.
    std::string command = "/usr/bin/sha256sum '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    // A SHA-256 hash is 64 hex digits, and the extra byte stays zero. The file name that the tool
    // prints after the hash is not read. If the command prints nothing, the result is empty and
    // cannot equal a hash.
    char out[65] = {};
    size_t n = std::fread(out, 1, 64, pipe);
    ::pclose(pipe);
    return std::string(out, n);
}

std::string manifest(bool encrypted) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>IsEncrypted</key>") +
           (encrypted ? "<true/>" : "<false/>") + "</dict></plist>\n";
}

TEST(LibraryOpen, EachVariantCopiesItsDatabaseUnderItsLabel) {
    Env env;
    const fs::path b = env.tmp / "backup";
    struct Case {
        Source source;
        LibraryKind kind;
        std::string label;
    };
    // Four of the sources share folder b, and their databases gather there as the loop runs, so
    // each source must still pick its own file.
    const Case cases[] = {
        {MacLibrary{env.tmp / "home/Library/Messages"}, LibraryKind::messages, "chat.db"},
        {ChatDbFile{env.tmp / "files/old.db"}, LibraryKind::messages, "old.db"},
        {IphoneBackup{b, std::nullopt}, LibraryKind::messages, "sms.db (3d0d7e5fb2ce288813306e4d4636395e047a3d28)"},
        {WhatsappBackup{b, std::nullopt}, LibraryKind::whatsapp,
         "ChatStorage.sqlite (7c7fba66680ef796b916b067077cc246adacf01d)"},
        {WhatsappFile{env.tmp / "files/ChatStorage.sqlite"}, LibraryKind::whatsapp, "ChatStorage.sqlite"},
        {CallHistory{env.tmp / "files/CallHistory.storedata"}, LibraryKind::calls, "CallHistory.storedata"},
        {IphoneCalls{b, std::nullopt}, LibraryKind::calls, "5a4935c78a5255723f707230a451d79c540d2741"},
        {IphoneVoicemail{b, std::nullopt}, LibraryKind::voicemail,
         "voicemail.db (992df473bbb9e132f4b3b6e4d33f72171e97bc7a)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kind_tag(c.source)));
        // The database is placed where db_path says, so the test follows the same layout as open
        // and needs no paths of its own.
        const fs::path db = make_db(Library::db_path(c.source), sql_of(c.kind));
        auto lib = Library::open(c.source);
        ASSERT_TRUE(lib) << lib.error().message();
        EXPECT_EQ(lib->kind(), c.kind);
        EXPECT_EQ(lib->is_calls(), c.kind == LibraryKind::calls);
        EXPECT_EQ(lib->is_voicemail(), c.kind == LibraryKind::voicemail);
        EXPECT_EQ(lib->source(), c.source);
        // No journal lies beside the database, so the list has one entry.
        ASSERT_EQ(lib->file_hashes().size(), 1u);
        EXPECT_EQ(lib->file_hashes()[0].file, c.label);
        EXPECT_EQ(lib->file_hashes()[0].bytes, fs::file_size(db));

        const fs::path dir = lib->snapshot_dir();
        // Exactly one folder exists in each round, which also shows that the previous round's
        // folder is gone.
        EXPECT_EQ(env.snapshot_folders(), std::vector<fs::path>{dir});
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        // The mask keeps the permission bits; 0700 means that nobody but the owner can enter the
        // folder with the copied data.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // The copy is called chat.db whatever the source file was called, for example
        // ChatStorage.sqlite.
        EXPECT_TRUE(fs::exists(dir / "chat.db"));
        // Assigning an error destroys the library held in lib, and its snapshot folder goes with
        // it.
        lib = std::unexpected(Error::other("dropped"));
        EXPECT_FALSE(fs::exists(dir));
    }
}

TEST(LibraryOpen, WriteAheadFilesAreCopiedAndHashedAsWritten) {
    Env env;
    const fs::path live = make_db(env.tmp / "live/chat.db", messages_sql);
    // Keep a writer open so that the newest rows stay in the "-wal" file, as with a running Messages.
    auto writer = sqlite::Connection::open(live, {.mode = sqlite::Mode::read_write});
    ASSERT_TRUE(writer);
    // With automatic checkpoints off, SQLite does not move the two rows into the main file while
    // the writer stays open. A copy without the journal would therefore not have them.
    ASSERT_TRUE(writer->exec("pragma journal_mode=wal; pragma wal_autocheckpoint=0;"
                             "insert into message values ('g1', 1, 'hi'), ('g2', 2, 'there');"));
    ASSERT_TRUE(fs::exists(env.tmp / "live/chat.db-wal"));
    ASSERT_TRUE(fs::exists(env.tmp / "live/chat.db-shm"));

    // Returns -1 when the query cannot run, so that a failure is not mistaken for an empty table.
    auto rows = [](const Library& lib) {
        auto st = lib.conn().prepare("select count(*) from message");
        if (!st || st->step() != sqlite::Step::row) return std::int64_t{-1};
        return st->integer(0).value_or(-1);
    };

    auto lib = Library::open(ChatDbFile{live});
    ASSERT_TRUE(lib) << lib.error().message();
    const auto& hashes = lib->file_hashes();
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_EQ(hashes[0].file, "chat.db");
    EXPECT_EQ(hashes[1].file, "chat.db-wal");
    EXPECT_TRUE(fs::exists(lib->snapshot_dir() / "chat.db-shm")) << "copied though not listed";
    // The expected hash is computed from the snapshot by a separate tool, so the listed hashes
    // describe the copied files.
    EXPECT_EQ(hashes[0].sha256, sha256sum(lib->snapshot_dir() / "chat.db"));
    EXPECT_EQ(hashes[1].sha256, sha256sum(lib->snapshot_dir() / "chat.db-wal"));
    EXPECT_EQ(hashes[1].bytes, fs::file_size(lib->snapshot_dir() / "chat.db-wal"));
    EXPECT_EQ(rows(*lib), 2) << "the copy holds what only the -wal file had";

    // A "-wal" file without its "-shm": both are listed, in order, and the copy opens.
    fs::create_directories(env.tmp / "copy");
    // The -shm file is an index that SQLite can rebuild from the -wal file, so leaving it out
    // loses no rows.
    fs::copy_file(live, env.tmp / "copy/chat.db");
    fs::copy_file(env.tmp / "live/chat.db-wal", env.tmp / "copy/chat.db-wal");
    auto copy = Library::open(ChatDbFile{env.tmp / "copy/chat.db"});
    ASSERT_TRUE(copy) << copy.error().message();
    ASSERT_EQ(copy->file_hashes().size(), 2u);
    EXPECT_EQ(copy->file_hashes()[1].file, "chat.db-wal");
    EXPECT_EQ(rows(*copy), 2);
    EXPECT_NE(copy->snapshot_dir(), lib->snapshot_dir());
}

TEST(LibraryOpen, Errors) {
    Env env;
    const fs::path t = env.tmp.path();
    make_db(t / "denied/chat.db", messages_sql);
    fs::create_directories(t / "denied-folder");
    // Five bytes are fewer than the 16-byte header of an SQLite file, so this tests a read that
    // ends early.
    env.tmp.write("short/chat.db", "SQLit");
    env.tmp.write("text/notes.db", "these are not the bytes of a database");
    make_db(t / "empty/chat.db", "create table other(x);");
    make_db(t / "nodate/chat.db", "create table message(guid, text);");
    make_db(t / "wa/ChatStorage.sqlite", "create table ZWAMESSAGE(Z_PK);");
    fs::create_directories(t / "fifo");
    // Opening a named pipe for reading normally waits for a writer. The file type has to be
    // checked first, or this case would hang.
    ASSERT_EQ(::mkfifo((t / "fifo/chat.db").c_str(), 0600), 0);
    make_db(t / "zero/chat.db", messages_sql);
    // The database itself is valid here; its journal is a link to a device that never ends, so
    // copying it would not finish.
    fs::create_symlink("/dev/zero", t / "zero/chat.db-wal");
    // Both backups hold the same unreadable bytes and differ only in IsEncrypted. The manifest
    // therefore decides between the encrypted error and the damaged one.
    for (const char* name : {"plain", "locked"}) {
        env.tmp.write(std::string(name) + "/Manifest.plist", manifest(std::string(name) == "locked"));
        // The write helper takes a path relative to the test folder, so the absolute path from
        // db_path is converted.
        env.tmp.write(fs::relative(Library::db_path(IphoneBackup{t / name, std::nullopt}), t).string(),
                      "\x8f\x12 encrypted bytes, no header at all");
    }

    struct Case {
        const char* name;
        Source source;
        Error error;
        // Set only for the cases that need access to a path refused while the library is opened.
        std::optional<fs::path> denied = std::nullopt;
    };
    const Case cases[] = {
        {"missing", ChatDbFile{t / "none/chat.db"}, Error::not_found((t / "none/chat.db").string())},
        {"folder not listable", ChatDbFile{t / "denied-folder/chat.db"}, Error::blocked((t / "denied-folder").string()),
         t / "denied-folder"},
        {"file not readable", ChatDbFile{t / "denied/chat.db"}, Error::blocked((t / "denied/chat.db").string()),
         t / "denied"},
        {"short file", ChatDbFile{t / "short/chat.db"}, Error::unsupported((t / "short/chat.db").string())},
        {"not SQLite", ChatDbFile{t / "text/notes.db"}, Error::unsupported((t / "text/notes.db").string())},
        {"encrypted backup", IphoneBackup{t / "locked", std::nullopt}, Error::encrypted()},
        {"damaged plain backup", IphoneBackup{t / "plain", std::nullopt},
         Error::other("The Messages database in the iPhone backup " + (t / "plain").string() +
                      " is damaged or is not a database")},
        {"no message table", ChatDbFile{t / "empty/chat.db"}, Error::unsupported((t / "empty/chat.db").string())},
        {"no date column", ChatDbFile{t / "nodate/chat.db"}, Error::unsupported((t / "nodate/chat.db").string())},
        {"WhatsApp without its date column", WhatsappFile{t / "wa/ChatStorage.sqlite"},
         Error::unsupported((t / "wa/ChatStorage.sqlite").string())},
        {"named pipe in place of the database", ChatDbFile{t / "fifo/chat.db"},
         Error::file_message((t / "fifo/chat.db").string() + ": not a regular file")},
        {"journal linked to an endless device", ChatDbFile{t / "zero/chat.db"},
         Error::file_message((t / "zero/chat.db-wal").string() + ": not a regular file")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one round of the loop, so the refusal ends before the next case and before the
        // test folder is removed.
        std::optional<tk_test::DeniedFiles> denied;
        if (c.denied) denied.emplace(*c.denied);
        auto lib = Library::open(c.source);
        ASSERT_FALSE(lib);
        EXPECT_EQ(lib.error().message(), c.error.message());
        EXPECT_TRUE(env.snapshot_folders().empty()) << "no snapshot folder is left behind";
    }
}


// Gives a full hour in May 2024: at(3, 10) is 10:00 UTC on 3 May, which appears in a log id as
// 20240503100000000.
UtcTime at(unsigned day, unsigned hour) { return tk_test::utc(2024, 5, day, hour); }

changelog::ChangeLog log_of(std::string device_key, std::string kind, UtcTime newer_at) {
    changelog::ChangeLog log;
    // The id must be built before kind is moved into the log below, since a moved-from string no
    // longer has a known value.
    log.id = changelog::log_id(newer_at, kind);
    log.device_key = std::move(device_key);
    log.kind = std::move(kind);
    // The older time is one day earlier, 86,400 seconds. The selection tests vary the newer time,
    // the device and the kind.
    log.older_at = *newer_at.plus(-86'400);
    log.newer_at = newer_at;
    return log;
}

// Keeps the order of the library's own list, so comparisons check the order as well as the
// selection.
std::vector<std::string> ids(const Library& lib) {
    std::vector<std::string> out;
    for (const auto& log : lib.change_logs()) out.push_back(log.id);
    return out;
}

// A file of a backup counts only when its real path stays inside the backup; records that are
// not regular files (a named pipe) are as good as missing and never stall the open.
TEST(LibraryOpen, BackupFilesThatLeadOutOfTheBackupAreMissing) {
    Env env;
    const fs::path outside = make_db(env.tmp / "outside/chat.db", messages_sql);
    tk_test::write_ios_addressbook(env.tmp / "outside/book", {{.first = "Ann", .phones = {"+1 555 0100"}}});

    const fs::path out = env.tmp / "out";
    const fs::path out_db = Library::db_path(IphoneBackup{out, std::nullopt});
    fs::create_directories(out_db.parent_path());
    // The link leads to a valid messages database, so its place outside the backup is the one
    // reason to refuse it.
    fs::create_symlink(outside, out_db);
    env.tmp.write("out/Info.plist", "<plist/>");
    auto lib = Library::open(IphoneBackup{out, std::nullopt});
    ASSERT_FALSE(lib);
    // The error names the backup folder, not the linked file, and backup_apps agrees that the
    // backup has no messages.
    EXPECT_EQ(lib.error(), Error::not_found(out.string()));
    EXPECT_FALSE(backup_apps(out).messages);

    const fs::path in = env.tmp / "in";
    const fs::path in_db = Library::db_path(IphoneBackup{in, std::nullopt});
    fs::create_directories(in_db.parent_path());
    make_db(in / "elsewhere.db", messages_sql);
    // A link is accepted when its target lies in the same backup, so it is the real path that
    // counts and not the link.
    fs::create_symlink(in / "elsewhere.db", in_db);
    const fs::path book = backup_file(in, backup_names::address_book);
    fs::create_directories(book.parent_path());
    // Following this link would give one contact, Ann, so the empty list below shows that the book
    // was not read.
    fs::create_symlink(env.tmp / "outside/book", book);
    for (const char* record : {"pull.json", "decrypted.json", "Info.plist", "changes.dir"})
        ASSERT_EQ(::mkfifo((in / record).c_str(), 0600), 0) << record;
    auto opened = Library::open(IphoneBackup{in, std::nullopt});
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_TRUE(opened->contacts().empty()) << "the address book leads out of the backup";
    EXPECT_EQ(opened->pull_info(), std::nullopt);
    EXPECT_FALSE(opened->decrypted().has_value());
    EXPECT_TRUE(opened->change_logs().empty());
}

// Opens the same backup twice, before and after its records are written, to show which values come
// from the records and which have a fallback.
TEST(LibraryOpen, BackupRecordsContactsAndSnapshot) {
    Env env;
    const fs::path b = env.tmp / "backup";
    const fs::path db = make_db(Library::db_path(IphoneBackup{b, std::nullopt}), messages_sql);
    tk_test::write_ios_addressbook(backup_file(b, backup_names::address_book), {{.first = "Ann", .phones = {"+1 555 0100"}}});

    // Without records: the database file's time.
    {
        auto lib = Library::open_with(IphoneBackup{b, std::nullopt}, {.attachments = true, .contacts = true});
        ASSERT_TRUE(lib) << lib.error().message();
        struct stat st {};
        ASSERT_EQ(::stat(db.c_str(), &st), 0);
        // The nanoseconds are compared too, so the file's time must be taken over without
        // rounding.
        EXPECT_EQ(lib->taken_at(), (TakenAt{*UtcTime::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), TakenAtOrigin::modified}));
        EXPECT_EQ(lib->pull_info(), std::nullopt);
        EXPECT_FALSE(lib->decrypted().has_value());
        EXPECT_EQ(lib->contacts().size(), 1u);
    }

    backup::PullInfo pull;
    // Start and finish differ by an hour, so the expected 10:00 shows that the copy time is the
    // end of the pull.
    pull.started_at = at(3, 9);
    pull.finished_at = at(3, 10);
    pull.device.udid = udid;
    pull.device.model = "iPhone SE (3rd generation)";
    ASSERT_TRUE(backup::write_pull_info(b, pull));
    env.tmp.write("backup/decrypted.json", R"({"decrypted_at":"2024-05-03T11:00:00Z","files":42})");

    // The address book is still in the backup, so the empty contact list below comes from the
    // options alone.
    auto lib = Library::open_with(IphoneBackup{b, std::nullopt}, {.attachments = false, .contacts = false});
    ASSERT_TRUE(lib) << lib.error().message();
    EXPECT_EQ(lib->taken_at(), (TakenAt{at(3, 10), TakenAtOrigin::pulled}));
    EXPECT_EQ(lib->copy_time(), at(3, 10));
    EXPECT_EQ(lib->pull_info(), pull);
    ASSERT_TRUE(lib->decrypted());
    EXPECT_EQ(lib->decrypted()->files, 42u);
    EXPECT_EQ(lib->device().key, std::string("iphone:") + udid);
    // A pulled backup is measured as a whole folder, the records just written included.
    EXPECT_EQ(lib->data_bytes(), folder_size(b));
    EXPECT_EQ(lib->mac_pull_dir(), std::nullopt);
    EXPECT_TRUE(lib->contacts().empty()) << "contacts not asked for";
    EXPECT_EQ(lib->load_options(), (LoadOptions{false, false}));
    EXPECT_TRUE(lib->message_columns().contains("guid"));
    EXPECT_TRUE(lib->attachment_columns().contains("filename"));
    EXPECT_EQ(lib->tables(), (NameSet{"attachment", "message"}));

    // The snapshot description must repeat what the library reports, so most fields are compared
    // with the library's own accessors.
    auto snaps = lib->snapshots();
    ASSERT_EQ(snaps.size(), 1u);
    const auto& s = snaps[0];
    EXPECT_EQ(s.label, "Messages · iPhone");
    EXPECT_EQ(s.files, lib->file_hashes());
    EXPECT_EQ(s.device, lib->device());
    EXPECT_EQ(s.owner, std::nullopt);
    EXPECT_EQ(s.pull, pull);
    EXPECT_EQ(s.copy_time, lib->taken_at());
    EXPECT_EQ(s.opened_at, lib->opened_at());
    EXPECT_EQ(s.load, lib->load_options());
}

TEST(LibraryOpen, ThisMacsLibrary) {
    Env env;
    make_db(env.tmp / "home/Library/Messages/chat.db", messages_sql);
    env.tmp.write("home/Library/Messages/Attachments/a.jpg", "12345");
    tk_test::write_mac_addressbook(env.tmp / "home/Library/Application Support/AddressBook/AddressBook-v22.abcddb",
                                   {{.first = "Bob", .emails = {"bob@example.com"}}});
    // This stops the test if no library is found, because the next statement dereferences the
    // result.
    ASSERT_EQ(Library::default_mac_library(), env.tmp / "home/Library/Messages");

    auto lib = Library::open(MacLibrary{*Library::default_mac_library()});
    ASSERT_TRUE(lib) << lib.error().message();
    // A library in use is not a copy made at some moment, so it has no time of its own, not even
    // the file's.
    EXPECT_EQ(lib->taken_at().origin, TakenAtOrigin::none);
    EXPECT_EQ(lib->copy_time(), std::nullopt);
    EXPECT_EQ(lib->device().key, "mac:this");
    EXPECT_EQ(lib->data_bytes(), folder_size(env.tmp / "home/Library/Messages"));
    EXPECT_EQ(lib->contacts().size(), 1u);
    EXPECT_TRUE(lib->change_logs().empty());
}

TEST(LibraryOpen, FileOfAMacPullTakesThePullsTimeSizeAndChangeLogs) {
    Env env;
    const fs::path pull_dir = platform::app_dir() / "MacPulls/2024-05-04-100000-000";
    const fs::path db = make_db(pull_dir / "chat.db", messages_sql);
    macpull::MacPull record;
    record.pulled_at = at(4, 10);
    // Far from the real size of the folder, so the value found later must come from the record.
    record.bytes = 1234;
    record.has_messages = true;
    env.tmp.write(fs::relative(pull_dir / "mac-pull.json", env.tmp.path()).string(), macpull::record_text(record));
    const fs::path changes = pull_dir.parent_path() / "changes";
    // Two of the five logs qualify: those that end on 2 May and on 4 May, the latter exactly at
    // the time of the pull. The others end after the pull, are of another kind or belong to
    // another device.
    for (const auto& log : {log_of("mac:this", "messages", at(2, 10)), log_of("mac:this", "messages", at(4, 10)),
                            log_of("mac:this", "messages", at(5, 10)), log_of("mac:this", "whatsapp", at(3, 10)),
                            log_of("iphone:ABC", "messages", at(3, 10))}) {
        ASSERT_TRUE(changelog::save(changes, log));
    }

    auto lib = Library::open(ChatDbFile{db});
    ASSERT_TRUE(lib) << lib.error().message();
    EXPECT_EQ(lib->taken_at(), (TakenAt{at(4, 10), TakenAtOrigin::pulled}));
    EXPECT_EQ(lib->data_bytes(), 1234u);
    EXPECT_EQ(lib->mac_pull_dir(), pull_dir);
    EXPECT_EQ(ids(*lib), (std::vector<std::string>{"20240502100000000-messages", "20240504100000000-messages"}));

    // The same pull planted outside the application folder: its record still dates it, but its
    // "changes" folder could hold anything, so no logs are read.
    const fs::path planted = env.tmp / "Downloads/pull";
    fs::create_directories(planted);
    fs::copy_file(db, planted / "chat.db");
    fs::copy_file(pull_dir / "mac-pull.json", planted / "mac-pull.json");
    // This log has the right device, kind and time, so its folder is the one thing that can rule
    // it out.
    for (const auto& log : {log_of("mac:this", "messages", at(2, 10))}) {
        ASSERT_TRUE(changelog::save(env.tmp / "Downloads/changes", log));
    }
    auto outside = Library::open(ChatDbFile{planted / "chat.db"});
    ASSERT_TRUE(outside) << outside.error().message();
    EXPECT_EQ(outside->taken_at(), (TakenAt{at(4, 10), TakenAtOrigin::pulled}));
    EXPECT_TRUE(outside->change_logs().empty());

    // The same file copied elsewhere: its own time, no pull, no logs.
    fs::create_directories(env.tmp / "elsewhere");
    fs::copy_file(db, env.tmp / "elsewhere/chat.db");
    auto copy = Library::open(ChatDbFile{env.tmp / "elsewhere/chat.db"});
    ASSERT_TRUE(copy) << copy.error().message();
    // No record lies beside this copy, so the link to the pull is lost although the bytes are the
    // same.
    EXPECT_EQ(copy->taken_at().origin, TakenAtOrigin::modified);
    EXPECT_EQ(copy->data_bytes(), std::nullopt);
    EXPECT_EQ(copy->mac_pull_dir(), std::nullopt);
    EXPECT_TRUE(copy->change_logs().empty());
}

TEST(LibraryOpen, RebuiltPullReadsTheStoresChangeLogsOnly) {
    Env env;
    const fs::path b = env.tmp / "rebuilt";
    make_db(Library::db_path(IphoneBackup{b, std::nullopt}), messages_sql);
    backup::PullInfo pull;
    pull.finished_at = at(4, 10);
    pull.device.udid = udid;
    ASSERT_TRUE(backup::write_pull_info(b, pull));
    // The logs are matched by this key, which is the udid from the pull record with a prefix.
    const std::string key = std::string("iphone:") + udid;

    const fs::path store_changes = platform::app_dir() / "Vault/changes";
    // Of these four, the log of 3 May at 10:00 is the one that fits; the others end after the
    // pull, are of another kind or belong to another device.
    for (const auto& log : {log_of(key, "messages", at(3, 10)), log_of(key, "messages", at(6, 10)),
                            log_of(key, "whatsapp", at(3, 10)), log_of("mac:this", "messages", at(3, 11))}) {
        ASSERT_TRUE(changelog::save(store_changes, log));
    }
    // Folders outside the application folder, or not called "changes", could hold anything.
    const fs::path planted = env.tmp / "Downloads/changes";
    const fs::path misnamed = platform::app_dir() / "Vault/logs";
    // Both folders get a log that would fit by device, kind and time, so an empty result shows
    // that the folder itself was refused.
    for (const fs::path& folder : {planted, misnamed}) ASSERT_TRUE(changelog::save(folder, log_of(key, "messages", at(2, 10))));

    struct Case {
        std::string changes_dir;
        std::vector<std::string> logs;
    };
    // The first entry has spaces before the path and a newline after it, which are trimmed. The
    // last is a relative path, and it gives no logs even though a folder of that name exists in
    // the application folder.
    const Case cases[] = {
        {"  " + store_changes.string() + "\n", {"20240503100000000-messages"}},
        {planted.string(), {}},
        {misnamed.string(), {}},
        {"Vault/changes", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.changes_dir);
        // Each round replaces the file and opens the backup again, so one case does not carry over
        // into the next.
        env.tmp.write("rebuilt/changes.dir", c.changes_dir);
        auto lib = Library::open(IphoneBackup{b, std::nullopt});
        ASSERT_TRUE(lib) << lib.error().message();
        EXPECT_EQ(ids(*lib), c.logs);
    }
}

TEST(LibraryOpen, SnapshotFoldersStayApartAndFollowTheirLibrary) {
    Env env;
    const fs::path db = make_db(env.tmp / "a/chat.db", messages_sql);
    auto first = Library::open(ChatDbFile{db});
    auto second = Library::open(ChatDbFile{db});
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->snapshot_dir(), second->snapshot_dir());
    const std::string prefix = "tk-snapshot-" + std::to_string(platform::current_pid()) + "-";
    EXPECT_TRUE(first->snapshot_dir().filename().string().starts_with(prefix));
    // The process id in the folder name can be read back, so a folder can be traced to the process
    // that made it.
    EXPECT_EQ(temp_owner(first->snapshot_dir().filename().string()), platform::current_pid());

    const fs::path dir = first->snapshot_dir();
    Library moved = std::move(*first);
    // The first holder now has a moved-from library. Destroying it must leave the folder alone,
    // since ownership went to moved.
    first = std::unexpected(Error::other("dropped"));
    EXPECT_TRUE(fs::exists(dir)) << "the moved library still owns it";
    // Assigning over a library removes the folder it held and takes over the other one, so one of
    // the two folders remains.
    moved = std::move(*second);
    EXPECT_FALSE(fs::exists(dir)) << "replaced, so removed";
    EXPECT_EQ(env.snapshot_folders().size(), 1u);
}


TEST(LibraryOpen, CallHistoryTakesItsEarliestCallAndTheRightAddressBooks) {
    Env env;
    // The earlier call is in the second row, so taking the first row would give the wrong time.
    // The other date has a fraction, which the reader must accept.
    const char* sql = "create table ZCALLRECORD(Z_PK, ZDATE); insert into ZCALLRECORD values (1, 700000000.5), (2, 600000000);";
    const fs::path live = make_db(env.tmp / "home/Library/Application Support/CallHistoryDB/CallHistory.storedata", sql);
    tk_test::write_mac_addressbook(env.tmp / "home/Library/Application Support/AddressBook/AddressBook-v22.abcddb",
                                   {{.first = "Bob", .emails = {"bob@example.com"}}});
    fs::create_directories(env.tmp / "copied");
    fs::copy_file(live, env.tmp / "copied/CallHistory.storedata");
    // Cy has two numbers and Bob one address, so the contact counts of 2 and 1 tell which book was
    // read. They count addresses, not people.
    tk_test::write_mac_addressbook(env.tmp / "copied/AddressBook-v22.abcddb",
                                   {{.first = "Cy", .phones = {"+1 555 0101", "+1 555 0102"}}});

    auto mine = Library::open(CallHistory{live});
    ASSERT_TRUE(mine) << mine.error().message();
    // The stored dates count seconds from 2001, so the offset of that epoch is added to get Unix
    // time.
    EXPECT_EQ(mine->first_call_at(), UtcTime::from_unix(time::apple_epoch_unix + 600'000'000));
    EXPECT_EQ(mine->contacts().size(), 1u) << "this Mac's address books";
    auto copy = Library::open(CallHistory{env.tmp / "copied/CallHistory.storedata"});
    ASSERT_TRUE(copy) << copy.error().message();
    EXPECT_EQ(copy->contacts().size(), 2u) << "the books beside the copy";

    make_db(env.tmp / "chat.db", messages_sql);
    auto messages = Library::open(ChatDbFile{env.tmp / "chat.db"});
    ASSERT_TRUE(messages);
    // A library of another kind has no first call, and asking for it gives an empty value, not an
    // error.
    EXPECT_EQ(messages->first_call_at(), std::nullopt);
}

}  // namespace
}  // namespace tk_core::library
