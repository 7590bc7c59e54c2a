/*
 * Turns the rows of table `voicemail` into chats and messages. Both chats() and messages() read
 * the whole table through rows(), number the callers with chat_ids() and look each row's id up by
 * its contact key, so an id from one is valid in the other while the table stays the same. For
 * each wanted row, messages() also works out where the backup keeps the recording and the
 * transcript, reads the transcript and folds what it found into the message text. No state is kept
 * between calls; damaged values turn into fallbacks or notes, while a read that breaks off is
 * returned as an error.
 */
#include "calls/voicemail.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/decimal.hpp"
#include "common/display.hpp"
#include "common/files.hpp"
#include "common/plist.hpp"
#include "common/text.hpp"
#include "foundation/backup_files.hpp"
#include "foundation/snapshot_files.hpp"

namespace tk_core::voicemail {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view service_name = "Voicemail";
constexpr std::string_view unknown_caller = "Unknown caller";
constexpr std::int64_t earliest_plausible = 1'167'609'600;  // 2007-01-01 00:00:00 UTC
// Seconds in a day, the slack that unix_time and trash_note allow past the current time.
constexpr std::int64_t day = 86'400;

// Truncated toward zero, saturating at the 64-bit limits; not-a-number gives 0.
std::int64_t truncate(double v) {
    if (std::isnan(v)) return 0;
    // As a double this literal rounds up to 2^63, the first value that no longer fits, so >= is
    // needed. Casting an out-of-range double to an integer is undefined behaviour, hence the
    // checks before the cast.
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Blank text becomes none so that caller_handle moves on to its next choice: a sender of two
// spaces with callback number 12345 is filed under 12345.
std::optional<std::string> unless_blank(std::optional<std::string> s) {
    if (s && text::is_blank(*s)) return std::nullopt;
    return s;
}

// A number column read leniently: anything that is not a number is 0.
double number_or_zero(const sqlite::Statement& row, int column) { return row.real(column).value_or(0); }

// Reads by position, so the indexes must match the select list in rows(). For sender, callback and
// flags the outer optional says whether the column could be read and the inner one whether it
// holds a value: a NULL keeps the row, an unreadable value drops it. Duration and trashed date
// never drop a row, they become 0.
std::optional<Row> read_row(const sqlite::Statement& row) {
    auto rowid = row.integer(0);
    auto date = row.real(1);
    auto sender = row.opt_utf8_text(2);
    auto callback = row.opt_utf8_text(3);
    auto flags = row.opt_integer(6);
    if (!rowid || !date || !sender || !callback || !flags) return std::nullopt;
    return Row{*rowid,
               truncate(*date),
               unless_blank(std::move(*sender)),
               unless_blank(std::move(*callback)),
               number_or_zero(row, 4),
               number_or_zero(row, 5),
               *flags};
}

struct Caller {
    std::string handle;
    std::optional<std::string> name;
};

Caller caller_of(const Row& row, const contacts::Contacts& contacts) {
    auto handle = caller_handle(row);
    // The lookup has to come before the return, which moves the handle away.
    auto name = contacts.lookup_detail(handle).first;
    return {std::move(handle), std::move(name)};
}

// Sets only what identifies the chat; chats() fills in the counts and dates. Without a contact
// name the title shows the handle, while the participant's name stays empty.
model::ChatSummary new_chat(std::int64_t id, const Caller& caller) {
    model::ChatSummary c;
    c.id = id;
    c.title = fmt::format("Voicemail from {}", caller.name.value_or(caller.handle));
    c.service = service_name;
    c.participants.push_back(model::Participant{caller.handle, std::string(service_name), caller.name});
    return c;
}

std::optional<std::string> trash_note(double trashed_date) {
    // Written as a negation so that not-a-number is turned away together with 0 and negative
    // values.
    if (!(trashed_date > 0)) return std::nullopt;
    const auto whole = truncate(trashed_date);
    std::optional<time::UtcTime> at;
    // The value is not negative here, so only the upper limit can be passed when the 2001 epoch is
    // shifted to 1970. A number too large for the sum leaves `at` empty and is printed as stored.
    if (whole <= std::numeric_limits<std::int64_t>::max() - time::apple_epoch_unix) {
        at = time::UtcTime::from_unix(whole + time::apple_epoch_unix);
    }
    const auto latest = time::UtcTime::now().plus(day);
    // Without a current time there is no upper bound and the date is accepted. A stored 86400
    // reads as 2001-01-02 00:00 UTC; a date more than a day ahead falls through to the raw number.
    if (at && (!latest || *at <= *latest)) {
        return fmt::format("Marked as deleted in the Phone app (trashed_date {})", at->format("%Y-%m-%d %H:%M UTC"));
    }
    return fmt::format("Marked as deleted in the Phone app (trashed_date as stored: {})", decimal::plain(trashed_date));
}

std::optional<std::string> transcript_note(const Transcript& t) {
    using namespace transcript_result;
    if (std::holds_alternative<NoFile>(t)) return std::nullopt;
    if (std::holds_alternative<Unrecognised>(t)) return "A transcript file is present but its format was not recognised";
    const auto& found = std::get<Found>(t);
    if (found.text.empty()) return "The iPhone's transcript is empty";
    // Rounded to two places, so 0.876 shows as 0.88; without a stored confidence the bracket is
    // left out altogether.
    const auto confidence =
        found.confidence ? fmt::format(" (confidence {:.2f} as stored)", *found.confidence) : std::string();
    return fmt::format("Transcript made by the iPhone{}, not checked against the audio: \u201C{}\u201D", confidence,
                       found.text);
}

// The first line is always there, and each later one is added only when it has something to say. A
// zero, negative or missing duration gives "no duration recorded".
std::string note_text(const Row& row, const Transcript& t) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("Voicemail \u00B7 {}",
                                row.duration > 0 ? time::fmt_duration(row.duration) : "no duration recorded"));
    // The same test by which messages() picks the placeholder date, so the reader is told when the
    // date shown is not the stored one.
    if (!unix_time(row.date)) {
        lines.push_back(fmt::format(
            "Time as stored: {} (not a plausible Unix time, so the entry is placed at the start)", row.date));
    }
    if (auto note = transcript_note(t)) lines.push_back(std::move(*note));
    if (auto note = trash_note(row.trashed_date)) lines.push_back(std::move(*note));
    // Tests whether flags are stored, not their value: a stored 0 still gets a line.
    if (row.flags) lines.push_back(fmt::format("Flags as stored: {}", *row.flags));
    return fmt::format("{}", fmt::join(lines, "\n"));
}

