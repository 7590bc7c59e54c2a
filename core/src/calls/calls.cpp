/*
 * Reads the Mac's call history database and presents its calls as chats and messages. load gathers
 * the participants of all calls first, then reads the call records and attaches the participants
 * to them. groups puts calls with the same set of people under one number, which serves as the
 * chat id. chats and messages each load and group afresh, so the ids passed to messages fit those
 * given by chats only while the database yields the same rows in the same order. An absent call
 * table gives empty results, while an error during stepping is passed on.
 */
#include "calls/calls.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/schema.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"

namespace tk_core::calls {

namespace {

constexpr std::string_view service_name = "Calls";
constexpr std::string_view middle_dot = " \u00B7 ";

using Participants = std::unordered_map<std::int64_t, std::vector<std::string>>;

// Core Data numbers the join table of calls and handles and both its columns per model version
// ("Z_2REMOTEPARTICIPANTHANDLES" with "Z_4REMOTEPARTICIPANTHANDLES" in one file,
// "Z_3REMOTEPARTICIPANTHANDLES" in another): all three are found by their names, never by number.
// A join table that is absent reads as no participants; one that breaks while read fails.
std::expected<Participants, library::Error> load_participants(sqlite::Connection& db) {
    Participants out;
    const auto join = schema::numbered_table(db, "REMOTEPARTICIPANTHANDLES");
    if (!join) return out;
    auto columns = schema::Table::read(db, *join);
    // A schema that cannot be read, like a missing column below, gives no participants; read_row
    // then falls back to the address in the call record.
    if (!columns) return out;
    const auto call = columns->numbered("REMOTEPARTICIPANTCALLS");
    const auto handle = columns->numbered("REMOTEPARTICIPANTHANDLES");
    if (!call || !handle) return out;
    // Table and column names cannot be bound as parameters, so the names found in the schema are
    // put into the text. Ordering by the handle's key gives the people of a call a steady order,
    // which titles and message texts follow.
    auto st = db.prepare(fmt::format(
        "select j.{}, h.ZVALUE from {} j join ZHANDLE h on h.Z_PK = j.{} where h.ZVALUE is not null order by h.Z_PK",
        *call, *join, *handle));
    if (!st) return out;
    const auto end = st->for_each([&](const sqlite::Statement& row) {
        auto call_id = row.integer(0);
        auto value = row.utf8_text(1);
        // A call with several handles comes back as several rows, gathered here under the call's
        // key.
        if (call_id && value) out[*call_id].push_back(std::move(*value));
    });
    if (end == sqlite::Step::error) return std::unexpected(library::Error::from_database(st->error()));
    return out;
}

// Older and newer databases lack some columns (ZHASMESSAGE, ZSERVICE_PROVIDER ...): each column
// but the key reads as NULL when it is missing.
std::optional<std::string> records_sql(sqlite::Connection& db) {
    auto t = schema::Table::read(db, "ZCALLRECORD");
    if (!t || !t->exists()) return std::nullopt;
    // The order of the columns is a contract with read_row, which reads them by position from 0
    // (Z_PK) to 10 (ZHASMESSAGE). Ordering by date and then by key fixes the sequence of calls,
    // from which groups derives its numbers; calls without a date come first, as SQLite sorts NULL
    // lowest.
    return fmt::format(
        "select r.Z_PK, {}, {}, {}, {}, {}, {}, {}, coalesce({},''), {}, {} from ZCALLRECORD r order by {}, r.Z_PK",
        t->column("r", "ZUNIQUE_ID"), t->column("r", "ZDATE"), t->column("r", "ZDURATION"),
        t->column("r", "ZCALLTYPE"), t->column("r", "ZORIGINATED"), t->column("r", "ZANSWERED"),
        t->column("r", "ZDISCONNECTED_CAUSE"), t->column("r", "ZSERVICE_PROVIDER"), t->column("r", "ZADDRESS"),
        t->column("r", "ZHASMESSAGE"), t->column("r", "ZDATE"));
}

// Keeps three states: NULL stays unknown and does not become false, and later wording depends on
// the difference.
std::optional<bool> flag(std::optional<std::int64_t> v) {
    if (!v) return std::nullopt;
    return *v != 0;
}

std::optional<Row> read_row(const sqlite::Statement& row, const Participants& participants) {
    auto id = row.integer(0);
    auto unique_id = row.opt_utf8_text(1);
    auto date = row.opt_real(2);
    auto duration = row.opt_real(3);
    auto call_type = row.opt_integer(4);
    auto originated = row.opt_integer(5);
    auto answered = row.opt_integer(6);
    auto cause = row.opt_integer(7);
    auto provider = row.utf8_text(8);
    auto address = row.opt_utf8_text(9);
    auto has_message = row.opt_integer(10);
    // The outer optional says whether the column could be read, the inner one whether it held a
    // value. A NULL date therefore keeps the row, while a column that fails to read drops the
    // whole row.
    if (!id || !unique_id || !date || !duration || !call_type || !originated || !answered || !cause || !provider ||
        !address || !has_message) {
        return std::nullopt;
    }
    Row r;
    r.id = *id;
    r.unique_id = std::move(*unique_id);
    // A missing date becomes 0 seconds since 2001, which is the very moment that stands for no
    // date.
    r.date = date->value_or(0);
    r.duration = duration->value_or(0);
    r.call_type = call_type->value_or(0);
    r.originated = flag(*originated);
    r.answered = flag(*answered);
    r.disconnected_cause = *cause;
    r.service_provider = std::move(*provider);
    // Handles from the join table win. The address of the record is used only when there are none,
    // and with neither the call has no participants.
    if (auto it = participants.find(r.id); it != participants.end() && !it->second.empty()) {
        r.participants = it->second;
    } else if (*address && !(*address)->empty()) {
        r.participants.push_back(std::move(**address));
    }
    r.has_message = flag(*has_message);
    return r;
}

std::string group_key(const std::vector<std::string>& handles) {
    std::vector<std::string> keys;
    keys.reserve(handles.size());
    for (const auto& h : handles) keys.push_back(contacts::key(h));
    // Sorting makes the key independent of order: a call with B and A gets the same key as one
    // with A and B. A call without participants gives the empty key, so all such calls share one
    // group.
    std::sort(keys.begin(), keys.end());
    return fmt::format("{}", fmt::join(keys, "|"));
}

// The contact name of a handle, else the handle.
std::string name_or_handle(std::string_view handle, const contacts::Contacts& contacts) {
    auto p = person(handle, contacts);
    return p.name ? std::move(*p.name) : std::move(p.handle);
}

std::string names_of(const std::vector<std::string>& handles, const contacts::Contacts& contacts) {
    std::string out;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        if (i > 0) out += ", ";
        out += name_or_handle(handles[i], contacts);
    }
    return out;
}

std::string service_label(const std::string& provider) {
    // An empty provider is what the query returns for NULL, and it counts as the phone service.
    if (provider.empty() || provider == "com.apple.Telephony") return "Phone";
    if (provider == "com.apple.FaceTime") return "FaceTime";
    // The suffix test also accepts the identifier with a prefix in front of it.
    if (provider == "net.whatsapp.WhatsApp" || provider.ends_with(".net.whatsapp.WhatsApp")) return "WhatsApp";
    return provider;
}

std::string kind_phrase(std::int64_t type, const std::string& service) {
    switch (type) {
        case 1: return "phone call";
        case 8: return "FaceTime video call";
        case 16: return "FaceTime audio call";
        default: break;
    }
    if (service == "FaceTime") return fmt::format("FaceTime call (type {})", type);
    // An unlisted type keeps its number in the text: type 3 from the phone service reads "Phone
    // call (call history type 3)".
    return fmt::format("{} call (call history type {})", service, type);
}

std::string duration_note(const Row& row) {
    const bool recorded = row.duration > 0;
    const auto length = [&] { return fmt::format("{}{}", middle_dot, time::fmt_duration(row.duration)); };
    // For an outgoing call the answered flag is not consulted; the note rests on the duration
    // alone.
    if (row.originated == true) return recorded ? length() : fmt::format("{}no duration recorded", middle_dot);
    // Reached when the call is incoming or its direction is unknown. If the answered flag is
    // unknown too and no duration is recorded, the note stays empty, since nothing can be said.
    if (!row.answered || *row.answered) {
        if (recorded) return length();
        return row.answered ? fmt::format("{}answered, no duration recorded", middle_dot) : std::string();
    }
    // A call flagged as not answered may still carry a duration; both facts are then given, the
    // length first.
    return recorded ? fmt::format("{}{}recorded as not answered", length(), middle_dot)
                    : fmt::format("{}not answered", middle_dot);
}

model::CallMedia media_of(std::int64_t type) {
    if (type == 1 || type == 16) return model::CallMedia::voice;
    if (type == 8) return model::CallMedia::video;
    return model::CallMedia::other;
}

// The texts come from the read's pool, so that the calls of one person share them.
model::Message call_message(const Row& row, std::int64_t chat_id, const contacts::Contacts& contacts,
                            model::TextPool& texts) {
    const auto service = service_label(row.service_provider);
    const auto kind = kind_phrase(row.call_type, service);
    const auto names = names_of(row.participants, contacts);

    model::Message m;
    // The two prefixes keep the sources of the id apart: a row with key 17 and no unique id gives
    // "call-row:17", which cannot equal a "call:17" made from a unique id.
    m.guid = row.unique_id ? fmt::format("call:{}", *row.unique_id) : fmt::format("call-row:{}", row.id);
    m.chat_id = chat_id;
    m.row_id = row.id;
    // A date that cannot be converted falls back to the epoch, which counts as a missing date in
    // the figures.
    m.date = time::seconds_since_2001(row.date).value_or(time::UtcTime::apple_epoch());
    m.is_from_me = row.originated == true;
    // Comparing the optional with true or false leaves unknown out of both branches. An incoming
    // call with several people, or one of unknown direction, names the service as sender and sets
    // no handle, because no single caller is known.
    if (row.originated == true) {
        m.sender_label = texts.get("Me");
    } else if (row.originated == false && row.participants.size() == 1) {
        m.sender_label = texts.get(name_or_handle(row.participants.front(), contacts));
        m.sender_handle = texts.get(row.participants.front());
    } else {
        m.sender_label = texts.get(service);
    }
    m.service = texts.get(service);
    m.kind = model::MessageKind::call;
    // Tests whether the direction is known at all, not whether the call was outgoing; the value
    // itself is read in the else branch.
    if (!row.originated) {
        m.text = fmt::format("{} with {}", text::upper_first(kind), names);
    } else {
        m.text = *row.originated ? fmt::format("Outgoing {} to {}", kind, names)
                                 : fmt::format("Incoming {} from {}", kind, names);
    }
    m.text += duration_note(row);
    if (row.has_message == true) m.text += fmt::format("{}the call history records a message for this call", middle_dot);

    model::CallInfo call;
    call.service = service;
    call.participants = row.participants;
    call.duration_s = row.duration;
    call.outcome_code = row.disconnected_cause;
    call.recorded_together = 1;
    call.media = media_of(row.call_type);
    // Left unset when the direction is unknown, in step with the neutral "with" wording of the
    // text.
    if (row.originated) call.direction = *row.originated ? model::CallDirection::outgoing : model::CallDirection::incoming;
    call.answered = row.answered;
    call.has_message = row.has_message;
    m.call = std::move(call);
    return m;
}

std::optional<time::UtcTime> chat_date(double value) { return time::seconds_since_2001(value); }

}  // namespace

