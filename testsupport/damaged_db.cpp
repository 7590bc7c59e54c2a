#include "damaged_db.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include "common/sqlite.hpp"

namespace tk_test {

namespace {

namespace fs = std::filesystem;

// Kind byte of an interior page of a table tree.
constexpr unsigned char interior_table_page = 0x05;

std::uint32_t big_endian(const std::string& bytes, std::size_t at, int width) {
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
    return v;
}

struct TablePages {
    std::int64_t page_size = 0;
    std::int64_t root = 0;
};

TablePages table_pages(const fs::path& file, std::string_view table) {
    auto db = tk_core::sqlite::Connection::open(file, {});
    if (!db) throw std::runtime_error(db.error().message());
    auto st = db->prepare(
        "select (select page_size from pragma_page_size()), rootpage from sqlite_master where type = 'table' and name = ?1");
    if (!st || !st->bind(1, table) || st->step() != tk_core::sqlite::Step::row)
        throw std::runtime_error(fmt::format("no table {} in {}", table, file.string()));
    return {st->integer(0).value_or(0), st->integer(1).value_or(0)};
}

}  // namespace

void break_table_midway(const fs::path& file, std::string_view table) {
    // A page still in the journal would be read from there instead.
    if (fs::exists(file.string() + "-wal")) throw std::runtime_error("the database has a -wal file");
    const auto [page_size, root] = table_pages(file, table);
    if (page_size <= 0 || root < 1) throw std::runtime_error(fmt::format("table {} has no pages", table));
    std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
    std::string page(static_cast<std::size_t>(page_size), '\0');
    io.seekg((root - 1) * page_size);
    io.read(page.data(), page_size);
    if (!io) throw std::runtime_error("cannot read the table's first page");
    // Page 1 starts with the 100-byte file header.
    const std::size_t header = root == 1 ? 100 : 0;
    if (static_cast<unsigned char>(page[header]) != interior_table_page)
        throw std::runtime_error(fmt::format("table {} fits on one page", table));
    // Of the n + 1 children (n cells, then the right-most pointer), the middle one, so that some
    // rows come before the break.
    const auto cells = big_endian(page, header + 3, 2);
    const auto middle = (cells + 1) / 2;
    const std::uint32_t child = middle == cells ? big_endian(page, header + 8, 4)
                                                : big_endian(page, big_endian(page, header + 12 + 2 * middle, 2), 4);
    io.seekp((static_cast<std::int64_t>(child) - 1) * page_size);
    io.put('\0');
    if (!io.flush()) throw std::runtime_error("cannot write the damaged page");
}

}  // namespace tk_test
