#include "library/chats.hpp"

#include <algorithm>
#include <map>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "foundation/changelog.hpp"
#include "common/text.hpp"
#include "library/attachments.hpp"
#include "library/deleted_parts.hpp"
#include "library/handles.hpp"
#include "library/library.hpp"
#include "library/message_rows.hpp"
#include "library/messages.hpp"
#include "foundation/snapshot_files.hpp"

namespace tk_core::library {

namespace {

using model::ChatSummary;

// Id of the first conversation known only from change logs.
constexpr std::int64_t first_logged_chat_id = 800'000'000;

struct ChatRow {
    std::int64_t rowid = 0;
    std::optional<std::string> identifier;
    std::optional<std::string> display_name;
    std::int64_t style = 0;
    std::string service;
};

using MemberMap = std::unordered_map<std::int64_t, std::vector<std::int64_t>>;

// Chat ROWID -> handle ROWIDs, from a query answering (chat, handle) pairs in their order.
std::expected<MemberMap, Error> member_map(const Library& lib, const char* sql) {
    auto st = lib.conn().prepare(sql);
    if (!st) return std::unexpected(Error::from_database(st.error()));
    MemberMap out;
    const auto end = st->for_each([&](const sqlite::Statement& row) {
        auto chat = row.integer(0);
        auto handle = row.integer(1);
        if (chat && handle) out[*chat].push_back(*handle);
    });
    if (end == sqlite::Step::error) return std::unexpected(Error::from_database(st->error()));
    return out;
}

// Chat ROWID -> handle ROWIDs of the member table, in row order.
std::expected<MemberMap, Error> members(const Library& lib) {
    return member_map(lib, "select chat_id, handle_id from chat_handle_join");
}

// Chat ROWID -> the handle ROWIDs its messages came from, in the order of each one's first message.
std::expected<MemberMap, Error> senders(const Library& lib) {
    if (!lib.tables().contains("chat_message_join") || !lib.message_columns().contains("handle_id")) return MemberMap{};
    return member_map(lib,
                      "select j.chat_id, m.handle_id from chat_message_join j join message m on m.ROWID = j.message_id "
                      "where m.handle_id > 0 group by j.chat_id, m.handle_id order by j.chat_id, min(m.ROWID)");
}

// Every chat, in row id order; those without a message are dropped with their tallies.
std::expected<std::vector<ChatRow>, Error> chat_rows(const Library& lib) {
    auto st = lib.conn().prepare(
        "select c.ROWID, c.chat_identifier, c.display_name, c.style, coalesce(c.service_name,'') from chat c order by c.ROWID");
    if (!st) return std::unexpected(Error::from_database(st.error()));
    std::vector<ChatRow> out;
    const auto end = st->for_each([&](const sqlite::Statement& row) {
        auto rowid = row.integer(0);
        auto identifier = row.opt_utf8_text(1);
        auto display_name = row.opt_utf8_text(2);
        auto style = row.integer(3);
        auto service = row.utf8_text(4);
        if (!rowid || !identifier || !display_name || !style || !service) return;
        out.push_back({*rowid, std::move(*identifier), std::move(*display_name), *style, std::move(*service)});
    });
    if (end == sqlite::Step::error) return std::unexpected(Error::from_database(st->error()));
    return out;
}

void widen(std::optional<time::UtcTime>& first, std::optional<time::UtcTime>& last, const time::UtcTime& t) {
    if (!first || *first > t) first = t;
    if (!last || *last < t) last = t;
}

// The reader's columns for counting: what row_keep looks at is read, every other column only has
// its kind checked, so that a row counts exactly when the reader would read it and keep it.
// Columns: 0 ROWID, 1 date, 2 text, 3 attributedBody, 4 associated guid, 5 associated type,
// 6 date retracted, 7 item type, 8 summary; texts checked as UTF-8 from 9 on; integers from 9 + texts.
constexpr int first_checked_text = 9;
constexpr int checked_texts = 6;

std::string tally_columns(const Library& lib) {
    const auto col = [&](std::string_view name, std::string_view absent) {
        return lib.message_columns().contains(name) ? fmt::format("m.{}", name) : std::string(absent);
    };
    return fmt::format(
        "m.ROWID, m.date, m.text, m.attributedBody, {}, {}, {}, {}, {}, "
        "m.guid, coalesce(m.service,''), {}, {}, {}, {}, "
        "m.handle_id, m.is_from_me, {}, {}, {}, {}, {}",
        col("associated_message_guid", "NULL"), col("associated_message_type", "0"), col("date_retracted", "0"),
        col("item_type", "0"), col("message_summary_info", "NULL"), col("associated_message_emoji", "NULL"),
        col("thread_originator_guid", "NULL"), col("group_title", "NULL"), col("balloon_bundle_id", "NULL"),
        col("date_edited", "0"), col("group_action_type", "0"), col("other_handle", "0"), col("date_recovered", "0"),
        col("part_count", "0"));
}

// The row with what row_keep needs, or none when the reader would skip it: a value of another
// kind than the reader asks for, or text that is not UTF-8 (the guid and the service are text).
std::optional<MessageRow> tally_row(const sqlite::Statement& st) {
    RowReads reads;
    auto need = [&]<class T>(sqlite::Read<T> read) { return reads.need(std::move(read)); };
    MessageRow r;
    r.rowid = need(st.integer(0));
    r.date = need(st.opt_integer(1));
    r.text = need(st.opt_utf8_view(2));
    r.body = need(st.opt_blob_view(3));
    r.associated_guid = need(st.opt_utf8_view(4));
    r.associated_type = need(st.opt_integer(5)).value_or(0);
    r.date_retracted = need(st.opt_integer(6)).value_or(0);
    r.item_type = need(st.opt_integer(7)).value_or(0);
    r.summary_info = need(st.opt_blob_view(8));
    if (!reads.ok() || !st.utf8_view(first_checked_text) || !st.utf8_view(first_checked_text + 1)) return std::nullopt;
    for (int col = first_checked_text + 2; col < first_checked_text + checked_texts; ++col)
        if (!st.opt_utf8_view(col)) return std::nullopt;
    for (int col = first_checked_text + checked_texts; col < st.column_count(); ++col) {
        const auto type = st.type(col);
        if (type != sqlite::Type::integer && type != sqlite::Type::null) return std::nullopt;
    }
    return r;
}

using Counts = std::unordered_map<std::int64_t, std::int64_t>;

// Adds one message row to the tallies of the chats its links name, as the reader keeps it.
void add_row(ChatTallies& tallies, std::int64_t rowid, std::int64_t stored_date, RowKeep keep, std::span<const Link> links,
             const Counts& files, const DeletedParts& parts_of) {
    const auto found = files.find(rowid);
    const std::int64_t file_count = found == files.end() ? 0 : found->second;
    const bool has_parts = parts_of.contains(rowid);
    const auto date = apple_time(stored_date).value_or(time::UtcTime::apple_epoch());
    for (std::size_t i = 0; i < links.size(); ++i) {
        const auto& link = links[i];
        if (!keeps(keep, link, i == 0, file_count > 0, has_parts)) continue;
        auto& t = tallies[link.chat_id];
        ++t.message_count;
        if (i == 0) t.attachment_count += file_count;
        if (link.deleted) ++t.deleted_count;
        // The date of a message without a usable time moves neither end.
        if (date.unix_seconds() != time::apple_epoch_unix) widen(t.first_date, t.last_date, date);
    }
}

// The tallies counted on several threads, added up.
ChatTallies sum(std::vector<ChatTallies>& counted) {
    ChatTallies tallies = std::move(counted.front());
    for (std::size_t k = 1; k < counted.size(); ++k) {
        for (const auto& [chat, part] : counted[k]) {
            auto& t = tallies[chat];
            t.message_count += part.message_count;
            t.attachment_count += part.attachment_count;
            t.deleted_count += part.deleted_count;
            if (part.first_date) widen(t.first_date, t.last_date, *part.first_date);
            if (part.last_date) widen(t.first_date, t.last_date, *part.last_date);
        }
    }
    return tallies;
}

// A message row the reader reads and may keep, judged before its links are known.
struct Judged {
    std::int64_t rowid = 0;
    std::int64_t date = 0;
    RowKeep keep = RowKeep::never;
};

// The judged rows of one range of row ids, in row id order; apart from the other ranges' so that
// the threads filling them never write to one cache line.
struct alignas(64) JudgedRange {
    std::vector<Judged> rows;
};

// Every row of the message table judged, range by range on several threads, through connections
// of their own.
std::expected<std::vector<JudgedRange>, Error> judge_table(const Library& lib, unsigned most) {
    std::vector<JudgedRange> out(most);
    auto scanned = scan_message_table(lib, most, tally_columns(lib), [&](unsigned k, const sqlite::Statement& st) {
        const auto row = tally_row(st);
        if (!row) return;
        const auto keep = row_keep(*row);
        if (keep != RowKeep::never) out[k].rows.push_back({row->rowid, row->date.value_or(0), keep});
    });
    if (!scanned) return std::unexpected(scanned.error());
    return out;
}

// The tallies of the judged rows with their links, each range counted on a thread of its own.
ChatTallies count_judged(const std::vector<JudgedRange>& judged, std::span<const Link> links, const Counts& files,
                         const DeletedParts& parts_of) {
    std::vector<ChatTallies> counted(judged.size());
    auto run = [&](std::size_t k) {
        const auto& rows = judged[k].rows;
        if (rows.empty()) return;
        auto link = std::ranges::lower_bound(links, rows.front().rowid, {}, &Link::message_id);
        for (const auto& row : rows) {
            while (link != links.end() && link->message_id < row.rowid) ++link;
            auto end = link;
            while (end != links.end() && end->message_id == row.rowid) ++end;
            if (end != link) add_row(counted[k], row.rowid, row.date, row.keep, {link, end}, files, parts_of);
            link = end;
        }
    };
    {
        std::vector<std::jthread> threads;
        for (std::size_t k = 1; k < judged.size(); ++k)
            if (!judged[k].rows.empty()) threads.emplace_back(run, k);
        run(0);
    }
    return sum(counted);
}

// The tallies read the way the reader reads: the rows of the links only, on the library's
// connection and others. For a message table that cannot be read whole, where rows no chat
// links could be what fails.
std::expected<ChatTallies, Error> count_linked(const Library& lib, const MessageRows& rows, const Counts& files,
                                               const DeletedParts& parts_of) {
    const unsigned parts = rows.parts_worth(most_threads());
    std::vector<ChatTallies> counted(parts);
    auto scanned = rows.scan_parts(parts, tally_columns(lib), [&](unsigned k, const sqlite::Statement& st, std::span<const Link> links) {
        if (const auto row = tally_row(st)) add_row(counted[k], row->rowid, row->date.value_or(0), row_keep(*row), links, files, parts_of);
    });
    if (!scanned) return std::unexpected(scanned.error());
    return sum(counted);
}

// Sets the library's tallies from the rows the message reader would keep for the chats, counted
// without making the messages; on an error nothing is kept. The links are read on the library's
// connection while, on connections of their own, the attachments are counted and every row of
// the message table is judged on several threads; then the rows are joined to their links.
// Whatever fails beside the links is done again the reader's way, which fails as the reader does.
std::expected<void, Error> fill_tallies(const Library& lib, const std::vector<ChatRow>& chats) {
    std::vector<std::int64_t> ids;
    ids.reserve(chats.size());
    for (const auto& c : chats) ids.push_back(c.rowid);
    // Plain results, not optional ones: g++ 12 at -O3 moved an error into a disengaged
    // optional<expected> and then freed the moved-from text as well, a double free.
    std::expected<std::vector<JudgedRange>, Error> judged;
    std::expected<Counts, Error> files;
    auto rows = [&] {
        std::jthread scan([&] { judged = judge_table(lib, most_threads()); });
        std::jthread counting([&] {
            if (auto conn = lib.reader()) files = attachment_counts(lib, *conn);
            else files = std::unexpected(conn.error());
        });
        return MessageRows::of_chats(lib, ids);
    }();
    if (!rows) return std::unexpected(rows.error());
    const auto& linked = *rows;
    if (!files) files = attachment_counts(lib, linked.message_ids());
    if (!files) return std::unexpected(files.error());
    auto parts_of = deleted_parts(lib.conn(), lib.tables().contains("recoverable_message_part"), linked.message_ids());
    if (!parts_of) return std::unexpected(parts_of.error());
    if (judged) {
        lib.chat_tallies() = count_judged(*judged, linked.links(), *files, *parts_of);
        return {};
    }
    auto tallies = count_linked(lib, linked, *files, *parts_of);
    if (!tallies) return std::unexpected(tallies.error());
    lib.chat_tallies() = std::move(*tallies);
    return {};
}

std::string title_of(const ChatRow& row, const std::optional<std::string>& display_name,
                     const std::vector<model::Participant>& participants) {
    if (display_name) return *display_name;
    if (!participants.empty()) {
        std::vector<std::string_view> labels;
        for (const auto& p : participants) labels.push_back(p.name ? *p.name : p.handle);
        return fmt::format("{}", fmt::join(labels, ", "));
    }
    if (row.identifier) return *row.identifier;
    return fmt::format("Chat {}", row.rowid);
}

// What a copy without the member table still says of its chats' members.
struct Recovered {
    const HandleMap& handles;
    MemberMap senders;                                                  // from `senders`
    // Handle id -> the ROWID and service of its first row.
    std::unordered_map<std::string_view, std::pair<std::int64_t, std::string_view>> service_of;

