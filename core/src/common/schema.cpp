/*
 * Looks names up in what the database itself lists and turns the result into fragments for SQL
 * text. Table::read takes one snapshot of a table's column names, and the lookups on that Table
 * then work on the copy alone, so a later schema change is not seen. numbered_table asks the
 * connection anew on each call. The numbered lookups for columns and tables share is_numbered as
 * their matching rule.
 */
#include "common/schema.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tk_core::schema {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_numbered(std::string_view name, std::string_view rest) {
    if (name.empty() || lower(name.front()) != 'z') return false;
    name.remove_prefix(1);
    if (name.starts_with('_')) name.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < name.size() && is_digit(name[digits])) ++digits;
    // For "Z_12ITEMS" and the rest "ITEMS", two digits are counted and "ITEMS" is compared. The
    // run of digits is taken whole, so a rest that itself starts with a digit never matches.
    return digits > 0 && same(name.substr(digits), rest);
}

std::expected<Table, sqlite::Error> Table::read(sqlite::Connection& db, std::string_view name) {
    auto columns = db.columns(name);
    if (!columns) return std::unexpected(columns.error());
    Table t;
    t.name_ = std::string(name);
    t.columns_ = std::move(*columns);
    return t;
}

bool Table::has(std::string_view column) const {
    return std::ranges::any_of(columns_, [&](const std::string& c) { return same(c, column); });
}

std::string Table::column(std::string_view alias, std::string_view column) const {
    if (!has(column)) return "NULL";
    return fmt::format("{}.{}", alias, column);
}

std::optional<std::string> Table::numbered(std::string_view rest) const {
    // When several columns fit, such as "Z1ITEMS" and "Z_2ITEMS", the first in table order is
    // taken.
    auto found = std::ranges::find_if(columns_, [&](const std::string& c) { return is_numbered(c, rest); });
    if (found == columns_.end()) return std::nullopt;
    return *found;
}

std::string Table::numbered_column(std::string_view alias, std::string_view rest) const {
    auto name = numbered(rest);
    if (!name) return "NULL";
    return fmt::format("{}.{}", alias, *name);
}

std::optional<std::string> numbered_table(sqlite::Connection& db, std::string_view rest) {
    auto tables = db.tables();
    if (!tables) return std::nullopt;
    auto found = std::ranges::find_if(*tables, [&](const std::string& t) { return is_numbered(t, rest); });
    if (found == tables->end()) return std::nullopt;
    return *found;
}

}  // namespace tk_core::schema
