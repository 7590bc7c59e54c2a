#pragma once
// Builds an SQLite database file from SQL text, for reader fixtures.
#include <filesystem>
#include <string_view>

namespace tk_test {

// Creates (or extends) the database at `path` by running `sql`; throws on any SQL error.
void make_sqlite(const std::filesystem::path& path, std::string_view sql);

}  // namespace tk_test