model::Attachment recording(const fs::path& backup_dir, std::int64_t rowid) {
    model::Attachment a;
    a.name = fmt::format("{}.amr", rowid);
    a.mime_type = "audio/amr";
    const auto path = audio_file(backup_dir, rowid);
    a.path = display::path(path);
    std::error_code ec;
    // With no backup folder the recording is reported as missing without touching the disk, though
    // it still carries the path it would have inside a backup.
    if (!backup_dir.empty() && library::holds(backup_dir, path)) {
        a.state = model::AttachmentState::present;
        // The error_code overload keeps an unreadable size from throwing; the attachment then
        // stays present with size 0.
        const auto size = fs::file_size(path, ec);
        a.size = ec ? 0 : size;
    } else {
        a.state = model::AttachmentState::missing;
    }
    return a;
}

// Backup files are named by the SHA-1 of domain and path: row 7 with "amr" hashes
// "HomeDomain-Library/Voicemail/7.amr". The first two hex digits name the subfolder. The result is
// only a location, and callers must check for an empty backup folder before opening it.
fs::path located(const fs::path& backup_dir, std::int64_t rowid, std::string_view extension) {
    const auto name = library::sha1_hex(fmt::format("HomeDomain-Library/Voicemail/{}.{}", rowid, extension));
    // Without a backup folder there is nothing to look at: a relative path would look in the working folder.
    if (backup_dir.empty()) return fs::path(name.substr(0, 2)) / name;
    return library::backup_file(backup_dir, name);
}

}  // namespace

std::string caller_handle(const Row& row) {
    if (row.sender) return *row.sender;
    if (row.callback_num) return *row.callback_num;
    return std::string(unknown_caller);
}

