#pragma once
// The rows a WhatsApp message points at (its chat session, group member, media item and message
// info), each table read once and kept by id. A read of most messages looks them up here instead
// of joining four tables to every message row, which costs the engine more than the rest of
// the read. Only tables whose ids are unique integers can be kept so: an id compares with a
// message's integer pointer exactly as the engine's join compares them.
//
//   auto linked = whatsapp::LinkedRows::read(chat_storage, {}, tables);   // none: join instead
//   if (const auto* s = linked->sessions.find(chat)) ...              // s->row: none if unreadable
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "whatsapp/storage_tables.hpp"
#include "whatsapp/text_arena.hpp"

namespace tk_core::whatsapp {

struct SessionRow {
    std::optional<std::string_view> contact_jid;
    std::optional<std::int64_t> type;
};

struct MemberRow {
    std::optional<std::string_view> jid;
    std::optional<std::string_view> contact_name;
};

struct MediaRow {
    std::optional<std::string_view> path;
    std::optional<std::string_view> title;
    std::optional<std::int64_t> file_size;
    std::optional<std::string_view> metadata;
};

struct InfoRow {
    std::optional<std::string_view> receipt_info;
};

// Rows by id. A row whose values do not all read as their kinds is kept without them, so that a
// message pointing at it is as unreadable as when joined.
template <class Row>
class RowsById {
public:
    struct Entry {
        std::int64_t id = 0;
        std::optional<Row> row;  // none: unreadable
    };

    void add(std::int64_t id, std::optional<Row> row) { entries_.push_back({id, std::move(row)}); }

    // Orders the rows for finding; false when an id comes twice.
    bool finish() {
        const auto by_id = [](const Entry& a, const Entry& b) { return a.id < b.id; };
        if (!std::ranges::is_sorted(entries_, by_id)) std::ranges::sort(entries_, by_id);
        if (std::ranges::adjacent_find(entries_, {}, &Entry::id) != entries_.end()) return false;
        index();
        return true;
    }

    // The entry with the id; null when there is none.
    const Entry* find(std::int64_t id) const {
        if (!slots_.empty()) {
            if (id < first_) return nullptr;
            const auto at = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(first_);
            if (at >= slots_.size() || slots_[at] == 0) return nullptr;
            return &entries_[slots_[at] - 1];
        }
        const auto it = std::ranges::lower_bound(entries_, id, {}, &Entry::id);
        return it != entries_.end() && it->id == id ? &*it : nullptr;
    }

private:
    // Ids mostly without gaps are found by place, others by search.
    void index() {
        if (entries_.empty()) return;
        first_ = entries_.front().id;
        const auto span = static_cast<std::uint64_t>(entries_.back().id) - static_cast<std::uint64_t>(first_);
        if (span >= 4 * entries_.size() + 64 || entries_.size() >= UINT32_MAX) return;
        slots_.assign(span + 1, 0);
        for (std::size_t i = 0; i < entries_.size(); ++i)
            slots_[static_cast<std::uint64_t>(entries_[i].id) - static_cast<std::uint64_t>(first_)] =
                static_cast<std::uint32_t>(i + 1);
    }

    std::vector<Entry> entries_;
    std::int64_t first_ = 0;
    std::vector<std::uint32_t> slots_;  // entry number + 1 by id - first_, 0 for none
};

struct LinkedRows {
    RowsById<SessionRow> sessions;
    RowsById<MemberRow> members;  // empty unless tables.has_members()
    RowsById<MediaRow> media;     // empty unless tables.has_media()
    RowsById<InfoRow> infos;      // empty unless tables.has_infos()
    std::array<TextArena, 4> texts;  // what the rows' views point into, one per table

    // None when a table cannot be read whole, or holds an id that is not an integer or comes twice.
    // The tables are read at once, as many as there are connections: `more` are other connections
    // to the same file.
    static std::optional<LinkedRows> read(sqlite::Connection& chat_storage, std::span<sqlite::Connection> more,
                                          const StorageTables& tables);
};

}  // namespace tk_core::whatsapp
