/*
 * Writes a set of invented iPhone backups to disk and returns a Demo value describing each sample,
 * its sources and whose phone it is. The build wipes and recreates the root, makes one directory
 * per backup, fills it with databases, adds the pull details and only then assembles the result.
 * The WhatsApp and call databases take their tables from the embedded captures and their rows from
 * fixed arrays, and small helpers encode the protobuf blobs by hand. The first reported failure
 * ends the build and leaves what was already written in place. Rows refer to each other by literal
 * keys, so these must agree between statements.
 */
#include "demo/demo.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "backup/pull_info.hpp"
#include "common/store_file.hpp"
#include "demo/captures.hpp"
#include "demo/statements.hpp"
#include "foundation/backup_files.hpp"
#include "platform/platform.hpp"

namespace tk_core::demo {

namespace fs = std::filesystem;
using time::UtcTime;

namespace {

// A UDID ends up in three places that have to agree: the backup's directory name, its pull details
// and the "iphone:" key in the owners map.
constexpr std::string_view my_udid = "00008130-00DE30DE30DE3001";
constexpr std::string_view ruvik_udid = "00008101-00DE30DE30DE3002";
constexpr std::string_view my_model = "iPhone 15 Pro (iPhone16,1)";
constexpr std::string_view ruvik_model = "iPhone 13 (iPhone14,5)";

constexpr std::string_view note =
    "Sample data written by Threadkeep's demo mode. Every person, number and message is invented.\n";

// The main contact's second number as a WhatsApp user identifier.
constexpr std::string_view contact_jid = "64215550199@s.whatsapp.net";
constexpr std::string_view my_number_digits = "15555550100";


// A new database at `path` with the tables of a capture below the member path.
std::expected<sqlite::Connection, library::Error> core_data_db(const fs::path& path, std::string_view capture,
                                                              std::span<const std::string_view> member_path) {
    // The database errors are of another type than this function returns, hence the conversion
    // after both steps.
    auto db = new_db(path);
    if (!db) return std::unexpected(library::Error::from_database(db.error()));
    if (auto r = create_core_data(*db, schema_tables(capture, member_path)); !r)
        return std::unexpected(library::Error::from_database(r.error()));
    return std::move(*db);
}

// Seconds since the Apple epoch, with fractions dropped. With that epoch at 978307200 in Unix
// time, 2024-06-01 09:00 UTC (1717232400) becomes 738925200.
double apple_seconds(UtcTime t) { return static_cast<double>(t.unix_seconds() - time::apple_epoch_unix); }

// The minutes are added as seconds to the full hour, so 14:30 is 14:00 plus 1800 seconds. The sum
// is dereferenced without a test, so the arguments must be ordinary dates.
UtcTime at_minute(int year, unsigned month, unsigned day, unsigned hour, unsigned minute) {
    return *at(year, month, day, hour).plus(static_cast<std::int64_t>(minute) * 60);
}

struct WaMessage {
    std::int64_t pk;
    bool from_me;
    UtcTime date;
    const char* text;
};

}  // namespace

// The chat session is inserted first as row 1, which each message names in ZCHATSESSION. The
// reaction and the quote come last, because they update message rows that must exist by then.
Status whatsapp_db(const fs::path& path) {
    const std::string_view member_path[] = {"dbs", "ChatStorage"};
    auto db = core_data_db(path, whatsapp_capture, member_path);
    if (!db) return std::unexpected(db.error());
    if (auto r = run(*db,
                     "INSERT INTO ZWACHATSESSION(Z_PK, Z_ENT, Z_OPT, ZCONTACTJID, ZPARTNERNAME, ZSESSIONTYPE, ZARCHIVED, "
                     "ZHIDDEN, ZREMOVED) VALUES (1, 4, 1, ?1, 'Ruvik Tolvane', 0, 0, 0, 0)",
                     contact_jid);
        !r)
        return r;
    if (auto r = run(*db,
                     "INSERT INTO ZWAPROFILEPUSHNAME(Z_PK, Z_ENT, Z_OPT, ZJID, ZPUSHNAME) "
                     "VALUES (1, 13, 1, ?1, 'Ruvik Tolvane')",
                     contact_jid);
        !r)
        return r;
    // The keys 4 and 5 are repeated as literals in the statements after the loop, so renumbering
    // these rows means changing those too.
    const WaMessage messages[] = {
        {1, false, at_minute(2024, 6, 1, 9, 0), "Switching to WhatsApp, my US number stops working next week."},
        {2, true, at_minute(2024, 6, 1, 9, 2), "No problem."},
        {3, false, at_minute(2024, 6, 3, 14, 10), "Did you get the deposit back?"},
        {4, true, at_minute(2024, 6, 3, 14, 30), "Not yet, the landlord is holding $300."},
        {5, false, at_minute(2024, 6, 3, 14, 31), "That's not right. Send me what he wrote."},
        {6, true, at_minute(2024, 6, 3, 14, 40), "Forwarding it now."},
    };
    for (const WaMessage& m : messages) {
        // Exactly one side is set: the contact is the sender of an incoming message and the
        // recipient of an outgoing one. The other side stays an empty optional.
        std::optional<std::string_view> from, to;
        (m.from_me ? to : from) = contact_jid;
        // Numbered parameters are reused: ?1 is both the primary key and the sort value, ?5 both
        // dates. The key is padded to twelve digits in the stanza identifier, so message 4 gets
        // 3EB0DEMO000000000004.
        if (auto r = run(*db,
                         "INSERT INTO ZWAMESSAGE(Z_PK, Z_ENT, Z_OPT, ZSTANZAID, ZTEXT, ZISFROMME, ZMESSAGETYPE, "
                         "ZMESSAGEDATE, ZSENTDATE, ZCHATSESSION, ZFROMJID, ZTOJID, ZMESSAGESTATUS, ZFLAGS, "
                         "ZGROUPEVENTTYPE, ZSORT)\n"
                         "             VALUES (?1, 10, 1, ?2, ?3, ?4, 0, ?5, ?5, 1, ?6, ?7, 8, 0, 0, ?1)",
                         m.pk, fmt::format("3EB0DEMO{:012}", m.pk), m.text, std::int64_t{m.from_me ? 1 : 0},
                         apple_seconds(m.date), from, to);
            !r)
            return r;
    }
    // Message 4 carries the contact's reaction, message 5 quotes message 4.
    std::string reaction = "\x0A\x02R1" + pb_bytes(2, contact_jid) + "\x1A\x04\xF0\x9F\x98\xAE" +
                           pb_int(static_cast<std::uint64_t>(at_minute(2024, 6, 3, 14, 31).unix_millis()));
    // Built from the inside out, because pb_bytes writes the length of a finished payload: the
    // reaction is wrapped as field 1, and that as field 7. The two literal bytes in front are
    // field 1 as a varint, its tag being 1 * 8 + 0.
    std::string receipt = "\x08\x03" + pb_bytes(7, pb_bytes(1, reaction));
    if (auto r = run(*db, "INSERT INTO ZWAMESSAGEINFO(Z_PK, Z_ENT, Z_OPT, ZMESSAGE, ZRECEIPTINFO) VALUES (1, 12, 1, 4, ?1)",
                     Blob{receipt});
        !r)
        return r;
    // The link is kept in both directions: the info row names message 4, and the message now names
    // info row 1.
    if (auto r = run(*db, "UPDATE ZWAMESSAGE SET ZMESSAGEINFO = 1 WHERE Z_PK = 4"); !r) return r;
    // This identifier must equal the one the loop generated for message 4, so a change to the
    // prefix or the padding there has to be repeated here.
    std::string quote = pb_bytes(5, "3EB0DEMO000000000004") + pb_bytes(6, my_number_digits);
    if (auto r = run(*db, "INSERT INTO ZWAMEDIAITEM(Z_PK, Z_ENT, Z_OPT, ZMESSAGE, ZFILESIZE, ZMETADATA) VALUES (1, 9, 1, 5, 0, ?1)",
                     Blob{quote});
        !r)
        return r;
    // Completes the two-way link for message 5, as was done for the info row of message 4.
    return run(*db, "UPDATE ZWAMESSAGE SET ZMEDIAITEM = 1 WHERE Z_PK = 5");
}

namespace {

// `handle` is the key of a ZHANDLE row and, less one, an index into the array of numbers. In the
// rows below, outgoing calls keep `answered` at 0 even when they have a duration.
struct Call {
    std::int64_t pk;
    UtcTime date;
    double duration;
    std::int64_t originated;
    std::int64_t answered;
    std::int64_t has_message;
    std::int64_t handle;
};

}  // namespace

Status call_history_db(const fs::path& path) {
    const std::string_view member_path[] = {"tables"};
    auto db = core_data_db(path, call_history_capture, member_path);
    if (!db) return std::unexpected(db.error());
    // The order fixes the handle keys: the first number becomes ZHANDLE row 1, the second row 2.
    const std::string_view numbers[] = {handle_of(Who::main), handle_of(Who::office)};
    if (auto r = run(*db, "INSERT INTO ZHANDLE(Z_PK, Z_ENT, Z_OPT, ZTYPE, ZVALUE) VALUES (1, 3, 1, 2, ?1), (2, 3, 1, 2, ?2)",
                     numbers[0], numbers[1]);
        !r)
        return r;
    const Call calls[] = {
        {1, at_minute(2024, 2, 14, 22, 10), 372, 0, 1, 0, 1},
        {2, at_minute(2024, 3, 4, 19, 30), 128, 1, 0, 0, 1},
        {3, at_minute(2024, 4, 10, 21, 45), 0, 0, 0, 1, 1},
        {4, at_minute(2024, 5, 22, 9, 30), 64, 1, 0, 0, 2},
    };
    for (const Call& c : calls) {
        // Handles count from 1 and the array from 0: call 4 has handle 2 and so takes numbers[1].
        // There is no range check, so a new handle needs an entry in the array and a row in
        // ZHANDLE.
        if (auto r = run(*db,
                         "INSERT INTO ZCALLRECORD(Z_PK, Z_ENT, Z_OPT, ZUNIQUE_ID, ZDATE, ZDURATION, ZCALLTYPE, "
                         "ZORIGINATED, ZANSWERED, ZSERVICE_PROVIDER, ZADDRESS, ZHASMESSAGE, ZREAD)\n"
                         "             VALUES (?1, 2, 1, ?2, ?3, ?4, 1, ?5, ?6, 'com.apple.Telephony', ?7, ?8, 1)",
                         c.pk, fmt::format("DEMO-CALL-{}", c.pk), apple_seconds(c.date), c.duration, c.originated,
                         c.answered, numbers[c.handle - 1], c.has_message);
            !r)
            return r;
        // The other party is stored twice: as text in the call record, and here as a link from the
        // call's key to its handle row.
        if (auto r = run(*db,
                         "INSERT INTO Z_2REMOTEPARTICIPANTHANDLES(Z_2REMOTEPARTICIPANTCALLS, "
                         "Z_4REMOTEPARTICIPANTHANDLES) VALUES (?1, ?2)",
                         c.pk, c.handle);
            !r)
            return r;
    }
    return {};
}

namespace {

fs::path file_in(const fs::path& backup_dir, std::string_view name) { return library::backup_file(backup_dir, name); }

// The Messages database and the address book every backup holds.
Status phone_databases(const fs::path& dir, int copy) {
    // `copy` selects the content: build passes 0 for the current phone, 1 for its March copy and 2
    // for the contact's phone. Messages and address book must get the same number to belong
    // together.
    if (auto r = messages_db(file_in(dir, library::backup_names::sms_db), copy, dir); !r) return r;
    auto rows = book_rows(copy);
    return address_book(file_in(dir, library::backup_names::address_book), rows);
}

// Any kind other than the first two yields the call history, which is how "calls" is handled. A
// new kind needs its own branch before the last line.
library::Source sample_source(std::string_view kind, const fs::path& dir) {
    if (kind == "messages") return library::IphoneBackup{dir, std::nullopt};
    if (kind == "whatsapp") return library::WhatsappBackup{dir, std::nullopt};
    return library::IphoneCalls{dir, std::nullopt};
}

// The root exists afresh and is this user's only; anything already there makes it fail.
Status create_root(const fs::path& root) {
    std::error_code ec;
    // Whatever is at the root is deleted, so callers must pass a path used for nothing else.
    // Errors here and from creating the parent are not examined, since mkdir then fails if the old
    // entry remains or the parent is missing.
    fs::remove_all(root, ec);
    if (root.has_parent_path()) fs::create_directories(root.parent_path(), ec);
    // mkdir is used because create_directories would accept an existing directory, and because the
    // mode applies from the moment the directory exists.
    if (::mkdir(root.c_str(), 0700) != 0)
        return std::unexpected(library::Error::from_io(IoError{root, std::error_code(errno, std::generic_category())}));
    return {};
}

}  // namespace

// The first source that cannot be converted fails the whole sample, so no partial list is
// returned.
json::Result<json::Value> to_json(const SampleSource& sample) {
    json::Value sources = json::Value::array();
    for (const auto& s : sample.sources) {
        auto v = library::to_json(s);
        if (!v) return std::unexpected(v.error());
        sources.push_back(std::move(*v));
    }
    json::Value v = json::Value::object();
    v["key"] = sample.key;
    v["label"] = sample.label;
    v["description"] = sample.description;
    v["sources"] = std::move(sources);
    return v;
}

// The process id keeps programs running at the same time apart. Within one process the path is the
// same each time, so a second build there replaces the first.
fs::path default_root() { return platform::temp_dir() / fmt::format("tk-demo-{}", platform::current_pid()); }

std::expected<Demo, library::Error> build(const fs::path& root) {
    if (auto r = create_root(root); !r) return std::unexpected(r.error());
    // Two backups share one UDID, so each needs a parent directory of its own.
    const fs::path today = root / "your-iphone-today" / my_udid;
    const fs::path march = root / "your-iphone-march-2024" / my_udid;
    const fs::path ruvik = root / "ruviks-iphone" / ruvik_udid;
    for (const fs::path& dir : {today, march, ruvik}) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected(library::Error::from_io(IoError{dir, ec}));
    }

