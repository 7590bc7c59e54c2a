#include "library/chats.hpp"

#include <algorithm>
#include <map>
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

std::expected<std::unordered_map<std::int64_t, std::vector<std::int64_t>>, Error> members(const Library& lib) {
    auto st = lib.conn().prepare("select chat_id, handle_id from chat_handle_join");
    if (!st) return std::unexpected(Error::from_database(st.error()));
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> out;
    st->for_each([&](const sqlite::Statement& row) {
        auto chat = row.integer(0);
        auto handle = row.integer(1);
        if (chat && handle) out[*chat].push_back(*handle);
    });
    return out;
}

// Every chat, in row id order; those without a message are dropped with their tallies.
std::expected<std::vector<ChatRow>, Error> chat_rows(const Library& lib) {
    auto st = lib.conn().prepare(
        "select c.ROWID, c.chat_identifier, c.display_name, c.style, coalesce(c.service_name,'') from chat c order by c.ROWID");
    if (!st) return std::unexpected(Error::from_database(st.error()));
    std::vector<ChatRow> out;
    st->for_each([&](const sqlite::Statement& row) {
        auto rowid = row.integer(0);
        auto identifier = row.opt_utf8_text(1);
        auto display_name = row.opt_utf8_text(2);
        auto style = row.integer(3);
        auto service = row.utf8_text(4);
        if (!rowid || !identifier || !display_name || !style || !service) return;
        out.push_back({*rowid, std::move(*identifier), std::move(*display_name), *style, std::move(*service)});
    });
    return out;
}

void widen(std::optional<time::UtcTime>& first, std::optional<time::UtcTime>& last, const time::UtcTime& t) {
    if (!first || *first > t) first = t;
    if (!last || *last < t) last = t;
}

// The reader's columns for counting: what keeps_row looks at is read, every other column only has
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

// The row with what keeps_row needs, or none when the reader would skip it: a value of another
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

// Sets the library's tallies from the rows the message reader would keep for the chats, counted
// without making the messages; on an error nothing is kept.
std::expected<void, Error> fill_tallies(const Library& lib, const std::vector<ChatRow>& chats) {
    std::vector<std::int64_t> ids;
    ids.reserve(chats.size());
    for (const auto& c : chats) ids.push_back(c.rowid);
    auto rows = MessageRows::of_chats(lib, ids);
    if (!rows) return std::unexpected(rows.error());
    auto attachments = attachment_counts(lib, rows->message_ids());
    if (!attachments) return std::unexpected(attachments.error());
    auto parts_of = deleted_parts(lib.conn(), lib.tables().contains("recoverable_message_part"), rows->message_ids());
    if (!parts_of) return std::unexpected(parts_of.error());
    // Shares of the rows are counted on several threads, then added up.
    const unsigned parts = rows->parts_worth(most_threads());
    std::vector<ChatTallies> counted(parts);
    auto scanned = rows->scan_parts(parts, tally_columns(lib), [&](unsigned k, const sqlite::Statement& st, std::span<const Link> links) {
        const auto read = tally_row(st);
        if (!read) return;
        const MessageRow& row = *read;
        const auto files = attachments->find(row.rowid);
        const std::int64_t file_count = files == attachments->end() ? 0 : files->second;
        const bool has_parts = parts_of->contains(row.rowid);
        const auto date = apple_time(row.date.value_or(0)).value_or(time::UtcTime::apple_epoch());
        for (std::size_t i = 0; i < links.size(); ++i) {
            const auto& link = links[i];
            if (!keeps_row(row, link, i == 0, file_count > 0, has_parts)) continue;
            auto& t = counted[k][link.chat_id];
            ++t.message_count;
            if (i == 0) t.attachment_count += file_count;
            if (link.deleted) ++t.deleted_count;
            // The date of a message without a usable time moves neither end.
            if (date.unix_seconds() != time::apple_epoch_unix) widen(t.first_date, t.last_date, date);
        }
    });
    if (!scanned) return std::unexpected(scanned.error());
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
    lib.chat_tallies() = std::move(tallies);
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
    auto member_map = members(lib);
    if (!member_map) return std::unexpected(member_map.error());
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
        if (const auto m = member_map->find(row.rowid); m != member_map->end()) {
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

Placement log_placement(const Library& lib, const std::vector<ChatSummary>& chats) {
    const auto present = lib.all_ids();
    std::unordered_map<std::string, std::int64_t> by_key;
    for (const auto& c : chats) by_key.insert_or_assign(changelog::chat_key(c), c.id);
    Placement out;
    std::map<std::string, ChatSummary> extra;
    std::int64_t created = 0;
    for (const auto& log : lib.change_logs()) {
        for (const auto& m : log.removed) {
            if (present.contains(m.guid) || out.chat_of.contains(m.guid)) continue;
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
    auto list = read_chats();
    if (!list || change_logs().empty()) return list;
    auto placement = log_placement(*this, *list);
    for (auto& c : placement.extra) list->push_back(std::move(c));
    std::unordered_map<std::int64_t, std::size_t> position;
    for (std::size_t i = 0; i < list->size(); ++i) position.emplace((*list)[i].id, i);
    // A guid removed in several logs is one message, as messages() returns it once.
    std::unordered_set<std::string_view> counted;
    for (const auto& log : change_logs()) {
        for (const auto& m : log.removed) {
            const auto placed = placement.chat_of.find(m.guid);
            if (placed == placement.chat_of.end() || !counted.insert(m.guid).second) continue;
            auto& chat = (*list)[position.at(placed->second)];
            ++chat.message_count;
            widen(chat.first_date, chat.last_date, m.date);
        }
    }
    sort_by_last_date(*list);
    return list;
}

}  // namespace tk_core::library