std::optional<std::filesystem::path> default_path() {
    return platform::home_place(platform::places::call_history_file);
}

std::expected<std::vector<Row>, library::Error> load(sqlite::Connection& db) {
    std::vector<Row> out;
    // Has to come before the records, as read_row looks up each call's people in this finished
    // map.
    const auto participants = load_participants(db);
    if (!participants) return std::unexpected(participants.error());
    const auto sql = records_sql(db);
    if (!sql) return out;
    auto st = db.prepare(*sql);
    if (!st) return out;
    const auto end = st->for_each([&](const sqlite::Statement& row) {
        if (auto r = read_row(row, *participants)) out.push_back(std::move(*r));
    });
    // Rows gathered before the failure are dropped, so a caller never takes a partial history for
    // a whole one.
    if (end == sqlite::Step::error) return std::unexpected(library::Error::from_database(st->error()));
    return out;
}

Groups groups(std::span<const Row> rows) {
    Groups g;
    std::unordered_map<std::string, std::int64_t> by_key;
    for (const auto& row : rows) {
        // The 0 is a placeholder, replaced at once when the key is new. Calls with A, B and A
        // again get the numbers 1, 2 and 1.
        auto [it, created] = by_key.try_emplace(group_key(row.participants), 0);
        if (created) {
            it->second = static_cast<std::int64_t>(g.list.size()) + 1;
            // The group keeps the handles as its first call spelled them; later calls with an
            // equal key add only their number.
            g.list.push_back(Group{it->second, row.participants});
        }
        g.of_call[row.id] = it->second;
    }
    return g;
}