    if (auto r = phone_databases(today, 0); !r) return std::unexpected(r.error());
    if (auto r = whatsapp_db(file_in(today, library::backup_names::whatsapp_chat_storage)); !r)
        return std::unexpected(r.error());
    if (auto r = call_history_db(file_in(today, library::backup_names::call_history)); !r)
        return std::unexpected(r.error());
    // The date is fixed, so "today" does not follow the clock.
    if (auto r = pull(today, my_udid, my_model, "Your iPhone", at(2026, 10, 30, 18)); !r) return std::unexpected(r.error());

    if (auto r = phone_databases(march, 1); !r) return std::unexpected(r.error());
    if (auto r = pull(march, my_udid, my_model, "Your iPhone", at(2024, 3, 15, 12)); !r) return std::unexpected(r.error());

    if (auto r = phone_databases(ruvik, 2); !r) return std::unexpected(r.error());
    if (auto r = pull(ruvik, ruvik_udid, ruvik_model, "Ruvik's iPhone", at(2026, 10, 28, 20)); !r)
        return std::unexpected(r.error());

    if (auto w = store_file::write_replacing(root / "SAMPLE-DATA.txt", note); !w)
        return std::unexpected(library::Error::from_io(w.error()));

    Demo demo;
    demo.root = root;
    // The sources listed must match the databases written above: only the first backup received
    // WhatsApp and call data, so the others offer messages alone.
    demo.samples = {
        {"today", "Your iPhone, copied today", "Messages, WhatsApp and calls with Ruvik, Orlen and the building group.",
         {sample_source("messages", today), sample_source("whatsapp", today), sample_source("calls", today)}},
        {"march", "Your iPhone, backup from March 2024",
         "An older copy of the same phone: holds two messages since deleted.",
         {sample_source("messages", march)}},
        {"ruvik", "Ruvik's iPhone",
         "Someone else's phone: your conversation from Ruvik's side, and Ruvik's chat with Halvie.",
         {sample_source("messages", ruvik)}},
    };
    // Owners are keyed by device, not by backup, so this one entry covers both the current copy
    // and the March one.
    demo.owners[fmt::format("iphone:{}", my_udid)] = {true, "Me", {std::string(handle_of(Who::user))}};
    demo.owners[fmt::format("iphone:{}", ruvik_udid)] = {false, "Ruvik Tolvane", {std::string(handle_of(Who::main))}};
    return demo;
}

