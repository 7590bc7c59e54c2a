/*
 * Builds the WhatsApp chat list by joining chat sessions with the call log. `place` first gives
 * each call a chat id, `tally` then sums the calls per id, and `chats` merges those sums with the
 * session and member rows read from chat storage. Sessions become summaries through
 * `session_chat`, and ids that `place` made up for calls without a session go through
 * `call_only_chat`. Names and handles come from the `Directory`, whose resolved handle is also
 * what matches a call partner to a session. Dates stay seconds since 2001 until a summary is
 * filled in.
 */
#include "whatsapp/chats.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "common/schema.hpp"
#include "common/text.hpp"
#include "whatsapp/storage_tables.hpp"

namespace tk_core::whatsapp {

namespace {

constexpr std::string_view service = "WhatsApp";

// Call count and date range of one chat. An entry is created only together with its first call, so
// the zero defaults are never read as dates.
struct Tally {
    std::int64_t count = 0;
    double earliest = 0;
    double latest = 0;
};

struct Member {
    std::string jid;
    std::optional<std::string> contact_name;
};

// One row of `sessions_sql`. `load_sessions` fills it by position, so the fields must stay in the
// order of the select list.
struct Session {
    std::int64_t id = 0;
    std::optional<std::string> jid;
    std::optional<std::string> partner_name;
    std::int64_t type = 0;
    std::int64_t messages = 0;
    // None when the session has no dated message; `combine` then takes the date from the calls
    // alone.
    std::optional<double> earliest;
    std::optional<double> latest;
    // Messages whose media item has a local path, not all media messages.
    std::int64_t media = 0;
};

using Members = std::unordered_map<std::int64_t, std::vector<Member>>;

// Group members; none when the copy has no member table.
std::optional<std::string> members_sql(const StorageTables& t) {
    const auto& gm = t.members;
    if (!gm.exists()) return std::nullopt;
    return fmt::format("select {}, {}, {} from ZWAGROUPMEMBER gm where {} is not null", gm.column("gm", "ZCHATSESSION"),
                       gm.column("gm", "ZMEMBERJID"), gm.column("gm", "ZCONTACTNAME"), gm.column("gm", "ZMEMBERJID"));
}

// One row per session, including those without messages, because a session may matter for its
// calls alone. Counting m.Z_PK gives 0 for such a session, where count(*) would give 1 for the
// empty row of the left join.
std::string sessions_sql(const StorageTables& t) {
    const auto& c = t.sessions;
    // Without both columns the media join is dropped and a literal 0 takes its place, so the
    // column positions read by `load_sessions` do not shift.
    const bool media = t.messages.has("ZMEDIAITEM") && t.media.has("ZMEDIALOCALPATH");
    return fmt::format(
        "select c.Z_PK, {}, {}, {}, count(m.Z_PK), min(m.ZMESSAGEDATE), max(m.ZMESSAGEDATE), {}\n"
        "         from ZWACHATSESSION c left join ZWAMESSAGE m on m.ZCHATSESSION = c.Z_PK{}\n"
        "         group by c.Z_PK",
        c.column("c", "ZCONTACTJID"), c.column("c", "ZPARTNERNAME"), c.column("c", "ZSESSIONTYPE"),
        media ? "count(mi.Z_PK)" : "0",
        media ? " left join ZWAMEDIAITEM mi on mi.Z_PK = m.ZMEDIAITEM and mi.ZMEDIALOCALPATH is not null" : "");
}

model::Participant participant(const Resolved& who) {
    model::Participant p{who.handle, std::string(service), std::nullopt};
    // The name stays unset when resolving found nothing better than the identifier, so a set name
    // always differs in origin from the handle.
    if (who.matched != NameMatch::Identifier) p.name = who.name;
    return p;
}

model::Participant participant(const Directory& directory, std::string_view jid,
                               const std::optional<std::string>& member_name, const contacts::Contacts& contacts) {
    return participant(directory.resolve(jid, member_name, std::nullopt, contacts));
}

// Returns a reference into the participant, so the result lives only as long as `p` stays in
// place.
const std::string& name_or_handle(const model::Participant& p) { return p.name ? *p.name : p.handle; }

// Needs the placement made from these same calls: `at` throws for a call id that `place` did not
// see.
std::unordered_map<std::int64_t, Tally> tally(std::span<const CallRow> calls, const Placement& placement) {
    std::unordered_map<std::int64_t, Tally> out;
    for (const auto& call : calls) {
        auto [it, first] = out.try_emplace(placement.chat_of_call.at(call.id));
        auto& t = it->second;
        // The first call sets both ends; starting from the default 0 would pin the earliest date
        // to 0. Calls dated 700 and then 500 give earliest 500, latest 700 and count 2.
        if (first) {
            t.earliest = t.latest = call.date;
        } else {
            t.earliest = std::min(t.earliest, call.date);
            t.latest = std::max(t.latest, call.date);
        }
        ++t.count;
    }
    return out;
}

std::expected<Members, library::Error> load_members(sqlite::Connection& db, const StorageTables& t) {
    const auto sql = members_sql(t);
    if (!sql) return Members{};
    auto st = db.prepare(*sql);
    if (!st) return std::unexpected(library::Error::from_database(st.error()));
    Members out;
    const auto end = st->for_each([&](const sqlite::Statement& row) {
        auto session = row.integer(0);
        auto jid = row.utf8_text(1);
        auto name = row.opt_utf8_text(2);
        // A row with an unreadable column is skipped, while a NULL contact name is kept as none
        // and leaves the naming to the directory.
        if (session && jid && name) out[*session].push_back({std::move(*jid), std::move(*name)});
    });
    if (end == sqlite::Step::error) return std::unexpected(library::Error::from_database(st->error()));
    return out;
}

std::expected<std::vector<Session>, library::Error> load_sessions(sqlite::Connection& db, const StorageTables& t) {
    auto st = db.prepare(sessions_sql(t));
    if (!st) return std::unexpected(library::Error::from_database(st.error()));
    std::vector<Session> out;
    const auto end = st->for_each([&](const sqlite::Statement& row) {
        auto id = row.integer(0);
        auto jid = row.opt_utf8_text(1);
        auto partner = row.opt_utf8_text(2);
        auto type = row.opt_integer(3);
        auto count = row.integer(4);
        auto earliest = row.opt_real(5);
        auto latest = row.opt_real(6);
        auto media = row.integer(7);
        // The outer check is whether a column could be read, the inner optional whether it was
        // NULL. A session with NULL dates or partner name therefore passes; one with an unreadable
        // column is dropped.
        if (!id || !jid || !partner || !type || !count || !earliest || !latest || !media) return;
        out.push_back({*id, std::move(*jid), std::move(*partner), type->value_or(0), *count, *earliest, *latest,
                       *media});
    });
    if (end == sqlite::Step::error) return std::unexpected(library::Error::from_database(st->error()));
    return out;
}

// The smaller (or larger) of two optional values; either alone when the other is absent.
std::optional<double> combine(std::optional<double> a, std::optional<double> b, bool smaller) {
    if (!a) return b;
    if (!b) return a;
    return smaller ? std::min(*a, *b) : std::max(*a, *b);
}

// `calls` is null when no call was placed in this session. A session with neither messages nor
// calls gives no chat.
std::optional<model::ChatSummary> session_chat(const Session& s, const Tally* calls, const Members& members,
                                               const Directory& directory, const contacts::Contacts& contacts) {
    if (s.messages == 0 && !calls) return std::nullopt;
    const std::string jid = s.jid.value_or("");
    // Either sign is enough: the session type, or a group JID whatever the type says.
    const bool group = s.type == 1 || s.type == 4 || is_group_jid(jid);

    model::ChatSummary c;
    if (group) {
        // A group without member rows keeps an empty participant list. The branch below gives a
        // one-to-one chat exactly one participant, which the title code relies on when it takes
        // `front()`.
        if (auto it = members.find(s.id); it != members.end()) {
            for (const auto& m : it->second) c.participants.push_back(participant(directory, m.jid, m.contact_name, contacts));
        }
    } else if (s.type != 3) {
        c.participants.push_back(participant(directory, jid, std::nullopt, contacts));
    }

    std::optional<std::string> partner;
    if (s.partner_name && !text::is_blank(*s.partner_name)) partner = s.partner_name;

    if (s.type == 3) {
        c.title = "WhatsApp status updates";
        if (group) c.display_name = partner;
    } else if (group) {
        c.title = partner.value_or("WhatsApp group");
        c.display_name = partner;
    } else if (const auto& first = name_or_handle(c.participants.front()); !first.starts_with('~')) {
        c.title = first;
    } else {
        // A leading "~" marks a name from neither an address book nor the account table, so the
        // session's own partner name is preferred, then the stored JID. A bare handle such as
        // "+4915112345678" has no "~" and is used as the title above.
        c.title = partner.value_or(jid);
    }

    c.id = s.id;
    c.is_group = group;
    c.service = std::string(service);
    c.message_count = s.messages;
    c.call_count = calls ? calls->count : 0;
    c.attachment_count = s.media;
    // The range spans messages and calls: messages from 100 to 900 with calls from 50 to 400 give
    // 50 to 900.
    const auto earliest = combine(s.earliest, calls ? std::optional(calls->earliest) : std::nullopt, true);
    const auto latest = combine(s.latest, calls ? std::optional(calls->latest) : std::nullopt, false);
    if (earliest) c.first_date = time::seconds_since_2001(*earliest);
    if (latest) c.last_date = time::seconds_since_2001(*latest);
    return c;
}

model::ChatSummary call_only_chat(std::int64_t id, const std::vector<std::string>& jids, const Tally& calls,
                                  const Directory& directory, const contacts::Contacts& contacts) {
    model::ChatSummary c;
    std::vector<std::string_view> names;
    for (const auto& jid : jids) c.participants.push_back(participant(directory, jid, std::nullopt, contacts));
    // The views point into `c.participants`, so this loop must run after the last `push_back`,
    // which could move the strings.
    for (const auto& p : c.participants) names.push_back(name_or_handle(p));
    c.id = id;
    c.title = fmt::format("WhatsApp calls with {}", fmt::join(names, ", "));
    c.is_group = c.participants.size() >= 2;
    c.service = std::string(service);
    c.call_count = calls.count;
    c.first_date = time::seconds_since_2001(calls.earliest);
    c.last_date = time::seconds_since_2001(calls.latest);
    return c;
}

}  // namespace

bool is_group_jid(std::string_view jid) {
    return jid.size() > group_domain.size() && jid.ends_with(group_domain) &&
           jid[jid.size() - group_domain.size() - 1] == '@';
}

std::expected<Placement, library::Error> place(sqlite::Connection& chat_storage, std::span<const CallRow> calls,
                                               const Directory& directory, const contacts::Contacts& contacts) {
    using Ids = std::unordered_map<std::string, std::int64_t, Directory::Hash, std::equal_to<>>;
    // Session ids by resolved partner handle and by stored JID, and call-only chat ids by the
    // joined handles of their participants.
    Ids by_partner, by_jid, by_handles;
    auto sessions = schema::Table::read(chat_storage, "ZWACHATSESSION");
    // When the table could not be read, NULL replaces the columns and the condition can match no
    // row. A statement that cannot be prepared is passed over as well, leaving both session maps
    // empty.
    const auto sql = fmt::format("select c.Z_PK, {0}, {1} from ZWACHATSESSION c where {0} is not null",
                                 sessions ? sessions->column("c", "ZCONTACTJID") : "NULL",
                                 sessions ? sessions->column("c", "ZSESSIONTYPE") : "NULL");
    if (auto st = chat_storage.prepare(sql)) {
        const auto end = st->for_each([&](const sqlite::Statement& row) {
            auto id = row.integer(0);
            auto jid = row.utf8_text(1);
            auto type = row.opt_integer(2);
            if (!id || !jid || !type) return;
            // Only sessions of type 0 or without a type can be found by partner. Keying by handle
            // lets a LID and a phone-number JID of one account meet once the LID's phone number is
            // known. The JID is moved from below, so resolving has to come first.
            if (type->value_or(0) == 0) {
                by_partner.insert_or_assign(directory.resolve(*jid, std::nullopt, std::nullopt, contacts).handle, *id);
            }
            by_jid.insert_or_assign(std::move(*jid), *id);
        });
        // A session lost to a damaged page would send its calls to a chat of their own.
        if (end == sqlite::Step::error) return std::unexpected(library::Error::from_database(st->error()));
    }

    Placement out;
    for (const auto& call : calls) {
        std::vector<std::string> handles;
        for (const auto& jid : call.participants) {
            handles.push_back(directory.resolve(jid, std::nullopt, std::nullopt, contacts).handle);
        }
        std::optional<std::int64_t> chat;
        // The group's session is the first choice. A group JID without a session falls through to
        // the participants.
        if (call.group_jid) {
            if (auto it = by_jid.find(*call.group_jid); it != by_jid.end()) chat = it->second;
        }
        if (!chat && handles.size() == 1) {
            if (auto it = by_partner.find(handles.front()); it != by_partner.end()) chat = it->second;
        }
        if (!chat) {
            // Sorting makes the key independent of participant order: calls stored as B, A and as
            // A, B both give "A|B" and share one chat.
            std::stable_sort(handles.begin(), handles.end());
            const auto key = fmt::format("{}", fmt::join(handles, "|"));
            // The offset grows only when a chat is added, so ids run 900,000,000, 900,000,001 and
            // on; for a known key the new number is discarded. Ids follow the order of the calls,
            // so callers that need matching ids must pass the same calls in the same order.
            auto [it, fresh] = by_handles.try_emplace(key, call_only_base + static_cast<std::int64_t>(out.call_only.size()));
            if (fresh) out.call_only.emplace_back(it->second, call.participants);
            chat = it->second;
        }
        out.chat_of_call[call.id] = *chat;
    }
    return out;
}

std::expected<std::vector<model::ChatSummary>, library::Error> chats(sqlite::Connection& chat_storage,
                                                                     sqlite::Connection* call_history,
                                                                     const Directory& directory,
                                                                     const contacts::Contacts& contacts) {
    // Runs before the session query, whose join on ZCHATSESSION is what the index serves.
    add_indexes(chat_storage);
    std::vector<CallRow> calls;
    // A null call history means a list built from messages alone, whereas one that fails to load
    // fails the whole list.
    if (call_history) {
        auto loaded = load_calls(*call_history);
        if (!loaded) return std::unexpected(loaded.error());
        calls = std::move(*loaded);
    }
    const auto placement = place(chat_storage, calls, directory, contacts);
    if (!placement) return std::unexpected(placement.error());
    const auto tallies = tally(calls, *placement);

    auto tables = StorageTables::read(chat_storage);
    if (!tables) return std::unexpected(tables.error());
    auto members = load_members(chat_storage, *tables);
    if (!members) return std::unexpected(members.error());
    auto sessions = load_sessions(chat_storage, *tables);
    if (!sessions) return std::unexpected(sessions.error());

    // Returns a pointer into `tallies`, which must stay unchanged while summaries are built.
    auto tally_of = [&](std::int64_t id) -> const Tally* {
        auto it = tallies.find(id);
        return it == tallies.end() ? nullptr : &it->second;
    };
    std::vector<model::ChatSummary> out;
    for (const auto& s : *sessions) {
        if (auto c = session_chat(s, tally_of(s.id), *members, directory, contacts)) out.push_back(std::move(*c));
    }
    for (const auto& [id, jids] : placement->call_only) {
        // The dereference relies on `place` creating a call-only chat only for a call that it also
        // maps to that id, with call ids being unique.
        out.push_back(call_only_chat(id, jids, *tally_of(id), directory, contacts));
    }
    std::stable_sort(out.begin(), out.end(), [](const model::ChatSummary& a, const model::ChatSummary& b) {
        // Two undated chats compare as equal, which keeps the ordering valid. With the stable
        // sort, ties keep sessions ahead of call-only chats.
        if (!a.last_date || !b.last_date) return a.last_date.has_value() && !b.last_date.has_value();
        return *a.last_date > *b.last_date;
    });
    return out;
}

std::int64_t total(sqlite::Connection& chat_storage) {
    auto st = chat_storage.prepare("select count(*) from ZWAMESSAGE");
    if (!st || st->step() != sqlite::Step::row) return 0;
    return st->integer(0).value_or(0);
}

// The statement uses "if not exists", so calling this again on the same database leaves the
// existing index alone.
void add_indexes(sqlite::Connection& chat_storage) {
    // Covers the chat list's join and aggregates, and the message reader's selection by chat.
    (void)chat_storage.exec(
        "create index if not exists tk_message_chat on ZWAMESSAGE (ZCHATSESSION, ZMESSAGEDATE, ZMEDIAITEM)");
}

}  // namespace tk_core::whatsapp