    Recovered(const HandleMap& h, MemberMap s) : handles(h), senders(std::move(s)) {
        for (const auto& [rowid, handle] : handles) {
            auto [at, fresh] = service_of.try_emplace(handle.id, rowid, handle.service);
            if (!fresh && rowid < at->second.first) at->second = {rowid, handle.service};
        }
    }
};

// Reduced copies made by some tools lack the member table; without members every one-to-one chat
// would pass for one conversation. A one-to-one chat's identifier is its other party's handle; any
// other chat is with the handles its messages came from.
std::vector<model::Participant> members_without_table(const Library& lib, const ChatRow& row, const Recovered& from) {
    std::vector<model::Participant> out;
    if (row.style != 43 && row.identifier && !text::is_blank(*row.identifier)) {
        // The chat's own service, else that of the handle the identifier names.
        std::string_view service = row.service;
        if (const auto known = from.service_of.find(*row.identifier); service.empty() && known != from.service_of.end())
            service = known->second.second;
        out.push_back(participant(lib, *row.identifier, service));
        return out;
    }
    if (const auto s = from.senders.find(row.rowid); s != from.senders.end()) {
        for (const auto handle_id : s->second)
            if (const auto h = from.handles.find(handle_id); h != from.handles.end())
                out.push_back(participant(lib, h->second.id, h->second.service));
    }
    return out;
}

}  // namespace

model::Participant participant(const Library& lib, std::string_view handle, std::string_view service) {
    return {std::string(handle), std::string(service), lib.contacts().lookup_detail(handle).first};
}

void sort_by_last_date(std::vector<ChatSummary>& chats) {
    std::ranges::stable_sort(chats, [](const ChatSummary& a, const ChatSummary& b) {
        if (!a.last_date || !b.last_date) return a.last_date.has_value() && !b.last_date.has_value();
        return *a.last_date > *b.last_date;
    });
}

std::expected<std::vector<ChatSummary>, Error> read_messages_database_chats(const Library& lib) {
    auto handle_map = handles(lib);
    if (!handle_map) return std::unexpected(handle_map.error());
    const bool member_table = lib.tables().contains("chat_handle_join");
    auto member_map = member_table ? members(lib) : senders(lib);
    if (!member_map) return std::unexpected(member_map.error());
    std::optional<Recovered> recovered;
    if (!member_table) recovered.emplace(*handle_map, std::move(*member_map));
    auto rows = chat_rows(lib);
    if (!rows) return std::unexpected(rows.error());
    if (!lib.chat_tallies()) {
        if (auto filled = fill_tallies(lib, *rows); !filled) return std::unexpected(filled.error());
    }
    const auto& tallies = lib.chat_tallies();
    std::vector<ChatSummary> out;
    for (const auto& row : *rows) {
        const auto t = tallies->find(row.rowid);
        if (t == tallies->end()) continue;
        ChatSummary c;
        c.id = row.rowid;
        if (!member_table) {
            c.participants = members_without_table(lib, row, *recovered);
        } else if (const auto m = member_map->find(row.rowid); m != member_map->end()) {
            for (auto handle_id : m->second) {
                if (const auto h = handle_map->find(handle_id); h != handle_map->end())
                    c.participants.push_back(participant(lib, h->second.id, h->second.service));
            }
        }
        if (row.display_name && !text::is_blank(*row.display_name)) c.display_name = row.display_name;
        c.is_group = row.style == 43 || c.participants.size() >= 2;
        c.title = title_of(row, c.display_name, c.participants);
        c.service = row.service;
        c.message_count = t->second.message_count;
        c.attachment_count = t->second.attachment_count;
        c.deleted_count = t->second.deleted_count;
        c.first_date = t->second.first_date;
        c.last_date = t->second.last_date;
        out.push_back(std::move(c));
    }
    sort_by_last_date(out);
    return out;
}

std::expected<Placement, Error> log_placement(const Library& lib, const std::vector<ChatSummary>& chats) {
    const auto present = lib.all_ids();
    if (!present) return std::unexpected(present.error());
    std::unordered_map<std::string, std::int64_t> by_key;
    for (const auto& c : chats) by_key.insert_or_assign(changelog::chat_key(c), c.id);
    Placement out;
    std::map<std::string, ChatSummary> extra;
    std::int64_t created = 0;
    for (const auto& log : lib.change_logs()) {
        for (const auto& m : log.removed) {
            if (present->contains(m.guid) || out.chat_of.contains(m.guid)) continue;
            if (const auto known = by_key.find(m.chat_key); known != by_key.end()) {
                out.chat_of.emplace(m.guid, known->second);
                continue;
            }
            auto [at, is_new] = extra.try_emplace(m.chat_key);
            if (is_new) {
                auto& c = at->second;
                c.id = first_logged_chat_id + created++;
                c.title = fmt::format("{} (no longer in this pull)", m.chat_title);
                c.is_group = m.is_group;
                c.service = m.service;
                for (const auto& h : m.chat_handles) c.participants.push_back(participant(lib, h, m.service));
            }
            out.chat_of.emplace(m.guid, at->second.id);
        }
    }
    for (auto& [key, chat] : extra) out.extra.push_back(std::move(chat));
    return out;
}

std::expected<std::vector<ChatSummary>, Error> Library::chats() const {
    const sqlite::MapRelease release(conn());
    auto list = read_chats();
    if (!list || change_logs().empty()) return list;
    auto placement = log_placement(*this, *list);
    if (!placement) return std::unexpected(placement.error());
    for (auto& c : placement->extra) list->push_back(std::move(c));
    std::unordered_map<std::int64_t, std::size_t> position;
    for (std::size_t i = 0; i < list->size(); ++i) position.emplace((*list)[i].id, i);
    // A guid removed in several logs is one message, as messages() returns it once.
    std::unordered_set<std::string_view> counted;
    for (const auto& log : change_logs()) {
        for (const auto& m : log.removed) {
            const auto placed = placement->chat_of.find(m.guid);
            if (placed == placement->chat_of.end() || !counted.insert(m.guid).second) continue;
            auto& chat = (*list)[position.at(placed->second)];
            ++chat.message_count;
            widen(chat.first_date, chat.last_date, m.date);
        }
    }
    sort_by_last_date(*list);
    return list;
}

}  // namespace tk_core::library
