#include "library/message_rows.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/memory.hpp"
#include "library/library.hpp"

namespace tk_core::library {

namespace {

// A set asks for the whole-table shape from one id in this many rows of the table on.
constexpr std::size_t dense_share = 4;
// Fewer rows than this are not worth a thread of their own.
constexpr std::size_t min_part_rows = 50'000;

// Optional columns of "message" (8 to 21) with the constant selected when a table lacks them.
constexpr std::pair<std::string_view, std::string_view> optional_columns[] = {
    {"associated_message_guid", "NULL"}, {"associated_message_type", "0"}, {"associated_message_emoji", "NULL"},
    {"thread_originator_guid", "NULL"},  {"date_edited", "0"},             {"date_retracted", "0"},
    {"item_type", "0"},                  {"group_action_type", "0"},       {"group_title", "NULL"},
    {"balloon_bundle_id", "NULL"},       {"other_handle", "0"},            {"message_summary_info", "NULL"},
    {"date_recovered", "0"},             {"part_count", "0"},
};

// The message a link names, compared with the ROWID as the engine compares them: a stored
// integer directly, any other value looked up (a real or a numeric text may still name a row).
std::string linked_message(std::string_view column) {
    return fmt::format("case typeof({0}) when 'integer' then {0} else (select m.ROWID from message m where m.ROWID = {0}) end",
                       column);
}

// The links of the chats bound as a JSON array, or with `every_chat` every link (the caller
// keeps those of its chats). Every stored link is read in storage order, which is mostly message
// order, rather than by the (chat, message) key.
std::string links_statement(bool recoverable, bool every_chat) {
    const std::string_view where = every_chat ? "" : " where j.chat_id in (select value from json_each(?1))";
    if (!recoverable)
        return fmt::format("select j.chat_id, {}, NULL from chat_message_join j{}{}", linked_message("j.message_id"),
                           every_chat ? " not indexed" : "", where);
    return fmt::format("select j.chat_id, {}, j.delete_date from chat_recoverable_message_join j{}",
                       linked_message("j.message_id"), where);
}

// The columns read_row reads.
std::string message_columns(const Library& lib) {
    std::vector<std::string> cols;
    for (const auto& [name, absent] : optional_columns)
        cols.push_back(lib.message_columns().contains(name) ? fmt::format("m.{}", name) : std::string(absent));
    return fmt::format("m.ROWID, m.guid, m.text, m.attributedBody, m.handle_id, m.is_from_me, coalesce(m.service,''), m.date, {}",
                       fmt::join(cols, ", "));
}

std::string message_statement(std::string_view columns, bool range) {
    return fmt::format("select {} from message m where {}", columns,
                       range ? "m.ROWID between ?1 and ?2" : "m.ROWID in (select value from json_each(?1)) order by m.ROWID");
}

std::string json_of(std::span<const std::int64_t> ids) { return fmt::format("[{}]", fmt::join(ids, ",")); }

// The chats asked for, sorted; `every_chat` when they are many of the database's chats, so
// that all links are read in one pass rather than looked up chat by chat.
struct Chats {
    std::vector<std::int64_t> ids;
    std::string json;
    bool every_chat = false;
    // Membership by offset from the smallest id, when the ids are not spread too far.
    std::vector<bool> present;

