#pragma once
// What a table of a database from outside really has. Real files differ from the schemas the
// readers expect: optional columns and tables may be missing, and Core Data numbers the columns
// and join tables of its relationships per model version ("Z_3REMOTEPARTICIPANTHANDLES" in one
// file, "Z_4REMOTEPARTICIPANTHANDLES" in another). Readers read a table's columns once and build
// their statements from them, so that a missing optional column reads as NULL and a numbered one
// is found whatever its number.
//
//   auto calls = schema::Table::read(db, "ZWACDCALLEVENT");
//   if (!calls) return ...;                        // the engine could not list the columns
//   calls->column("c", "ZCALLIDSTRING");           // "c.ZCALLIDSTRING", or "NULL" when missing
//   calls->numbered_column("c", "CALLEVENTS");     // "c.Z1CALLEVENTS" in this file, or "NULL"
//
// Only names the table itself lists, or NULL, ever reach a statement; numbered names are
// accepted only as "Z", an optional "_", digits and the expected rest.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"

namespace tk_core::schema {

class Table {
public:
    // The table's columns; a missing table reads as one without columns, exists() false.
    // Fails only when the engine cannot list them.
    [[nodiscard]] static std::expected<Table, sqlite::Error> read(sqlite::Connection& db, std::string_view name);

    const std::string& name() const { return name_; }
    bool exists() const { return !columns_.empty(); }
    // Column names compare without regard to ASCII case, as SQLite compares them.
    bool has(std::string_view column) const;
    // "<alias>.<column>" when the table has the column, else "NULL".
    std::string column(std::string_view alias, std::string_view column) const;
    // The name of Core Data's numbered column for `rest`: "Z_<n><rest>" or "Z<n><rest>"; none
    // when the table has no such column.
    std::optional<std::string> numbered(std::string_view rest) const;
    // "<alias>.<numbered column>", else "NULL".
    std::string numbered_column(std::string_view alias, std::string_view rest) const;

private:
    std::string name_;
    std::vector<std::string> columns_;
};

// Whether `name` is Core Data's numbered form of `rest`: "Z", an optional "_", one or more ASCII
// digits, then `rest` (ASCII case ignored).
bool is_numbered(std::string_view name, std::string_view rest);

// The name of the database's table that is Core Data's numbered form of `rest` (join tables such
// as "Z_2REMOTEPARTICIPANTHANDLES"); none when there is none or the engine cannot list tables.
std::optional<std::string> numbered_table(sqlite::Connection& db, std::string_view rest);

}  // namespace tk_core::schema