// Z_PK loses its captured type and becomes SQLite's integer row key, so duplicate keys are
// refused; a table without that column gets no declared key. Columns Z_PK and ZTEXT of type
// VARCHAR give "Z_PK INTEGER PRIMARY KEY, ZTEXT VARCHAR". Names and types go into the SQL unquoted
// and must be valid there as they stand. A table with no columns makes the statement fail.
std::expected<void, sqlite::Error> create_core_data(sqlite::Connection& db, std::span<const Table> tables) {
    for (const Table& table : tables) {
        std::string columns;
        for (const auto& [name, type] : table.columns) {
            if (!columns.empty()) columns += ", ";
            columns += name == "Z_PK" ? "Z_PK INTEGER PRIMARY KEY" : fmt::format("{} {}", name, type);
        }
        if (auto r = db.exec(fmt::format("CREATE TABLE {} ({});", table.name, columns)); !r) return r;
    }
    return {};
}

Status pull(const fs::path& backup_dir, std::string_view udid, std::string_view model, std::string_view name,
            UtcTime date) {
    backup::PullInfo info;
    info.started_at = date;
    info.finished_at = date;
    info.device = {std::string(model), "27.2", std::string(name), std::string(udid), std::nullopt};
    info.mode = backup::BackupMode::messages_only;
    info.keep = true;
    info.encrypted = false;
    if (auto w = backup::write_pull_info(backup_dir, info); !w) return std::unexpected(library::Error::from_io(w.error()));
    return {};
}

