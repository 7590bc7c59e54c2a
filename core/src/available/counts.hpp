#pragma once
// The figures of what a place holds, one row per kind of data (`TypeCount`), and the figures of
// one copy of this Mac (`PullCounts`), which are kept beside the copy in "pull-counts.json".
//
//   auto row = available::tally("messages", messages);   // count, services, dates, attachments
//   json::dump(available::to_json(row));
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "foundation/model.hpp"

namespace tk_core::available {

struct TypeCount {
    // "messages", "attachments", "whatsapp", "whatsapp_attachments", "calls", "voicemail", "contacts".
    std::string key;
    std::uint64_t count = 0;
    std::vector<std::pair<std::string, std::uint64_t>> parts;  // per service, most frequent first
    std::optional<time::UtcTime> first;
    std::optional<time::UtcTime> last;
    std::uint64_t reactions = 0;
    std::uint64_t attachments = 0;
    std::uint64_t attachments_missing = 0;  // attachments whose file is not in this copy
    std::uint64_t attachment_bytes = 0;     // bytes of the attachment files present
    std::optional<std::uint64_t> bytes;     // a size that belongs to the row, where one is known
    bool partial = false;                   // the source may hold only part of the history
    std::optional<std::string> error;       // why the kind could not be counted
    friend bool operator==(const TypeCount&, const TypeCount&) = default;
};

// Keys in field order; "parts" as [service, count] pairs, dates as RFC 3339 with "Z" or null.
json::Value to_json(const TypeCount& row);
json::Value to_json(std::span<const TypeCount> rows);

// The row of a key over messages. Messages carrying the missing date (2001-01-01 00:00:00 UTC,
// to the second) count but give no first or last date.
TypeCount tally(std::string_view key, std::span<const model::Message> messages);

// A row that only names its kind.
TypeCount row(std::string_view key);

// The figures of one copy of this Mac; an empty field: the copy did not take that kind.
struct PullCounts {
    std::optional<std::uint64_t> messages;
    std::optional<std::uint64_t> attachments;  // present attachment files of those messages
    std::optional<std::uint64_t> calls;
    std::optional<std::uint64_t> contacts;     // names in the copy's address books
    std::optional<std::uint64_t> whatsapp;
    friend bool operator==(const PullCounts&, const PullCounts&) = default;
};

inline constexpr std::string_view counts_file_name = "pull-counts.json";

// {"messages", "attachments", "calls", "contacts", "whatsapp"}, numbers or null.
json::Value to_json(const PullCounts& counts);
// Any key may be missing (an empty field); unknown keys are skipped.
[[nodiscard]] json::Result<PullCounts> read_pull_counts(const json::Value& v);

// The figures kept in the copy's folder; none when the file is missing, unreadable or damaged.
std::optional<PullCounts> load_counts(const std::filesystem::path& pull_dir);
// Keeps the figures in the copy's folder, compact on one line; a failure is not reported.
void save_counts(const std::filesystem::path& pull_dir, const PullCounts& counts);

}  // namespace tk_core::available
