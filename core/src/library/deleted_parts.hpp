#pragma once
// Parts of messages that were deleted while the rest of the message stayed,
// still recoverable from the table recoverable_message_part.
#include <cstdint>
#include <expected>
#include <map>
#include <vector>

#include "common/sqlite.hpp"
#include "foundation/error.hpp"
#include "library/message_rows.hpp"
#include "foundation/model.hpp"

namespace tk_core::library {

using DeletedParts = std::map<std::int64_t, std::vector<model::DeletedPart>>;

// The deleted parts of the given messages by message ROWID, in stored part
// order; messages without any have no entry. `has_part_table` says whether the
// database holds recoverable_message_part: without it, or without ids, the
// database is not touched. The table is read in one statement, whatever the
// number of ids. Only a statement that cannot be prepared fails.
[[nodiscard]] std::expected<DeletedParts, Error> deleted_parts(sqlite::Connection& conn, bool has_part_table, const MessageIds& ids);

}  // namespace tk_core::library