UtcTime at(int year, unsigned month, unsigned day, unsigned hour) {
    // An impossible date, such as month 13, gives the Apple epoch instead of an error, so a typing
    // mistake shows up as a date in 2001.
    return UtcTime::from_civil(year, month, day, hour).value_or(UtcTime::apple_epoch());
}

namespace {
// Writes seven bits per byte, lowest first, with the high bit set on all but the last byte. 300
// leaves 0x2C, written as AC, then 2, written as 02. Zero still produces one byte.
void put_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}
}  // namespace

std::string pb_int(std::uint64_t value) {
    // The tag is fixed at 0x20, which is 4 * 8 + 0, so this helper can write field 4 and no other.
    // The value 300 becomes 20 AC 02.
    std::string out("\x20", 1);
    put_varint(out, value);
    return out;
}

// Writes tag, length and payload, where 2 is the wire type for length-delimited data. Field 5 with
// a 20-byte identifier starts 2A 14, as 5 * 8 + 2 is 42. The tag is a varint too, so fields from
// 16 up take more than one byte. Empty input still writes the tag and a zero length.
std::string pb_bytes(std::uint32_t field, std::string_view bytes) {
    std::string out;
    put_varint(out, static_cast<std::uint64_t>(field) * 8 + 2);
    put_varint(out, bytes.size());
    out.append(bytes);
    return out;
}

}  // namespace tk_core::demo