bool has_col(sqlite::Connection& db, std::string_view column) {
    const auto columns = db.columns("voicemail");
    return columns && std::ranges::find(*columns, column) != columns->end();
}

std::expected<std::vector<Row>, library::Error> rows(sqlite::Connection& db) {
    std::vector<Row> out;
    const auto columns = db.columns("voicemail");
    if (!columns) return std::unexpected(library::Error::from_database(columns.error()));
    // Puts a literal in place of a column the table lacks, so the select keeps its seven positions
    // for read_row. Without `flags`, for example, the last item is NULL and every row has no
    // flags.
    auto chosen = [&](std::string_view column, std::string_view fallback) {
        return std::ranges::find(*columns, column) != columns->end() ? column : fallback;
    };
    const auto sql =
        fmt::format("select ROWID, coalesce(date, 0), {}, {}, coalesce({}, 0), coalesce({}, 0), {} from voicemail "
                    "order by date, ROWID",
                    chosen("sender", "NULL"), chosen("callback_num", "NULL"), chosen("duration", "0"),
                    chosen("trashed_date", "0"), chosen("flags", "NULL"));
    auto st = db.prepare(sql);
    // A statement that cannot be prepared, as when the table does not exist, counts as no
    // voicemail and not as a failure.
    if (!st) return out;
    const auto end = st->for_each([&](const sqlite::Statement& row) {
        if (auto r = read_row(row)) out.push_back(std::move(*r));
    });
    // An error part way discards the rows already collected, so a caller never takes a partial
    // list for the whole.
    if (end == sqlite::Step::error) return std::unexpected(library::Error::from_database(st->error()));
    return out;
}

// Must be given all rows, since a subset would number the callers differently.
std::map<std::string, std::int64_t> chat_ids(std::span<const Row> rows) {
    std::map<std::string, std::int64_t> ids;
    for (const auto& row : rows) {
        // The size is taken before the insertion, and a known key keeps its number: keys A, B, A,
        // C give A 1, B 2 and C 3.
        ids.try_emplace(contacts::key(caller_handle(row)), static_cast<std::int64_t>(ids.size()) + 1);
    }
    return ids;
}

std::expected<std::vector<model::ChatSummary>, library::Error> chats(sqlite::Connection& db,
                                                                     const contacts::Contacts& contacts) {
    const auto all = rows(db);
    if (!all) return std::unexpected(all.error());
    const auto ids = chat_ids(*all);
    std::map<std::int64_t, model::ChatSummary> by_id;
    for (const auto& row : *all) {
        const auto handle = caller_handle(row);
        // Cannot miss, because the ids were built from these same rows.
        const auto id = ids.at(contacts::key(handle));
        const auto t = unix_time(row.date);
        auto it = by_id.find(id);
        if (it == by_id.end()) {
            // The title and name come from the caller's first row, even if later rows write the
            // handle differently under the same key.
            it = by_id.emplace(id, new_chat(id, caller_of(row, contacts))).first;
            // If the first row has no plausible time both dates start empty, and the next row that
            // has one fills both.
            it->second.first_date = it->second.last_date = t;
        }
        auto& chat = it->second;
        ++chat.message_count;
        // Counted for each row whether or not the recording exists, matching messages(), which
        // attaches one to every message.
        ++chat.attachment_count;
        // A voicemail without a plausible time leaves the chat's dates alone.
        if (t) {
            if (!chat.first_date || *t < *chat.first_date) chat.first_date = t;
            if (!chat.last_date || *t > *chat.last_date) chat.last_date = t;
        }
    }
    std::vector<model::ChatSummary> out;
    out.reserve(by_id.size());
    for (auto& [id, chat] : by_id) out.push_back(std::move(chat));
    model::sort_latest_first(out);
    return out;
}

