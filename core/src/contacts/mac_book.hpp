#pragma once
// What the names and the photos read alike from one Mac address book.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"
#include "contacts/contacts.hpp"
#include "foundation/error.hpp"

namespace tk_core::contacts::detail {

// Books are looked for in the folder and up to three levels below it.
inline constexpr int mac_search_depth = 3;

// The value tables of a card, phone numbers first, then e-mail addresses.
struct MacValueTable {
    std::string_view column, table;
};
inline constexpr MacValueTable mac_value_tables[] = {
    {"ZFULLNUMBER", "ZABCDPHONENUMBER"},
    {"ZADDRESS", "ZABCDEMAILADDRESS"},
};

// Runs `query(table)` for each value table of the book and calls `row_fn` on every
// row. A statement that cannot be prepared (a missing table or column) ends the book;
// a table that breaks part way fails.
template <class Query, class RowFn>
std::expected<void, library::Error> for_each_mac_value_row(const std::filesystem::path& file, Query&& query, RowFn&& row_fn) {
    auto book = open_book(file);
    if (!book) return {};
    for (const auto& table : mac_value_tables) {
        auto st = book->db.prepare(query(table));
        if (!st) return {};
        if (st->for_each(row_fn) == sqlite::Step::error) return std::unexpected(library::Error::from_database(st->error()));
    }
    return {};
}

}  // namespace tk_core::contacts::detail
