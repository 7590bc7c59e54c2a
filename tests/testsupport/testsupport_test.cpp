/*
 * Checks the helpers for temporary folders, SQLite files and environment variables. The folder and
 * the variables are tested through an inner block, whose end runs the destructors, so that the
 * clean-up can be checked after it.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>

#include "fixture_db.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace tk_test {
namespace {

TEST(TempDir, IsRemovedWithItsContents) {
    // Declared outside the block, as the path is still needed once dir is gone.
    std::filesystem::path kept;
    {
        TempDir dir;
        kept = dir.path();
        dir.write("a/b/c.txt", "hello");
        EXPECT_EQ(read_text(dir / "a/b/c.txt"), "hello");
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(FixtureDb, BuildsFromSqlAndRefusesBadSql) {
    TempDir dir;
    auto db = dir / "t.db";
    make_sqlite(db, "CREATE TABLE t (a, b); INSERT INTO t VALUES (1, 'x'), (2, 'y');");
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT count(*) FROM t", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 2);
    sqlite3_finalize(st);
    sqlite3_close(h);
    // The file already holds a table t, so creating it again is an SQL error, which must come out
    // as an exception.
    EXPECT_THROW(make_sqlite(db, "CREATE TABLE t (a)"), std::runtime_error);
}

TEST(ScopedEnv, RestoresPreviousValueOrAbsence) {
    ::setenv("TK_SCOPED_A", "before", 1);
    ::unsetenv("TK_SCOPED_B");
    {
        ScopedEnv a("TK_SCOPED_A", "during");
        // This variable was unset before, so restoring it means removing it, not leaving it empty.
        ScopedEnv b("TK_SCOPED_B", "set");
        EXPECT_STREQ(std::getenv("TK_SCOPED_A"), "during");
        EXPECT_STREQ(std::getenv("TK_SCOPED_B"), "set");
    }
    EXPECT_STREQ(std::getenv("TK_SCOPED_A"), "before");
    EXPECT_EQ(std::getenv("TK_SCOPED_B"), nullptr);
}

}  // namespace
}  // namespace tk_test
