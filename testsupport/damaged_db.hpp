#pragma once
// Damaging a database file on purpose, so that reading a table fails part way as it does when a
// disk or a copy spoils one page.
#include <filesystem>
#include <string_view>

namespace tk_test {

// Spoils a page in the middle of the table's tree (its kind byte zeroed), so that stepping through
// the table returns the rows before that page and then fails with SQLITE_CORRUPT. The table must
// span more than one page; throws when it does not, or when the file is not a plain database.
void break_table_midway(const std::filesystem::path& file, std::string_view table);

}  // namespace tk_test
