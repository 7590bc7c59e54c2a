#pragma once
// Address-book fixtures: the Mac's AddressBook-v22.abcddb and the iPhone's
// AddressBook.sqlitedb, with the tables and columns the contact readers use.
// Columns are declared without types, so tests can store values of any type.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tk_test {

struct Card {
    std::optional<std::string> first{};
    std::optional<std::string> last{};
    std::optional<std::string> organization{};
    std::vector<std::string> phones{};
    std::vector<std::string> emails{};
    std::optional<std::string> thumbnail{};  // the stored blob, tag byte included (Mac only)
};

// Creates the database (with its parent folders) holding the cards, rows in the order given.
void write_mac_addressbook(const std::filesystem::path& file, const std::vector<Card>& cards);
void write_ios_addressbook(const std::filesystem::path& file, const std::vector<Card>& cards);

// SQL literals for fixture text: a quoted text, an X'..' blob, or NULL.
std::string sql_text(std::string_view text);
std::string sql_blob(std::string_view bytes);
std::string sql_opt_text(const std::optional<std::string>& text);

}  // namespace tk_test