std::expected<std::vector<model::Message>, library::Error> messages(sqlite::Connection& db,
                                                                    const contacts::Contacts& contacts,
                                                                    const fs::path& backup_dir,
                                                                    std::span<const std::int64_t> chat_ids_wanted) {
    const auto all = rows(db);
    if (!all) return std::unexpected(all.error());
    const auto ids = chat_ids(*all);
    // Repeated ids collapse here, and ids that belong to no caller simply match nothing.
    const std::unordered_set<std::int64_t> wanted(chat_ids_wanted.begin(), chat_ids_wanted.end());
    std::vector<model::Message> out;
    // The messages of one caller share their texts.
    model::TextPool texts;
    for (const auto& row : *all) {
        // Numbers come from all rows before the filter, which keeps them equal to those of
        // chats().
        const auto chat = ids.at(contacts::key(caller_handle(row)));
        if (!wanted.contains(chat)) continue;
        const auto caller = caller_of(row, contacts);
        const auto held = backup_dir.empty() ? std::nullopt
                                             : library::held_path(backup_dir, transcript_file(backup_dir, row.rowid));
        const auto t = held ? transcript(*held) : Transcript{transcript_result::NoFile{}};
        model::Message m;
        // Built from the stored date, not the placeholder: row 7 with date 1700000000 gives
        // "vm:7:1700000000".
        m.guid = fmt::format("vm:{}:{}", row.rowid, row.date);
        m.chat_id = chat;
        m.row_id = row.rowid;
        // The 2001 placeholder lies before the earliest plausible time, 2007, so such entries sort
        // ahead of the dated ones.
        m.date = unix_time(row.date).value_or(time::UtcTime::apple_epoch());
        m.sender_label = texts.get(caller.name.value_or(caller.handle));
        m.sender_handle = texts.get(caller.handle);
        m.service = texts.get(service_name);
        m.kind = model::MessageKind::message;
        m.text = note_text(row, t);
        m.attachments.push_back(recording(backup_dir, row.rowid));
        out.push_back(std::move(m));
    }
    return out;
}

// Counts in SQL, so rows that read_row would leave out are included and the result can exceed the
// number of messages.
std::int64_t total(sqlite::Connection& db) {
    auto st = db.prepare("select count(*) from voicemail");
    if (!st || st->step() != sqlite::Step::row) return 0;
    return st->integer(0).value_or(0);
}

bool has_rows(const fs::path& file) {
    // Never opened in place: a private copy creates nothing beside the original.
    auto copy = library::DatabaseCopy::make(file);
    if (!copy) return false;
    auto db = sqlite::Connection::open(copy->path(), {.mode = sqlite::Mode::read_write, .no_mutex = true});
    return db && total(*db) > 0;
}

std::optional<time::UtcTime> unix_time(std::int64_t seconds) {
    // Also catches 0, which is what rows() gives for a missing date.
    if (seconds < earliest_plausible) return std::nullopt;
    auto t = time::UtcTime::from_unix(seconds);
    // If the current time cannot be had, only the lower bound applies.
    const auto latest = time::UtcTime::now().plus(day);
    if (!t || (latest && *t > *latest)) return std::nullopt;
    return t;
}

fs::path audio_file(const fs::path& backup_dir, std::int64_t rowid) { return located(backup_dir, rowid, "amr"); }

fs::path transcript_file(const fs::path& backup_dir, std::int64_t rowid) {
    return located(backup_dir, rowid, "transcript");
}

Transcript transcript(const fs::path& path) {
    using namespace transcript_result;
    std::error_code ec;
    // A missing path or a folder is NoFile and adds nothing to the message; from here on every
    // failure is Unrecognised, which note_text mentions.
    if (!fs::is_regular_file(path, ec)) return NoFile{};
    auto bytes = files::read_file(path);
    if (!bytes) return Unrecognised{};
    auto root = plist::read(*bytes);
    if (!root) return Unrecognised{};
    const auto* top = root->as_dict();
    const auto* entry = top ? top->find("transcriptionString") : nullptr;
    const auto* text = entry ? entry->as_string() : nullptr;
    if (!text) return Unrecognised{};
    Found found{std::string(text::trim_white_space(*text)), std::nullopt};
    // `top` is set whenever `text` is, so it needs no second check. The confidence may be stored
    // as a real or a whole number, 1 becoming 1.0; another type leaves it empty and the transcript
    // is still used.
    if (const auto* c = top->find("confidence")) {
        if (auto real = c->as_real()) {
            found.confidence = *real;
        } else if (auto whole = c->as_int64()) {
            found.confidence = static_cast<double>(*whole);
        }
    }
    return found;
}

}  // namespace tk_core::voicemail
