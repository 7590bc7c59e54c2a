#pragma once
// The two databases every demo backup holds: the Messages database "sms.db" and the address
// book "AddressBook.sqlitedb". All three Messages databases are cut from one fixed table of 31
// invented messages; the copy number decides which rows go in and how:
//   0  the user's phone today: rows 16 and 17 gone, row 18 in Recently Deleted
//   1  the same phone in March 2024: rows dated up to 2024-03-15 12:00 UTC
//   2  the main contact's phone: the shared conversation from the other side, and one more
//
//   auto r = demo::messages_db(dir / "3d" / name, 0, dir);   // also writes the receipt picture
//   if (!r) return r.error().message();
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/plist.hpp"
#include "common/sqlite.hpp"
#include "foundation/error.hpp"

namespace tk_core::demo {

using Status = std::expected<void, library::Error>;

// The demo persons; the index is the person's number.
enum class Who { user = 0, main = 1, office = 2, third = 3 };

// "+15555550100" .. "+15555550103".
std::string_view handle_of(Who who);

// Writes a new Messages database at `path` for copy 0, 1 or 2. `backup_dir` is the backup that
// holds it: the attachment files that belong to the copy are written there in backup layout.
[[nodiscard]] Status messages_db(const std::filesystem::path& path, int copy, const std::filesystem::path& backup_dir);

struct BookRow {
    std::string first;
    std::string last;
    std::string number;  // as displayed, e.g. "+1 (555) 555-0101"
};

// The address book of copy 0 and 1 (three rows) or of copy 2 (two rows).
std::vector<BookRow> book_rows(int copy);

// Writes a new iPhone address book at `path` with one person and one number per row.
[[nodiscard]] Status address_book(const std::filesystem::path& path, std::span<const BookRow> rows);

// An open read-write connection on a new empty file at `path`: parent folders are created and an
// old file is removed first, neither failing the call.
[[nodiscard]] std::expected<sqlite::Connection, sqlite::Error> new_db(const std::filesystem::path& path);

struct Table {
    std::string name;
    std::vector<std::pair<std::string, std::string>> columns;  // (name, type); the type may be empty
    friend bool operator==(const Table&, const Table&) = default;
};

// The tables of a column capture below the member path, in byte order of their names, without
// "Z_PRIMARYKEY". A capture that does not parse, or a path that leads to no object, gives none.
std::vector<Table> schema_tables(std::string_view capture, std::span<const std::string_view> member_path);

// A property-list dictionary holding the pairs in the given order.
plist::Dict dict(std::vector<std::pair<std::string, plist::Value>> pairs);

// The demo picture: a 240 x 160 RGB checkerboard of 20-pixel squares, as PNG bytes.
std::string demo_picture();

}  // namespace tk_core::demo
