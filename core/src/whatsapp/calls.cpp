/*
 * Loads the calls recorded in a WhatsApp database and turns each one into a chat message.
 * load_calls reads the participants into memory first, then runs one query built from the columns
 * the tables turn out to have, and converts it row by row. call_message works later on a single
 * converted row, without the database, resolving JIDs to names and composing the text. A table
 * that is absent, or a query that does not prepare, gives an empty result, while an error during
 * the stepping of rows is returned to the caller.
 */
#include "whatsapp/calls.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/schema.hpp"
#include "common/text.hpp"

namespace tk_core::whatsapp {

namespace {

using Participants = std::unordered_map<std::int64_t, std::vector<std::string>>;

// Core Data numbers the relationship columns ("Z1PARTICIPANTS", "Z1CALLEVENTS") per model
// version, and older files lack some columns: each is found from the table's own columns, and a
// missing one reads as NULL.
std::expected<Participants, library::Error> load_participants(sqlite::Connection& db) {
    Participants out;
    auto table = schema::Table::read(db, "ZWACDCALLEVENTPARTICIPANT");
    if (!table || !table->exists()) return out;
    auto st = db.prepare(fmt::format(
        "select {}, {} from ZWACDCALLEVENTPARTICIPANT p where p.ZJIDSTRING is not null order by p.Z_PK",
        table->numbered_column("p", "PARTICIPANTS"), table->column("p", "ZJIDSTRING")));
    // The where clause names ZJIDSTRING directly, so a table without that column fails to prepare;
    // the calls then load without participants.
    if (!st) return out;
    const auto end = st->for_each([&](const sqlite::Statement& row) {
        auto key = row.integer(0);
        auto jid = row.utf8_text(1);
        if (key && jid) out[*key].push_back(std::move(*jid));
    });
    // An error partway would leave the lists incomplete with no sign of it, so the partial result
    // is not returned.
    if (end == sqlite::Step::error) return std::unexpected(library::Error::from_database(st->error()));
    return out;
}

// The number of call events sharing an aggregate comes from one grouped pass joined in, rather
// than a count per call: the same numbers (0 for a call without an aggregate) without a scan per row.
std::optional<std::string> calls_sql(sqlite::Connection& db) {
    auto calls = schema::Table::read(db, "ZWACDCALLEVENT");
    auto aggregates = schema::Table::read(db, "ZWAAGGREGATECALLEVENT");
    // The aggregate table must be readable but may be absent; without the call table there is
    // nothing to select, and load_calls answers with an empty list.
    if (!calls || !aggregates || !calls->exists()) return std::nullopt;
    const auto link = calls->numbered("CALLEVENTS");
    // The flags live in the aggregate table. Without it, or without the column that leads to it,
    // they are selected as NULL and the call loads with its direction, media and missed state
    // unknown.
    const bool joined = link && aggregates->exists();
    const auto& a = *aggregates;
    const auto flag = [&](std::string_view name) { return joined ? a.column("a", name) : std::string("NULL"); };
    std::string from = "from ZWACDCALLEVENT c\n";
    if (joined) from += fmt::format("left join ZWAAGGREGATECALLEVENT a on a.Z_PK = c.{}\n", *link);
    if (link) {
        // Two calls that share aggregate 7 both get 2, so the count includes the call itself. The
        // left join keeps calls whose link is NULL; they match no group, and coalesce makes their
        // count 0.
        from += fmt::format(
            "left join (select {0} as aggregate, count(*) as events from ZWACDCALLEVENT\n"
            "           where {0} is not null group by {0}) n on n.aggregate = c.{0}\n",
            *link);
    }
    // The order of the selected columns is a contract with read_row, which fetches them by index 0
    // to 11. Calls with equal dates are ordered by their key.
    return fmt::format(
        "select c.Z_PK, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}\n{}order by {}, c.Z_PK",
        calls->column("c", "ZCALLIDSTRING"), calls->column("c", "ZDATE"), calls->column("c", "ZDURATION"),
        calls->column("c", "ZOUTCOME"), calls->column("c", "ZGROUPJIDSTRING"),
        calls->column("c", "ZGROUPCALLCREATORUSERJIDSTRING"), calls->numbered_column("c", "CALLEVENTS"),
        flag("ZINCOMING"), flag("ZVIDEO"), flag("ZMISSED"), link ? "coalesce(n.events, 0)" : "0", from,
        calls->column("c", "ZDATE"));
}

// Keeps unknown apart from false, since the wording and the direction treat the two differently.
std::optional<bool> flag(std::optional<std::int64_t> v) {
    if (!v) return std::nullopt;
    return *v != 0;
}

// An empty creator would otherwise count as present in caller_jid and hide the only participant.
std::optional<std::string> unless_empty(std::optional<std::string> s) {
    if (s && s->empty()) return std::nullopt;
    return s;
}

// One row, or none when a value does not convert.
std::optional<CallRow> read_row(const sqlite::Statement& row, const Participants& participants) {
    auto id = row.integer(0);
    auto call_id = row.opt_utf8_text(1);
    auto date = row.opt_real(2);
    auto duration = row.opt_real(3);
    auto outcome = row.opt_integer(4);
    auto group = row.opt_utf8_text(5);
    auto creator = row.opt_utf8_text(6);
    auto aggregate = row.opt_integer(7);
    auto incoming = row.opt_integer(8);
    auto video = row.opt_integer(9);
    auto missed = row.opt_integer(10);
    auto events = row.integer(11);
    // Only the outer optional is tested: a NULL in a nullable column passes as an empty inner
    // value, while a value that does not convert drops the row.
    if (!id || !call_id || !date || !duration || !outcome || !group || !creator || !aggregate || !incoming ||
        !video || !missed || !events) {
        return std::nullopt;
    }
    CallRow r;
    r.id = *id;
    r.call_id = std::move(*call_id);
    r.date = date->value_or(0);
    // A NULL duration becomes 0, which notes words as no duration recorded.
    r.duration = duration->value_or(0);
    r.outcome = *outcome;
    r.group_jid = unless_empty(std::move(*group));
    r.creator_jid = unless_empty(std::move(*creator));
    if (*aggregate) {
        if (auto it = participants.find(**aggregate); it != participants.end()) r.participants = it->second;
    }
    r.event_count = *events;
    r.incoming = flag(*incoming);
    r.video = flag(*video);
    r.missed = flag(*missed);
    return r;
}

std::string_view media_word(std::optional<bool> video) {
    if (!video) return "call";
    return *video ? "video call" : "voice call";
}

std::string_view direction_word(std::optional<bool> missed, std::optional<bool> incoming) {
    // Missed wins over direction, and a missed call not known to be incoming is just "Missed".
    if (missed.value_or(false)) return incoming.value_or(false) ? "Missed incoming" : "Missed";
    if (!incoming) return "";
    return *incoming ? "Incoming" : "Outgoing";
}

// The JID that placed an incoming call: the group call's creator, else its only participant.
const std::string* caller_jid(const CallRow& row) {
    // The pointer returned leads into the row, so it is valid only while the row lives unchanged.
    // Without a creator, none or several participants give null, as the caller cannot be told.
    if (row.creator_jid) return &*row.creator_jid;
    if (row.participants.size() == 1) return &row.participants.front();
    return nullptr;
}

std::string head(const CallRow& row, const std::vector<std::string>& names) {
    std::string with = names.empty() ? "" : fmt::format(" with {}", fmt::join(names, ", "));
    // An incoming video call with Ann and Bob gives "Incoming WhatsApp video call with Ann, Bob".
    // An unknown direction leaves a leading space, which the trim removes.
    const auto whole = fmt::format("{} WhatsApp {}{}", direction_word(row.missed, row.incoming),
                                   media_word(row.video), with);
    return text::upper_first(text::trim_white_space(whole));
}

std::string notes(const CallRow& row) {
    std::string out = row.duration > 0 ? fmt::format(" \u00B7 {}", time::fmt_duration(row.duration))
                                       : std::string(" \u00B7 no duration recorded");
    if (row.event_count > 1) {
        // A count of 3 reads "2 other calls", a count of 2 "1 other call"; 0 and 1 add nothing.
        const auto others = row.event_count - 1;
        out += fmt::format(
            " \u00B7 WhatsApp recorded this with {} other call{}; type and direction are stored once for all of them",
            others, others == 1 ? "" : "s");
    }
    return out;
}

}  // namespace

std::expected<std::vector<CallRow>, library::Error> load_calls(sqlite::Connection& db) {
    std::vector<CallRow> out;
    const auto participants = load_participants(db);
    if (!participants) return std::unexpected(participants.error());
    const auto sql = calls_sql(db);
    if (!sql) return out;
    auto st = db.prepare(*sql);
    if (!st) return out;
    const auto end = st->for_each([&](const sqlite::Statement& row) {
        // A row that does not convert is skipped without failing the load.
        if (auto r = read_row(row, *participants)) out.push_back(std::move(*r));
    });
    if (end == sqlite::Step::error) return std::unexpected(library::Error::from_database(st->error()));
    return out;
}

model::Message call_message(const CallRow& row, std::int64_t chat_id, const Directory& directory,
                            const contacts::Contacts& contacts) {
    // Shared by every call message rather than made for each.
    static const model::SharedText whatsapp("WhatsApp"), me("Me");
    std::vector<std::string> handles, names;
    for (const auto& jid : row.participants) {
        auto who = directory.resolve(jid, std::nullopt, std::nullopt, contacts);
        handles.push_back(std::move(who.handle));
        names.push_back(std::move(who.name));
    }

    model::Message m;
    // An empty call id would give every such call one id, and copies would be merged as one call.
    m.guid = row.call_id && !row.call_id->empty() ? fmt::format("wa-call:{}", *row.call_id)
                                                  : fmt::format("wa-call-row:{}", row.id);
    m.chat_id = chat_id;
    m.row_id = row.id;
    // A date that does not convert falls back to the start of 2001, so the call is still listed.
    m.date = time::seconds_since_2001(row.date).value_or(time::UtcTime::apple_epoch());
    // An empty optional does not equal false, so a call of unknown direction is not attributed to
    // the user.
    m.is_from_me = row.incoming == false;
    if (row.incoming == true) {
        if (const auto* jid = caller_jid(row)) {
            auto who = directory.resolve(*jid, std::nullopt, std::nullopt, contacts);
            m.sender_label = std::move(who.name);
            m.sender_handle = std::move(who.handle);
        } else {
            // An incoming call without a clear caller gets the service as its sender label, and
            // its sender handle is not set.
            m.sender_label = whatsapp;
        }
    } else {
        // Reached for outgoing and unknown direction: the first is labelled "Me", the second
        // "WhatsApp".
        m.sender_label = row.incoming ? me : whatsapp;
    }
    m.service = whatsapp;
    m.kind = model::MessageKind::call;
    m.text = head(row, names) + notes(row);

    model::CallInfo call;
    call.service = "WhatsApp";
    call.participants = std::move(handles);
    call.duration_s = row.duration;
    call.outcome_code = row.outcome;
    // Clamped first, because a negative count would wrap to a huge number in the unsigned cast.
    call.recorded_together = static_cast<std::uint64_t>(std::max<std::int64_t>(row.event_count, 0));
    call.media = !row.video ? model::CallMedia::other : *row.video ? model::CallMedia::video : model::CallMedia::voice;
    if (row.incoming) call.direction = *row.incoming ? model::CallDirection::incoming : model::CallDirection::outgoing;
    call.missed = row.missed;
    m.call = std::move(call);
    return m;
}

}  // namespace tk_core::whatsapp
