#include "address_books.hpp"

#include <fmt/format.h>

#include "fixture_db.hpp"

namespace tk_test {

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
    for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
    return out + "'";
}

std::string sql_opt_text(const std::optional<std::string>& text) { return text ? sql_text(*text) : "NULL"; }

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
        for (const auto& p : c.phones) {
            sql += fmt::format("INSERT INTO ZABCDPHONENUMBER (ZOWNER, ZFULLNUMBER) VALUES ({}, {});", pk, sql_text(p));
        }
        for (const auto& e : c.emails) {
            sql += fmt::format("INSERT INTO ZABCDEMAILADDRESS (ZOWNER, ZADDRESS) VALUES ({}, {});", pk, sql_text(e));
        }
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
        for (const auto& p : c.phones) {
            sql += fmt::format("INSERT INTO ABMultiValue (record_id, property, value) VALUES ({}, 3, {});", id,
                               sql_text(p));
        }
        for (const auto& e : c.emails) {
            sql += fmt::format("INSERT INTO ABMultiValue (record_id, property, value) VALUES ({}, 4, {});", id,
                               sql_text(e));
        }
    }
    make_sqlite(file, sql);
}

}  // namespace tk_test
