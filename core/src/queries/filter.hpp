#pragma once
// The one definition of which messages the user selected, shared by previews, statistics and the
// export: the selection record as the front end sends it, the counters of a selection, and the
// cut of a loaded message list down to the selection. No input or output, no state.
//
//   auto f = filter::read_filter(args["filter"]);   // "unknown variant `both`, expected one of ..."
//   if (!f) return f.error().message();
//   auto [kept, stats] = filter::apply(std::move(history.messages), *f);   // numbered 1..n
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "foundation/model.hpp"

namespace tk_core::filter {

enum class Direction { all, sent, received };
enum class CallsFilter { include, exclude, only };
// Also used for unsent messages and for messages a newer copy no longer holds.
enum class DeletedFilter { include, exclude, only };

struct Filter {
    std::vector<std::int64_t> chat_ids;   // which chats the caller loads; apply does not test it
    std::optional<time::UtcTime> start;   // inclusive
    std::optional<time::UtcTime> end;     // inclusive
    Direction direction = Direction::all;
    std::vector<std::string> senders;     // handles whose received messages are kept
    std::vector<std::string> services;    // ASCII case-insensitive
    std::optional<std::string> keyword;   // in the text or an attachment name
    bool only_with_attachments = false;
    bool include_events = false;
    CallsFilter calls = CallsFilter::include;
    DeletedFilter deleted = DeletedFilter::include;
    DeletedFilter unsent = DeletedFilter::include;
    DeletedFilter not_in_newer = DeletedFilter::include;
    friend bool operator==(const Filter&, const Filter&) = default;
};

// The default with events kept: drops nothing, so apply only numbers and counts.
Filter keep_all();

// What a selection holds; all but loaded and excluded count kept messages only.
struct FilterStats {
    std::uint64_t loaded = 0;
    std::uint64_t included = 0;
    std::uint64_t excluded = 0;
    std::uint64_t attachments = 0;
    std::uint64_t attachments_missing = 0;
    std::uint64_t attachments_left_out = 0;
    std::uint64_t reactions = 0;
    std::uint64_t edited = 0;
    std::uint64_t unsent = 0;
    std::uint64_t calls = 0;
    std::uint64_t deleted = 0;
    std::uint64_t recovered = 0;
    std::uint64_t edit_histories = 0;
    std::uint64_t partly_unsent = 0;
    std::uint64_t deleted_parts = 0;
    std::uint64_t not_in_newer_copy = 0;
    std::uint64_t copies_differ = 0;
    friend bool operator==(const FilterStats&, const FilterStats&) = default;
};

struct Filtered {
    std::vector<model::Message> messages;  // kept, in the order given, numbered from 1
    FilterStats stats;
};

// Keeps the messages that pass every test, in place; the others are destroyed. Never fails.
Filtered apply(std::vector<model::Message> messages, const Filter& filter);

// What apply would keep, read in place: the positions of the kept messages in order (the kept
// message at kept[i] would be numbered i + 1) and the same counters. Never fails.
struct Selection {
    std::vector<std::size_t> kept;
    FilterStats stats;
};
Selection select(std::span<const model::Message> messages, const Filter& filter);

// The seventeen counters in their order.
json::Value to_json(const FilterStats& stats);
// Every field under its key, in field order (times RFC 3339 UTC, none as null).
json::Value to_json(const Filter& filter);

// Object form (unknown keys skipped, a key given twice refused) or array form of up to 13
// elements in field order. Errors are the JSON reader's sentences.
[[nodiscard]] json::Result<Filter> read_filter(const json::Value& v);
[[nodiscard]] json::Result<Direction> read_direction(const json::Value& v);
[[nodiscard]] json::Result<CallsFilter> read_calls_filter(const json::Value& v);
[[nodiscard]] json::Result<DeletedFilter> read_deleted_filter(const json::Value& v);

std::string_view word(Direction d);      // "all", "sent", "received"
std::string_view word(CallsFilter c);    // "include", "exclude", "only"
std::string_view word(DeletedFilter d);  // "include", "exclude", "only"

}  // namespace tk_core::filter
