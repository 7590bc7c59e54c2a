#pragma once
// The rows of chosen chats of a Messages database, read message by message in row id order, for
// the message reader and the chat list's tallies. A message's rows are its links to the chats
// (stored, and Recently Deleted where the database keeps them); the links are read first and
// joined to the message table here, so that the table is read once in storage order whether
// one chat or every chat is asked for.
//
//   auto rows = MessageRows::of_chats(lib, chat_ids);
//   if (!rows) return std::unexpected(rows.error());
//   rows->scan([&](const MessageRow& row, std::span<const Link> links) { ... });
//
// Statement order (date, then row id, then stored before Recently Deleted, then chat id) is
// restored by the callers with `RowOrder`; rows are never sorted in SQL.
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"
#include "foundation/error.hpp"

namespace tk_core::library {

class Library;

// One link of a message to a chat.
struct Link {
    std::int64_t message_id = 0;
    std::int64_t chat_id = 0;
    bool deleted = false;                     // from chat_recoverable_message_join
    std::optional<std::int64_t> delete_date;  // of a Recently Deleted link
};

// The columns of one message row; the texts and blobs are views valid during the callback.
// Optional columns a table lacks read as NULL or 0.
struct MessageRow {
    std::int64_t rowid = 0;
    std::string_view guid;
    std::optional<std::string_view> text;
    std::optional<std::string_view> body;
    std::int64_t handle_id = 0;
    bool is_from_me = false;
    std::string_view service;
    std::optional<std::int64_t> date;  // NULL orders before every stored date
    std::optional<std::string_view> associated_guid;
    std::int64_t associated_type = 0;
    std::optional<std::string_view> associated_emoji;
    std::optional<std::string_view> thread_originator;
    std::int64_t date_edited = 0;
    std::int64_t date_retracted = 0;
    std::int64_t item_type = 0;
    std::int64_t group_action_type = 0;
    std::optional<std::string_view> group_title;
    std::optional<std::string_view> balloon_bundle_id;
    std::int64_t other_handle = 0;
    std::optional<std::string_view> summary_info;
    std::int64_t date_recovered = 0;
    std::int64_t part_count = 0;
};

// Reads of one row's columns where any read that fails (a value of another kind, or text that is
// not UTF-8) makes the whole row unreadable.
class RowReads {
public:
    template <class T>
    T need(sqlite::Read<T> read) {
        if (!read) {
            ok_ = false;
            return T{};
        }
        return *std::move(read);
    }
    bool ok() const { return ok_; }

private:
    bool ok_ = true;
};

// The place of one row (a message and one of its links) in statement order.
struct RowOrder {
    bool has_date = false;
    std::int64_t date = 0;
    std::int64_t rowid = 0;
    bool deleted = false;
    std::int64_t chat_id = 0;

    RowOrder() = default;
    RowOrder(const MessageRow& row, const Link& link)
        : has_date(row.date.has_value()), date(row.date.value_or(0)), rowid(row.rowid), deleted(link.deleted),
          chat_id(link.chat_id) {}
    friend auto operator<=>(const RowOrder&, const RowOrder&) = default;
};

// Row ids of messages, sorted and distinct, with the statement shape that suits them: a set
// that covers a large share of the table is read by scanning the table once and keeping its
// members; a small one by probing each id.
class MessageIds {
public:
    MessageIds() = default;
    MessageIds(std::vector<std::int64_t> sorted_distinct, bool dense)
        : ids_(std::move(sorted_distinct)), dense_(dense) {}

    std::span<const std::int64_t> ids() const { return ids_; }
    bool empty() const { return ids_.empty(); }
    std::size_t size() const { return ids_.size(); }
    bool dense() const { return dense_; }
    bool contains(std::int64_t id) const;
    // "[1,2,3]", for `in (select value from json_each(?))`.
    std::string json() const;

private:
    std::vector<std::int64_t> ids_;
    bool dense_ = false;
};

class MessageRows {
public:
    using Each = std::function<void(const MessageRow& row, std::span<const Link> links)>;

    // Reads the links of the chats. A statement that cannot be prepared or fails while stepping
    // fails with the database error; link rows whose chat id is not an integer, or whose delete date is neither an
    // integer nor NULL, are skipped.
    [[nodiscard]] static std::expected<MessageRows, Error> of_chats(const Library& lib, std::span<const std::int64_t> chat_ids);

    // The messages that have at least one link to the chats.
    const MessageIds& message_ids() const { return ids_; }
    // An upper bound of the rows scan() gives.
    std::size_t link_count() const { return links_.size(); }
    // Every link, by message id, stored first, then chat id.
    std::span<const Link> links() const { return links_; }
    // Where the links a scan gives with a row start among all the links: the links of the rows
    // of a scan hold distinct places in [0, link_count()), rising with the row id.
    std::size_t place_of(std::span<const Link> links) const {
        return static_cast<std::size_t>(links.data() - links_.data());
    }

    // Calls `each` for every readable message row with links, in row id order, with its links
    // ordered stored first, then by chat id, one per chat (a stored link hides a Recently
    // Deleted one of the same chat). A message row with a value of the wrong kind (or text that
    // is not UTF-8) is skipped. Fails only when the statement cannot be prepared.
    [[nodiscard]] std::expected<void, Error> scan(const Each& each) const;

    // The same rows split into `parts` consecutive shares in row id order, scanned at once on as
    // many threads, each share through a connection of its own; `each` gets the number of the
    // share (0 is the first) and is called from that share's thread only. Fails when a connection
    // cannot be opened or a statement prepared.
    using PartEach = std::function<void(unsigned part, const MessageRow& row, std::span<const Link> links)>;
    [[nodiscard]] std::expected<void, Error> scan_parts(unsigned parts, const PartEach& each) const;
    // The same shares read with another select list over "message m" whose first column is
    // m.ROWID, for a caller that needs fewer columns than a MessageRow holds; `each` gets the
    // statement on each row (with its links) and decides itself what it can read.
    using RawEach = std::function<void(const sqlite::Statement& row, std::span<const Link> links)>;
    using RawPartEach = std::function<void(unsigned part, const sqlite::Statement& row, std::span<const Link> links)>;
    [[nodiscard]] std::expected<void, Error> scan_parts(unsigned parts, std::string_view columns, const RawPartEach& each) const;
    // How many shares the rows are worth, at most `most`: a share has tens of thousands of rows.
    unsigned parts_worth(unsigned most) const;

private:
    MessageRows(const Library& lib) : lib_(&lib) {}

    const Library* lib_;
    std::vector<Link> links_;  // by message id, stored first, then chat id
    MessageIds ids_;
};

// Every row of the message table, whether or not a chat links it, in consecutive ranges of row
// ids (as many as the rows are worth, at most `most`) read at once on as many threads, each
// through a connection of its own: the library's connection stays free for its caller. `each`
// gets the number of the range (0 holds the lowest row ids) and the statement over `columns` (a
// select list over "message m", m.ROWID first) on each row, in row id order, from that range's
// thread only. Fails when a connection cannot be opened, a statement prepared or stepped.
using RangeEach = std::function<void(unsigned range, const sqlite::Statement& row)>;
[[nodiscard]] std::expected<void, Error> scan_message_table(const Library& lib, unsigned most, std::string_view columns,
                                                            const RangeEach& each);

}  // namespace tk_core::library
