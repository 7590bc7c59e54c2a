#pragma once
// The conversation list of a Messages database, and the placement of messages that survive only
// in the library's change logs: into the chat of this copy with the same conversation key, or
// into an extra chat "{} (no longer in this pull)" with an id from 800,000,000.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/time.hpp"
#include "foundation/error.hpp"
#include "foundation/model.hpp"

namespace tk_core::library {

class Library;

// What the messages of one chat add up to; computed once per library.
struct ChatTally {
    std::int64_t message_count = 0;
    std::int64_t attachment_count = 0;
    std::int64_t deleted_count = 0;
    std::optional<time::UtcTime> first_date;
    std::optional<time::UtcTime> last_date;
};
using ChatTallies = std::unordered_map<std::int64_t, ChatTally>;

// The chats of a Messages database that have at least one link row and one message read, newest
// last message first.
[[nodiscard]] std::expected<std::vector<model::ChatSummary>, Error> read_messages_database_chats(const Library& lib);

// A member with the contact name the library's contacts give the handle.
model::Participant participant(const Library& lib, std::string_view handle, std::string_view service);

struct Placement {
    std::unordered_map<std::string, std::int64_t> chat_of;  // logged guid -> chat id
    std::vector<model::ChatSummary> extra;                  // conversations known only from logs, by key
};

// Where the removed messages of the change logs that this copy no longer holds belong.
[[nodiscard]] std::expected<Placement, Error> log_placement(const Library& lib, const std::vector<model::ChatSummary>& chats);

// Newest last_date first, chats without one last; stable.
void sort_by_last_date(std::vector<model::ChatSummary>& chats);

}  // namespace tk_core::library