    Chats(const Library& lib, std::span<const std::int64_t> chat_ids)
        : ids(chat_ids.begin(), chat_ids.end()), json(json_of(chat_ids)) {
        std::ranges::sort(ids);
        auto st = lib.conn().prepare("select count(*) from chat");
        const auto total = st && st->step() == sqlite::Step::row ? st->integer(0).value_or(0) : 0;
        every_chat = static_cast<std::int64_t>(ids.size()) * static_cast<std::int64_t>(dense_share) >= total;
        if (!ids.empty() && static_cast<std::uint64_t>(ids.back()) - static_cast<std::uint64_t>(ids.front()) < (1u << 24)) {
            present.resize(static_cast<std::size_t>(ids.back() - ids.front()) + 1);
            for (auto id : ids) present[static_cast<std::size_t>(id - ids.front())] = true;
        }
    }
    bool contains(std::int64_t id) const {
        if (present.empty()) return std::ranges::binary_search(ids, id);
        return id >= ids.front() && id <= ids.back() && present[static_cast<std::size_t>(id - ids.front())];
    }
};

// The links of the chats; a failure while stepping fails the read rather than leaving it short.
std::expected<void, Error> read_links(const Library& lib, bool recoverable, const Chats& chats, std::vector<Link>& out) {
    auto st = lib.conn().prepare(links_statement(recoverable, chats.every_chat));
    if (!st) return std::unexpected(Error::from_database(st.error()));
    if (!chats.every_chat) {
        if (auto bound = st->bind(1, chats.json); !bound) return std::unexpected(Error::from_database(bound.error()));
    }
    const auto end = st->for_each([&](const sqlite::Statement& row) {
        auto chat = row.integer(0);
        auto message = row.opt_integer(1);
        auto delete_date = row.opt_integer(2);
        if (!chat || !message || !*message || !delete_date || !chats.contains(*chat)) return;
        out.push_back({**message, *chat, recoverable, *delete_date});
    });
    if (end == sqlite::Step::error) return std::unexpected(Error::from_database(st->error()));
    return {};
}

// Stored links first, then by chat id; of two links of one message to one chat the first stays.
// The stored links come before the Recently Deleted ones, from `deleted_from` on.
void order_links(std::vector<Link>& links, std::size_t deleted_from) {
    const auto before = [](const Link& a, const Link& b) {
        if (a.message_id != b.message_id) return a.message_id < b.message_id;
        if (a.deleted != b.deleted) return a.deleted < b.deleted;
        return a.chat_id < b.chat_id;
    };
    // Each kind is mostly stored in message order already; a stored link never ties with a
    // deleted one, so sorting each and merging keeps the order a stable sort of all gives.
    const auto middle = links.begin() + static_cast<std::ptrdiff_t>(deleted_from);
    if (!std::ranges::is_sorted(links.begin(), middle, before)) std::stable_sort(links.begin(), middle, before);
    if (!std::ranges::is_sorted(middle, links.end(), before)) std::stable_sort(middle, links.end(), before);
    std::inplace_merge(links.begin(), middle, links.end(), before);
    std::size_t kept = 0, group = 0;
    for (std::size_t i = 0; i < links.size(); ++i) {
        if (kept == 0 || links[kept - 1].message_id != links[i].message_id) group = kept;
        const auto seen = std::ranges::any_of(links.begin() + static_cast<std::ptrdiff_t>(group),
                                              links.begin() + static_cast<std::ptrdiff_t>(kept),
                                              [&](const Link& l) { return l.chat_id == links[i].chat_id; });
        if (!seen) links[kept++] = links[i];
    }
    links.resize(kept);
}

// The largest row id of one of the database's own tables; 0 when it has none (or no row ids).
std::int64_t largest_rowid(const Library& lib, std::string_view table) {
    auto st = lib.conn().prepare(fmt::format("select max(ROWID) from {}", table));
    if (!st || st->step() != sqlite::Step::row) return 0;
    return st->opt_integer(0).value_or(std::nullopt).value_or(0);
}

// Room for every link (a table's largest row id is about its number of rows), asked for at once
// and in large pages: a million links grown one by one are copied and touched several times.
void reserve_every_link(const Library& lib, bool recoverable, std::vector<Link>& links) {
    constexpr std::int64_t most = std::int64_t{1} << 26;
    std::int64_t expected = largest_rowid(lib, "chat_message_join");
    if (recoverable) expected += largest_rowid(lib, "chat_recoverable_message_join");
    links.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(expected, 0, most)));
    memory::prefer_large_pages(links);
}

// Reads every column as its own storage class; a value of another class (or text that is not
// UTF-8) makes the row unreadable.
std::optional<MessageRow> read_row(const sqlite::Statement& st) {
    RowReads reads;
    auto need = [&]<class T>(sqlite::Read<T> read) { return reads.need(std::move(read)); };
    auto int_or_0 = [&](int col) { return need(st.opt_integer(col)).value_or(0); };
    MessageRow r;
    r.rowid = need(st.integer(0));
    r.guid = need(st.utf8_view(1));
    r.text = need(st.opt_utf8_view(2));
    r.body = need(st.opt_blob_view(3));
    r.handle_id = int_or_0(4);
    r.is_from_me = int_or_0(5) != 0;
    r.service = need(st.utf8_view(6));
    r.date = need(st.opt_integer(7));
    r.associated_guid = need(st.opt_utf8_view(8));
    r.associated_type = int_or_0(9);
    r.associated_emoji = need(st.opt_utf8_view(10));
    r.thread_originator = need(st.opt_utf8_view(11));
    r.date_edited = int_or_0(12);
    r.date_retracted = int_or_0(13);
    r.item_type = int_or_0(14);
    r.group_action_type = int_or_0(15);
    r.group_title = need(st.opt_utf8_view(16));
    r.balloon_bundle_id = need(st.opt_utf8_view(17));
    r.other_handle = int_or_0(18);
    r.summary_info = need(st.opt_blob_view(19));
    r.date_recovered = int_or_0(20);
    r.part_count = int_or_0(21);
    if (!reads.ok()) return std::nullopt;
    return r;
}

}  // namespace

