/*
 * Writes small contacts databases from a list of cards, in a Mac layout and an iOS one. Each
 * writer puts its tables and rows together as one SQL text, with the values turned into literals
 * by the sql_ helpers, and hands it to make_sqlite. A card's place in the list plus one is its
 * key, and its phone and email rows refer to it by that number.
 */
#include "address_books.hpp"

#include <fmt/format.h>

#include "fixture_db.hpp"

namespace tk_test {

// A quote inside the text is doubled, as SQL wants: O'Brien becomes 'O''Brien'.
std::string sql_text(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

std::string sql_blob(std::string_view bytes) {
    std::string out = "X'";
    // unsigned char keeps bytes from 0x80 up from printing as negative numbers, and the padding
    // gives two digits for each, so 0x0A becomes 0A.
    for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
    return out + "'";
}

// Absent text becomes a bare NULL, while empty text stays an empty string.
std::string sql_opt_text(const std::optional<std::string>& text) { return text ? sql_text(*text) : "NULL"; }

namespace {

// One INSERT per value; `row` is the VALUES list pattern with the owner and the value as {0} and {1}.
std::string insert_values(std::string_view head, std::string_view row, size_t owner,
                          const std::vector<std::string>& values) {
    std::string sql;
    for (const auto& v : values) {
        // The inner format fills the row first, and the outer one inserts it as an argument, so
        // braces in a value do no harm. Owner 1, row "{0}, 3, {1}" and value 555 give VALUES (1,
        // 3, '555').
        sql += fmt::format("{} VALUES ({});", head, fmt::format(fmt::runtime(row), owner, sql_text(v)));
    }
    return sql;
}

}  // namespace

void write_mac_addressbook(const std::filesystem::path& file, const std::vector<Card>& cards) {
    std::filesystem::create_directories(file.parent_path());
    std::string sql =
        "CREATE TABLE ZABCDRECORD (Z_PK INTEGER PRIMARY KEY, ZFIRSTNAME, ZLASTNAME, ZORGANIZATION, "
        "ZTHUMBNAILIMAGEDATA);"
        "CREATE TABLE ZABCDPHONENUMBER (Z_PK INTEGER PRIMARY KEY, ZOWNER, ZFULLNUMBER);"
        "CREATE TABLE ZABCDEMAILADDRESS (Z_PK INTEGER PRIMARY KEY, ZOWNER, ZADDRESS);";
    for (size_t i = 0; i < cards.size(); ++i) {
        const Card& c = cards[i];
        const size_t pk = i + 1;
        sql += fmt::format("INSERT INTO ZABCDRECORD VALUES ({}, {}, {}, {}, {});", pk, sql_opt_text(c.first),
                           sql_opt_text(c.last), sql_opt_text(c.organization),
                           c.thumbnail ? sql_blob(*c.thumbnail) : "NULL");
        // The key column is left out of the head, so SQLite numbers these rows itself. A card
        // without phones adds no statement.
        sql += insert_values("INSERT INTO ZABCDPHONENUMBER (ZOWNER, ZFULLNUMBER)", "{0}, {1}", pk, c.phones);
        sql += insert_values("INSERT INTO ZABCDEMAILADDRESS (ZOWNER, ZADDRESS)", "{0}, {1}", pk, c.emails);
    }
    make_sqlite(file, sql);
}

void write_ios_addressbook(const std::filesystem::path& file, const std::vector<Card>& cards) {
    std::filesystem::create_directories(file.parent_path());
    std::string sql =
        "CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY, First, Last, Organization);"
        "CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, record_id, property, value);";
    for (size_t i = 0; i < cards.size(); ++i) {
        const Card& c = cards[i];
        const size_t id = i + 1;
        sql += fmt::format("INSERT INTO ABPerson VALUES ({}, {}, {}, {});", id, sql_opt_text(c.first),
                           sql_opt_text(c.last), sql_opt_text(c.organization));
        // Phones and emails share one table here and are told apart by property, 3 for a phone and
        // 4 for an email. A card's thumbnail isn't written in this layout.
        sql += insert_values("INSERT INTO ABMultiValue (record_id, property, value)", "{0}, 3, {1}", id, c.phones);
        sql += insert_values("INSERT INTO ABMultiValue (record_id, property, value)", "{0}, 4, {1}", id, c.emails);
    }
    make_sqlite(file, sql);
}

}  // namespace tk_test