model::Participant person(std::string_view handle, const contacts::Contacts& contacts) {
    return model::Participant{std::string(handle), std::string(service_name), contacts.lookup_detail(handle).first};
}

std::expected<std::vector<model::ChatSummary>, library::Error> chats(sqlite::Connection& db,
                                                                     const contacts::Contacts& contacts) {
    const auto rows = load(db);
    if (!rows) return std::unexpected(rows.error());
    const auto g = groups(*rows);
    struct Tally {
        std::int64_t count = 0;
        // The extremes start reversed so that the first call replaces both. Every group was
        // created by a call, so no tally keeps these starting values.
        double earliest = std::numeric_limits<double>::max();
        double latest = -std::numeric_limits<double>::max();
    };
    std::vector<Tally> tallies(g.list.size());
    for (const auto& row : *rows) {
        // Group numbers start at 1 and follow list order, so number minus 1 is the index. at()
        // finds every row because groups has entered each of them.
        auto& t = tallies[static_cast<std::size_t>(g.of_call.at(row.id) - 1)];
        ++t.count;
        t.earliest = std::min(t.earliest, row.date);
        t.latest = std::max(t.latest, row.date);
    }

    std::vector<model::ChatSummary> out;
    out.reserve(g.list.size());
    for (const auto& group : g.list) {
        const auto& t = tallies[static_cast<std::size_t>(group.number - 1)];
        model::ChatSummary c;
        c.id = group.number;
        c.title = group.participants.empty() ? "Calls with an unknown number"
                                             : fmt::format("Calls with {}", names_of(group.participants, contacts));
        c.is_group = group.participants.size() >= 2;
        c.service = service_name;
        for (const auto& h : group.participants) c.participants.push_back(person(h, contacts));
        c.call_count = t.count;
        // A call without a date entered the tally as 0, so its group can begin at 2001-01-01
        // 00:00:00 UTC.
        c.first_date = chat_date(t.earliest);
        c.last_date = chat_date(t.latest);
        out.push_back(std::move(c));
    }
    // Sorted last, because the steps above rely on positions that match the group numbers. Each
    // chat carries its id along, so the new order does not change it.
    model::sort_latest_first(out);
    return out;
}