bool MessageIds::contains(std::int64_t id) const { return std::ranges::binary_search(ids_, id); }

std::string MessageIds::json() const { return json_of(ids_); }

std::expected<MessageRows, Error> MessageRows::of_chats(const Library& lib, std::span<const std::int64_t> chat_ids) {
    MessageRows out(lib);
    const Chats chats(lib, chat_ids);
    const bool recoverable = lib.tables().contains("chat_recoverable_message_join");
    if (chats.every_chat) reserve_every_link(lib, recoverable, out.links_);
    if (auto r = read_links(lib, false, chats, out.links_); !r) return std::unexpected(r.error());
    const std::size_t stored = out.links_.size();
    if (recoverable) {
        if (auto r = read_links(lib, true, chats, out.links_); !r) return std::unexpected(r.error());
    }
    order_links(out.links_, stored);
    std::vector<std::int64_t> ids;
    ids.reserve(out.links_.size());
    for (const auto& l : out.links_)
        if (ids.empty() || ids.back() != l.message_id) ids.push_back(l.message_id);
    const auto rows = static_cast<std::uint64_t>(std::max<std::int64_t>(largest_rowid(lib, "message"), 0));
    const bool dense = ids.size() * dense_share >= rows;
    out.ids_ = MessageIds(std::move(ids), dense);
    return out;
}

namespace {

// Scans the message rows of the ids (with their links, which cover the same ids) on the
// connection.
std::expected<void, Error> scan_ids(std::string_view columns, sqlite::Connection& conn, std::span<const std::int64_t> ids,
                                    std::span<const Link> links, const MessageRows::RawEach& each) {
    if (ids.empty()) return {};
    // A range when the wanted rows are most of it; otherwise one look-up per row.
    const auto span = static_cast<std::uint64_t>(ids.back()) - static_cast<std::uint64_t>(ids.front()) + 1;
    const bool range = ids.size() * dense_share >= span;
    auto st = conn.prepare(message_statement(columns, range));
    if (!st) return std::unexpected(Error::from_database(st.error()));
    auto bound = range ? st->bind_all(ids.front(), ids.back()) : st->bind(1, json_of(ids));
    if (!bound) return std::unexpected(Error::from_database(bound.error()));
    std::size_t next = 0;
    const auto end_of_rows = st->for_each([&](const sqlite::Statement& row) {
        const auto rowid = row.integer(0).value_or(0);
        while (next < links.size() && links[next].message_id < rowid) ++next;
        std::size_t end = next;
        while (end < links.size() && links[end].message_id == rowid) ++end;
        if (end == next) return;
        const auto of_row = links.subspan(next, end - next);
        next = end;
        each(row, of_row);
    });
    // A read that fails part way fails, rather than giving the rows before the failure as all.
    if (end_of_rows == sqlite::Step::error) return std::unexpected(Error::from_database(st->error()));
    return {};
}

}  // namespace

std::expected<void, Error> MessageRows::scan(const Each& each) const {
    return scan_ids(message_columns(*lib_), lib_->conn(), ids_.ids(), links_, [&](const sqlite::Statement& row, std::span<const Link> links) {
        if (auto r = read_row(row)) each(*r, links);
    });
}

unsigned MessageRows::parts_worth(unsigned most) const {
    const auto by_size = ids_.size() / min_part_rows;
    return static_cast<unsigned>(std::clamp<std::size_t>(by_size, 1, std::max(most, 1u)));
}

std::expected<void, Error> MessageRows::scan_parts(unsigned parts, const PartEach& each) const {
    return scan_parts(parts, message_columns(*lib_), [&](unsigned k, const sqlite::Statement& row, std::span<const Link> links) {
        if (auto r = read_row(row)) each(k, *r, links);
    });
}

