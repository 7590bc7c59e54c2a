#include "library/deleted_parts.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "foundation/snapshot_files.hpp"
#include "decoders/typedstream.hpp"

namespace tk_core::library {

namespace {

// Ids are written into the statement text, at most this many per statement.
constexpr std::size_t ids_per_statement = 20'000;

std::optional<model::DeletedPart> read_row(const sqlite::Statement& row, std::int64_t& message_id) {
    auto id = row.integer(0);
    auto part_index = row.opt_integer(1);
    auto delete_date = row.opt_integer(2);
    auto part_text = row.opt_blob(3);
    if (!id || !part_index || !delete_date || !part_text) return std::nullopt;
    message_id = *id;
    model::DeletedPart part;
    part.part = *part_index && **part_index > 0 ? static_cast<std::uint64_t>(**part_index) : 0;
    if (*delete_date) part.deleted_at = apple_time(**delete_date);
    if (*part_text) part.text = typedstream::decode_part_text(**part_text);
    return part;
}

}  // namespace

std::expected<DeletedParts, Error> deleted_parts(sqlite::Connection& conn, bool has_part_table,
                                                 std::span<const std::int64_t> ids) {
    DeletedParts out;
    if (ids.empty() || !has_part_table) return out;
    for (std::size_t from = 0; from < ids.size(); from += ids_per_statement) {
        const auto chunk = ids.subspan(from, std::min(ids_per_statement, ids.size() - from));
        auto st = conn.prepare(fmt::format(
            "select message_id, part_index, delete_date, part_text from recoverable_message_part "
            "where message_id in ({}) order by message_id, part_index",
            fmt::join(chunk, ",")));
        if (!st) return std::unexpected(Error::from_database(st.error()));
        // A failure while stepping keeps the rows read before it.
        st->for_each([&](const sqlite::Statement& row) {
            std::int64_t message_id = 0;
            if (auto part = read_row(row, message_id)) out[message_id].push_back(std::move(*part));
        });
    }
    return out;
}

}  // namespace tk_core::library
