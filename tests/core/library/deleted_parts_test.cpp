/*
 * Checks how deleted message parts are read from a chat database and grouped by message id. Each
 * test builds a small SQLite file from SQL text, opens it read-only through Fixture and passes the
 * connection to deleted_parts with a set of ids. The insert helper writes rows whose values may
 * have the wrong type, to show which rows are skipped and which are kept with empty fields. The
 * last test counts the SQL statements that run for a large set of ids.
 */
#include "library/deleted_parts.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <numeric>
#include <string>

#include "fixture_db.hpp"
#include "temp_dir.hpp"
#include "decoders/typedstream.hpp"
#include "times.hpp"

namespace tk_core::library {
namespace {

using time::UtcTime;

using tk_test::utc;

// Writes bytes as an SQL blob literal. The loop variable is unsigned so that bytes above 0x7F give
// a valid index: 0xEF splits into 14 and 15 and becomes EF.
std::string blob_literal(std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out = "X'";
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out + "'";
}

// Columns without types, so that rows can hold values of the wrong kind.
constexpr std::string_view part_table =
    "create table recoverable_message_part (chat_id, message_id, part_index, delete_date, part_text, ck_sync_state);";

struct Fixture {
    tk_test::TempDir dir;
    std::filesystem::path path = dir / "chat.db";

    explicit Fixture(std::string_view sql) { tk_test::make_sqlite(path, sql); }

    sqlite::Connection open() const {
        return sqlite::Connection::open(path, {.mode = sqlite::Mode::read_only}).value();
    }
};

// The last three arguments are SQL fragments pasted in without quoting, which lets a caller pass
// NULL, 1.5, 'x' or a blob literal.
std::string insert(int64_t message_id, std::string_view part_index, std::string_view delete_date,
                   std::string_view part_text) {
    return "insert into recoverable_message_part (chat_id, message_id, part_index, delete_date, part_text) values (1, " +
           std::to_string(message_id) + ", " + std::string(part_index) + ", " + std::string(delete_date) + ", " +
           std::string(part_text) + ");";
}

TEST(DeletedParts, ReadsPartsWithTheirIndexTimeAndText) {
    const std::string hello = blob_literal(typedstream::encode_for_tests("  hello\xEF\xBF\xBC "));
    const std::string only_object = blob_literal(typedstream::encode_for_tests("\xEF\xBF\xBC"));
    Fixture db(std::string(part_table) +
               insert(7, "2", "700000000", hello) +
               insert(7, "-1", "1000000000001", "NULL") +
               insert(7, "NULL", "0", only_object) +
               insert(7, "1", "NULL", "X'00FF'") +
               insert(8, "'x'", "1", hello) +                      // index not an integer: skipped
               insert(8, "3", "1.5", hello) +                      // date not an integer: skipped
               insert(8, "4", "1", "'text, not a blob'") +         // text not a blob: skipped
               insert(9, "0", "1", hello) +                        // not asked for
               "insert into recoverable_message_part (message_id, part_index) values ('seven', 0);");
    auto conn = db.open();
    auto parts = deleted_parts(conn, true, MessageIds({7, 8, 10}, false));
    ASSERT_TRUE(parts) << parts.error().message();
    // Message 8 has rows, but each of them is skipped, and 10 has none; neither gets an empty
    // entry in the map.
    ASSERT_EQ(parts->size(), 1u);
    const auto& seven = parts->at(7);
    // Ordered by stored part_index, nulls first: NULL, -1, 1, 2.
    ASSERT_EQ(seven.size(), 4u);
    // A null index reads as 0 and a date of 0 as no time. Text that holds nothing but the object
    // replacement character becomes an empty string, which differs from no text.
    EXPECT_EQ(seven[0], (model::DeletedPart{"", 0, std::nullopt}));
    // A large date counts nanoseconds from 2001: 1,000,000,000,001 is 1000 seconds and 1
    // nanosecond, hence 00:16:40 and 1. The negative index becomes 0.
    EXPECT_EQ(seven[1], (model::DeletedPart{std::nullopt, 0, utc(2001, 1, 1, 0, 16, 40, 1)}));
    // The blob 00FF does not decode, so the part stays but has no text.
    EXPECT_EQ(seven[2], (model::DeletedPart{std::nullopt, 1, std::nullopt}));
    // A small date counts seconds. The spaces and the object character around hello are removed.
    EXPECT_EQ(seven[3], (model::DeletedPart{"hello", 2, utc(2023, 3, 8, 20, 26, 40)}));
}

// The database has no parts table, so a query would fail. Success in both calls, even when the
// second says that the table exists, shows that none is run.
TEST(DeletedParts, NothingToReadLeavesTheDatabaseAlone) {
    Fixture db("create table message (ROWID integer primary key);");
    auto conn = db.open();
    auto without_table = deleted_parts(conn, false, MessageIds({1}, false));
    ASSERT_TRUE(without_table);
    EXPECT_TRUE(without_table->empty());
    auto without_ids = deleted_parts(conn, true, MessageIds());
    ASSERT_TRUE(without_ids);
    EXPECT_TRUE(without_ids->empty());
}

TEST(DeletedParts, AMissingColumnIsADatabaseError) {
    Fixture db("create table recoverable_message_part (message_id, part_index, delete_date);");
    auto conn = db.open();
    auto parts = deleted_parts(conn, true, MessageIds({1}, false));
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error().kind(), Error::Kind::database);
    EXPECT_EQ(parts.error().message().rfind("Database error: ", 0), 0u) << parts.error().message();
}

// SQLite hands back the pointer given at registration as the second argument, here the counter.
int count_statements(unsigned, void* counter, void*, void*) {
    ++*static_cast<int*>(counter);
    return 0;
}

TEST(DeletedParts, AnyNumberOfIdsIsOneStatement) {
    Fixture db(std::string(part_table) + insert(1, "0", "1", "NULL") + insert(20'001, "0", "1", "NULL") +
               insert(45'000, "0", "1", "NULL") + insert(45'000, "1", "1", "NULL") + insert(45'001, "0", "1", "NULL"));
    auto conn = db.open();
    int statements = 0;
    // Tracing starts after the connection is open, so statements run while opening are not
    // counted.
    sqlite3_trace_v2(conn.handle(), SQLITE_TRACE_STMT, count_statements, &statements);
    std::vector<std::int64_t> ids(45'000);
    // The ids run from 1 to 45,000, more than SQLite's default limit of 32,766 bound parameters.
    // Row 45,001 lies just outside and must not be returned.
    std::iota(ids.begin(), ids.end(), 1);
    auto parts = deleted_parts(conn, true, MessageIds(std::move(ids), true));
    sqlite3_trace_v2(conn.handle(), 0, nullptr, nullptr);
    ASSERT_TRUE(parts);
    EXPECT_EQ(statements, 1);
    EXPECT_EQ(parts->size(), 3u);
    EXPECT_EQ(parts->at(1).size(), 1u);
    EXPECT_EQ(parts->at(20'001).size(), 1u);
    EXPECT_EQ(parts->at(45'000).size(), 2u);
}

}  // namespace
}  // namespace tk_core::library
