#pragma once
// The handle table of a Messages database as a map, shared by the chat list and the message
// reader.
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
[[nodiscard]] std::expected<HandleMap, Error> handles(const Library& lib);

}  // namespace tk_core::library
