/*
 * Collects the recoverable parts of chosen messages in one pass over the part table and groups
 * them by message id. Each row is first tested by id alone, and just the rows that pass are
 * converted and have their text decoded. Rows are appended as the query returns them, so its
 * ordering becomes the order inside each message's list.
 */
#include "library/deleted_parts.hpp"

#include "foundation/snapshot_files.hpp"
#include "decoders/typedstream.hpp"

namespace tk_core::library {

namespace {

// An optional inside an optional keeps two cases apart: a value that does not convert drops the
// row, while a NULL leaves its field at the default.
std::optional<model::DeletedPart> read_row(const sqlite::Statement& row, std::int64_t& message_id) {
    auto id = row.integer(0);
    auto part_index = row.opt_integer(1);
    auto delete_date = row.opt_integer(2);
    auto part_text = row.opt_blob(3);
    if (!id || !part_index || !delete_date || !part_text) return std::nullopt;
    message_id = *id;
    model::DeletedPart part;
    // The sign is tested before the cast, since -1 would become a huge unsigned index; NULL and
    // negative values give 0.
    part.part = *part_index && **part_index > 0 ? static_cast<std::uint64_t>(**part_index) : 0;
    if (*delete_date) part.deleted_at = apple_time(**delete_date);
    if (*part_text) part.text = typedstream::decode_part_text(**part_text);
    return part;
}

}  // namespace

std::expected<DeletedParts, Error> deleted_parts(sqlite::Connection& conn, bool has_part_table, const MessageIds& ids) {
    DeletedParts out;
    if (ids.empty() || !has_part_table) return out;
    // The table is small or empty in real databases: read whole, keep the parts of the ids.
    auto st = conn.prepare(
        "select message_id, part_index, delete_date, part_text from recoverable_message_part "
        "order by message_id, part_index");
    if (!st) return std::unexpected(Error::from_database(st.error()));
    const auto end = st->for_each([&](const sqlite::Statement& row) {
        if (const auto id = row.integer(0); !id || !ids.contains(*id)) return;
        std::int64_t message_id = 0;
        if (auto part = read_row(row, message_id)) out[message_id].push_back(std::move(*part));
    });
    // A failed step discards the parts already gathered, so a partial result is not taken for the
    // full one.
    if (end == sqlite::Step::error) return std::unexpected(Error::from_database(st->error()));
    return out;
}

}  // namespace tk_core::library