std::expected<std::vector<model::Message>, library::Error> messages(sqlite::Connection& db,
                                                                    const contacts::Contacts& contacts,
                                                                    std::span<const std::int64_t> chat_ids) {
    const auto rows = load(db);
    if (!rows) return std::unexpected(rows.error());
    // Grouping covers all rows, not just the wanted ones; numbering a selection alone would give
    // other ids than chats does.
    const auto g = groups(*rows);
    const std::unordered_set<std::int64_t> wanted(chat_ids.begin(), chat_ids.end());
    std::vector<model::Message> out;
    model::TextPool texts;
    for (const auto& row : *rows) {
        const auto chat = g.of_call.at(row.id);
        // Messages keep the order of load, by date. An id that matches no group adds nothing, and
        // an empty selection gives an empty result.
        if (wanted.contains(chat)) out.push_back(call_message(row, chat, contacts, texts));
    }
    return out;
}

std::int64_t total(sqlite::Connection& db) {
    auto st = db.prepare("select count(*) from ZCALLRECORD");
    // A database without the table counts as 0 calls. The figure covers every record, including
    // any that read_row would drop.
    if (!st || st->step() != sqlite::Step::row) return 0;
    return st->integer(0).value_or(0);
}

std::optional<time::UtcTime> earliest(sqlite::Connection& db) {
    auto st = db.prepare("select min(ZDATE) from ZCALLRECORD");
    if (!st || st->step() != sqlite::Step::row) return std::nullopt;
    auto value = st->opt_real(0);
    // min() skips NULL dates and gives NULL when there is no date at all, which ends as no value.
    // Here a missing date is not turned into 0 as it is in load.
    if (!value || !*value) return std::nullopt;
    return time::seconds_since_2001(**value);
}

}  // namespace tk_core::calls