std::expected<void, Error> MessageRows::scan_parts(unsigned parts, std::string_view columns, const RawPartEach& each) const {
    const auto ids = ids_.ids();
    parts = std::clamp<unsigned>(parts, 1, static_cast<unsigned>(std::max<std::size_t>(ids.size(), 1)));
    // Every part but the first reads through a connection of its own, opened before any thread starts.
    std::vector<sqlite::Connection> conns;
    for (unsigned k = 1; k < parts; ++k) {
        auto conn = lib_->reader();
        if (!conn) return std::unexpected(conn.error());
        conns.push_back(std::move(*conn));
    }
    std::vector<std::expected<void, Error>> results(parts);
    auto run = [&](unsigned k) {
        const auto from = ids.size() * k / parts, to = ids.size() * (k + 1) / parts;
        const auto part = ids.subspan(from, to - from);
        if (part.empty()) return;
        const auto first = std::ranges::lower_bound(links_, part.front(), {}, &Link::message_id);
        const auto last = std::ranges::upper_bound(links_, part.back(), {}, &Link::message_id);
        const std::span<const Link> links(first, last);
        auto& conn = k == 0 ? lib_->conn() : conns[k - 1];
        results[k] = scan_ids(columns, conn, part, links, [&](const sqlite::Statement& row, std::span<const Link> l) { each(k, row, l); });
    };
    {
        std::vector<std::jthread> threads;
        for (unsigned k = 1; k < parts; ++k) threads.emplace_back(run, k);
        run(0);
    }
    for (auto& r : results)
        if (!r) return r;
    return {};
}

namespace {

// Consecutive ranges of row ids of about equal spans from `first` to `last`, one per share of
// rows worth a thread, at most `most`; counted without a sign so that row ids near either end of
// the integers cannot overflow.
std::vector<std::pair<std::int64_t, std::int64_t>> rowid_ranges(std::int64_t first, std::int64_t last, unsigned most) {
    const auto span = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first);
    const auto n = static_cast<unsigned>(std::clamp<std::uint64_t>(span / min_part_rows, 1, std::max(most, 1u)));
    const auto step = span / n;
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (unsigned k = 0; k < n; ++k) {
        const auto from = static_cast<std::int64_t>(static_cast<std::uint64_t>(first) + step * k);
        const auto to = k + 1 == n ? last : static_cast<std::int64_t>(static_cast<std::uint64_t>(first) + step * (k + 1) - 1);
        out.emplace_back(from, to);
    }
    return out;
}

// The smallest and largest row id of the message table; none when it is empty.
std::expected<std::optional<std::pair<std::int64_t, std::int64_t>>, Error> rowid_bounds(sqlite::Connection& conn) {
    // Two look-ups: the engine finds one end of the table at once, but both in one select by a scan.
    auto st = conn.prepare("select (select min(ROWID) from message), (select max(ROWID) from message)");
    if (!st) return std::unexpected(Error::from_database(st.error()));
    if (st->step() != sqlite::Step::row) return std::unexpected(Error::from_database(st->error()));
    const auto low = st->opt_integer(0).value_or(std::nullopt), high = st->opt_integer(1).value_or(std::nullopt);
    if (!low || !high) return std::nullopt;
    return std::pair{*low, *high};
}

std::expected<void, Error> scan_range(sqlite::Connection& conn, std::string_view columns, std::int64_t from, std::int64_t to,
                                      const std::function<void(const sqlite::Statement&)>& each) {
    auto st = conn.prepare(message_statement(columns, true));
    if (!st) return std::unexpected(Error::from_database(st.error()));
    if (auto bound = st->bind_all(from, to); !bound) return std::unexpected(Error::from_database(bound.error()));
    if (st->for_each(each) == sqlite::Step::error) return std::unexpected(Error::from_database(st->error()));
    return {};
}

}  // namespace

std::expected<void, Error> scan_message_table(const Library& lib, unsigned most, std::string_view columns, const RangeEach& each) {
    std::vector<sqlite::Connection> conns;
    auto first = lib.reader();
    if (!first) return std::unexpected(first.error());
    conns.push_back(std::move(*first));
    auto bounds = rowid_bounds(conns[0]);
    if (!bounds) return std::unexpected(bounds.error());
    if (!*bounds) return {};
    const auto ranges = rowid_ranges((*bounds)->first, (*bounds)->second, most);
    for (std::size_t k = 1; k < ranges.size(); ++k) {
        auto conn = lib.reader();
        if (!conn) return std::unexpected(conn.error());
        conns.push_back(std::move(*conn));
    }
    std::vector<std::expected<void, Error>> results(ranges.size());
    auto run = [&](unsigned k) {
        results[k] = scan_range(conns[k], columns, ranges[k].first, ranges[k].second,
                                [&](const sqlite::Statement& row) { each(k, row); });
    };
    {
        std::vector<std::jthread> threads;
        for (unsigned k = 1; k < ranges.size(); ++k) threads.emplace_back(run, k);
        run(0);
    }
    for (auto& r : results)
        if (!r) return r;
    return {};
}

}  // namespace tk_core::library
