#pragma once
// The two small readers that the chat list and the message reader of a Messages database share:
// the handle table as a map, and the SQL text of the rows that link messages to chats.
#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>

#include "foundation/error.hpp"

namespace tk_core::library {

class Library;

struct Handle {
    std::string id;
    std::string service;  // empty when NULL
};

// Handle ROWID -> (id, service).
using HandleMap = std::unordered_map<std::int64_t, Handle>;

// Rows whose values do not convert are skipped; only a statement that cannot be prepared fails.
std::expected<HandleMap, Error> handles(const Library& lib);

// The link rows: chat_id, message_id, message date, deleted flag (0 stored, 1 Recently Deleted),
// delete date. Recently Deleted links are included where the database keeps them.
std::string chat_links(const Library& lib);

}  // namespace tk_core::library
