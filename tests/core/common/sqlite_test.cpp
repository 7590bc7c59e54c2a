/*
 * Checks the SQLite wrapper against real database files in temporary directories: how connections
 * open, reopen and give back mapped memory, and how statements bind, step and read columns. Most
 * tests create a file first, open it in the mode under test, then prepare a statement and step it
 * before reading columns. Failures are compared with SQLite's own wording in several places, so
 * those texts matter as well as the outcome. One test changes the working directory of the process
 * and another reads the Linux memory map list.
 */
#include "common/sqlite.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "fixture_db.hpp"
#include "temp_dir.hpp"

namespace tk_core::sqlite {
namespace {

namespace fs = std::filesystem;

Connection open_ok(const fs::path& path, Mode mode) {
    auto db = Connection::open(path, {.mode = mode, .no_mutex = true});
    // ASSERT_TRUE works only in functions that return void, so this records a failure and goes on.
    // Callers must pass a path and mode that are expected to open.
    EXPECT_TRUE(db) << (db ? "" : db.error().message());
    return std::move(*db);
}

TEST(Sqlite, OpenModesAreExplicit) {
    tk_test::TempDir dir;
    // read-write never creates
    auto missing = Connection::open(dir / "none.db", {.mode = Mode::read_write});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "unable to open database file");
    EXPECT_FALSE(fs::exists(dir / "none.db"));
    EXPECT_FALSE(Connection::open(dir / "none.db", {.mode = Mode::read_only}));
    // SQLite takes an empty name as a request for a temporary database, so the wrapper has to
    // refuse it itself, even in create mode.
    EXPECT_FALSE(Connection::open("", {.mode = Mode::create}));

    {
        // The block closes the creating connection before the file is opened again in other modes.
        auto db = open_ok(dir / "new.db", Mode::create);
        ASSERT_TRUE(db.exec("create table t(v); insert into t values (1);"));
    }
    auto rw = open_ok(dir / "new.db", Mode::read_write);
    EXPECT_TRUE(rw.exec("insert into t values (2)"));

    auto ro = open_ok(dir / "new.db", Mode::read_only);
    // A read-only connection opens normally, and the refusal comes only when a statement tries to
    // write.
    auto denied = ro.exec("insert into t values (3)");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(), "attempt to write a readonly database");
}

TEST(Sqlite, PlainOpenNeverReadsAUri) {
    // This SQLite build reads URIs even without the URI flag; a relative name that looks like one
    // must still be taken as a file name.
    tk_test::TempDir dir;
    // The names must be relative to begin with "file:" or be exactly ":memory:", so the test moves
    // into the temporary directory. The working directory belongs to the whole process and must be
    // put back before that directory is removed.
    auto old = fs::current_path();
    fs::current_path(dir.path());
    {
        auto db = Connection::open("file:x.db?mode=memory", {.mode = Mode::create});
        ASSERT_TRUE(db);
        // Creating a table makes SQLite write the file that the checks at the end look for. Had
        // the name been read as a URI, mode=memory would leave no file.
        ASSERT_TRUE(db->exec("create table t(v)"));
        auto mem = Connection::open(":memory:", {.mode = Mode::create});
        ASSERT_TRUE(mem);
        ASSERT_TRUE(mem->exec("create table t(v)"));
    }
    fs::current_path(old);
    EXPECT_TRUE(fs::exists(dir / "file:x.db?mode=memory"));
    EXPECT_TRUE(fs::exists(dir / ":memory:"));
}

TEST(Sqlite, ImmutableUriReadsInPlaceWithoutWriting) {
    tk_test::TempDir dir;
    tk_test::make_sqlite(dir / "a b.db", "create table t(v); insert into t values (7);");
    // In a URI the space is written %20, so this opens "a b.db". With immutable=1 SQLite takes the
    // file as unchanging and does without locks and side files.
    auto db = Connection::open_uri("file:" + (dir / "a%20b.db").string() + "?immutable=1",
                                   {.mode = Mode::read_only, .no_mutex = true});
    ASSERT_TRUE(db) << db.error().message();
    auto st = db->prepare("select v from t");
    ASSERT_TRUE(st);
    ASSERT_EQ(st->step(), Step::row);
    EXPECT_EQ(st->integer(0).value(), 7);
    EXPECT_FALSE(fs::exists(dir / "a b.db-wal"));
    EXPECT_FALSE(fs::exists(dir / "a b.db-journal"));
}

// A connection for another thread reads as the first one does: same mode, memory map and cache.
TEST(Sqlite, ReopenKeepsModeMapAndCache) {
    tk_test::TempDir dir;
    {
        auto db = open_ok(dir / "a.db", Mode::create);
        ASSERT_TRUE(db.exec("create table t(v); insert into t values (1);"));
    }
    // Reads a setting as a single integer, with -1 standing for a failure.
    auto setting = [](Connection& db, const char* pragma) {
        auto st = db.prepare(fmt::format("pragma {}", pragma));
        EXPECT_TRUE(st && st->step() == Step::row);
        return st ? st->integer(0).value_or(-1) : -1;
    };
    for (const auto mode : {Mode::read_write, Mode::read_only}) {
        auto db = open_ok(dir / "a.db", mode);
        // Both settings belong to the connection and are not stored in the file, so reopen has to
        // carry them over. A negative cache_size counts KiB, which makes -4096 a cache of 4 MiB.
        ASSERT_TRUE(db.exec("pragma mmap_size = 1048576; pragma cache_size = -4096"));
        auto other = db.reopen();
        ASSERT_TRUE(other) << other.error().message();
        EXPECT_EQ(setting(*other, "mmap_size"), 1048576);
        EXPECT_EQ(setting(*other, "cache_size"), -4096);
        // The insert must succeed exactly when the first connection could write, which shows that
        // the mode was carried over too.
        EXPECT_EQ(other->exec("insert into t values (2)").has_value(), mode == Mode::read_write);
    }
}

// A long-lived connection gives its mapped pages back after a read, keeps its map size, and reads
// on as before (the map is made again on demand).
TEST(Sqlite, ReleasedMapIsGoneAndMadeAgain) {
    tk_test::TempDir dir;
    const fs::path path = dir / "big.db";
    // 4000 rows of 500 bytes give the total of 2,000,000 that is checked before and after the
    // release.
    tk_test::make_sqlite(path,
                         "create table t(v);"
                         "with recursive n(i) as (select 1 union all select i + 1 from n where i < 4000)"
                         " insert into t select randomblob(500) from n;");
    // Linux lists each mapped file at the end of a line in this list, so finding the path there
    // means the database is mapped now.
    auto mapped = [&] {
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (std::getline(maps, line))
            if (line.ends_with(path.string())) return true;
        return false;
    };
    auto db = open_ok(path, Mode::read_only);
    // 256 MiB is far more than the file needs, so the limit does not keep any of it out of the
    // map.
    ASSERT_TRUE(db.exec("pragma mmap_size = 268435456"));
    // The statement ends with the lambda, so none is still open on the connection when release_map
    // is called.
    auto total = [&] {
        auto st = db.prepare("select sum(length(v)) from t");
        EXPECT_TRUE(st && st->step() == Step::row);
        return st ? st->integer(0).value_or(-1) : -1;
    };
    ASSERT_EQ(total(), 2'000'000);
    EXPECT_TRUE(mapped());
    db.release_map();
    EXPECT_FALSE(mapped());
    EXPECT_EQ(total(), 2'000'000);
    EXPECT_TRUE(mapped());
    // Releasing must leave the configured size alone, or later reads would stop using a map.
    auto st = db.prepare("pragma mmap_size");
    ASSERT_TRUE(st && st->step() == Step::row);
    EXPECT_EQ(st->integer(0).value_or(0), 268435456);
}

TEST(Sqlite, ColumnReadsNeverCoerce) {
    tk_test::TempDir dir;
    tk_test::make_sqlite(dir / "t.db",
                         "create table t(k, v);"
                         "insert into t values (1, 42), (2, 2.5), (3, '42'), (4, x'00ff'), (5, NULL);");
    auto db = open_ok(dir / "t.db", Mode::read_only);
    // The order by k makes the rows arrive in the order of the table below.
    auto st = db.prepare("select v from t order by k");
    ASSERT_TRUE(st);

    struct Expect {
        Type type;
        bool integer, real, text, blob;
    };
    // Reading an integer as a real is the one conversion allowed. The text '42' is not an integer,
    // and 2.5 is not cut down to one.
    const Expect table[] = {
        {Type::integer, true, true, false, false},
        {Type::real, false, true, false, false},
        {Type::text, false, false, true, false},
        {Type::blob, false, false, false, true},
        {Type::null, false, false, false, false},
    };
    for (const auto& e : table) {
        ASSERT_EQ(st->step(), Step::row);
        SCOPED_TRACE(static_cast<int>(e.type));
        EXPECT_EQ(st->type(0), e.type);
        EXPECT_EQ(st->integer(0).has_value(), e.integer);
        EXPECT_EQ(st->real(0).has_value(), e.real);
        EXPECT_EQ(st->text(0).has_value(), e.text);
        EXPECT_EQ(st->blob(0).has_value(), e.blob);
        // The optional forms also take NULL, as none.
        bool null = e.type == Type::null;
        // has_value tells here whether the read was accepted. For NULL the read succeeds and the
        // optional inside it is empty.
        EXPECT_EQ(st->opt_integer(0).has_value(), e.integer || null);
        EXPECT_EQ(st->opt_real(0).has_value(), e.real || null);
        EXPECT_EQ(st->opt_text(0).has_value(), e.text || null);
        EXPECT_EQ(st->opt_blob(0).has_value(), e.blob || null);
        if (null) {
            EXPECT_EQ(st->opt_text(0).value(), std::nullopt);
        }
        if (!e.integer) {
            // The error carries the type actually found in the column.
            EXPECT_EQ(st->integer(0).error().found, e.type);
        }
    }
    EXPECT_EQ(st->step(), Step::done);

    // After reset the statement runs again from the first row, this time to check the values
    // themselves.
    st->reset();
    ASSERT_EQ(st->step(), Step::row);
    EXPECT_EQ(st->real(0).value(), 42.0);
    ASSERT_EQ(st->step(), Step::row);
    EXPECT_EQ(st->real(0).value(), 2.5);
    ASSERT_EQ(st->step(), Step::row);
    EXPECT_EQ(st->text(0).value(), "42");
    ASSERT_EQ(st->step(), Step::row);
    EXPECT_EQ(st->blob(0).value(), std::string("\0\xff", 2));
}

TEST(Sqlite, BindsEveryKindAndKeepsEmptyBlobApartFromNull) {
    tk_test::TempDir dir;
    auto db = open_ok(dir / "b.db", Mode::create);
    ASSERT_TRUE(db.exec("create table t(a, b, c, d, e, f, g)"));
    auto ins = db.prepare("insert into t values (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    ASSERT_TRUE(ins);
    std::optional<std::string> none;
    // Fills parameters 1 to 6 in order. The smallest integer is written as a subtraction because
    // its digits alone do not fit the type. The string has four bytes: two for ä, a zero and b, so
    // a bind that stopped at the zero would lose the end.
    ASSERT_TRUE(ins->bind_all(std::int64_t{-9223372036854775807 - 1}, 0.5, std::string("ä\0b", 4), none,
                              std::optional<std::int64_t>{3}, "c"));
    // Bound on its own, because an empty blob must be stored as a blob and not as NULL or text,
    // which typeof(g) confirms.
    ASSERT_TRUE(ins->bind_blob(7, ""));
    ASSERT_EQ(ins->step(), Step::done);
    EXPECT_EQ(db.last_insert_rowid(), 1);
    // Parameters count from 1 and there are seven, so 8 is refused. Columns count from 0, so the
    // same seven values are read back as 0 to 6.
    EXPECT_FALSE(ins->bind(8, 1));

    auto st = db.prepare("select a, b, c, d, e, f, g, typeof(g) from t");
    ASSERT_TRUE(st);
    ASSERT_EQ(st->step(), Step::row);
    EXPECT_EQ(st->integer(0).value(), INT64_MIN);
    EXPECT_EQ(st->real(1).value(), 0.5);
    EXPECT_EQ(st->text(2).value(), std::string("ä\0b", 4));
    EXPECT_EQ(st->type(3), Type::null);
    EXPECT_EQ(st->integer(4).value(), 3);
    EXPECT_EQ(st->text(5).value(), "c");
    EXPECT_EQ(st->blob(6).value(), "");
    EXPECT_EQ(st->text(7).value(), "blob");
}

TEST(Sqlite, AFailureWhileSteppingKeepsTheRowsRead) {
    tk_test::TempDir dir;
    tk_test::make_sqlite(dir / "t.db", "create table t(v); insert into t values (1), (2), (3), (4);");
    auto db = open_ok(dir / "t.db", Mode::read_only);
    // abs() of the smallest integer fails at run time, on the third row only.
    auto st = db.prepare("select case when v = 3 then abs(-9223372036854775807 - 1) else v end from t");
    ASSERT_TRUE(st);
    std::vector<std::int64_t> seen;
    // for_each returns the step that ended it. Rows 1 and 2 were already handed over, row 3 fails,
    // and row 4 is not reached.
    EXPECT_EQ(st->for_each([&](const Statement& row) { seen.push_back(row.integer(0).value()); }), Step::error);
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(st->error().message(), "integer overflow");

    auto bad = db.prepare("select * from nope");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "no such table: nope");
    // Text holding only white space contains no statement, and prepare treats that as a failure.
    EXPECT_FALSE(db.prepare("   "));
    // A failure in a later statement fails the whole call, although the first one is valid.
    EXPECT_FALSE(db.exec("select 1; select * from nope;"));
}

TEST(Sqlite, ListsTablesAndColumns) {
    tk_test::TempDir dir;
    // The doubled quotes name a table we"ird, which columns must quote correctly. The index and
    // the view are there to show that tables lists neither.
    tk_test::make_sqlite(dir / "t.db",
                         "create table message(ROWID integer primary key, guid text, date integer);"
                         "create table \"we\"\"ird\"(x);"
                         "create index i on message(date); create view w as select 1;");
    auto db = open_ok(dir / "t.db", Mode::read_only);
    auto tables = db.tables().value();
    // Sorted first, so the comparison does not depend on the order in which tables are listed.
    std::sort(tables.begin(), tables.end());
    EXPECT_EQ(tables, (std::vector<std::string>{"message", "we\"ird"}));
    EXPECT_EQ(db.columns("message").value(), (std::vector<std::string>{"ROWID", "guid", "date"}));
    EXPECT_EQ(db.columns("we\"ird").value(), (std::vector<std::string>{"x"}));
    // An unknown table gives an empty list and not an error.
    EXPECT_TRUE(db.columns("missing").value().empty());
    // The whole argument is taken as a name, so the statement inside it is not run and message
    // still has three columns.
    EXPECT_TRUE(db.columns("message); drop table message; --").value().empty());
    EXPECT_EQ(db.columns("message").value().size(), 3u);

    // The table-valued pragma inside a select, as readers write it.
    auto st = db.prepare("select count(*) from pragma_table_info('message') where name = 'guid'");
    ASSERT_TRUE(st);
    ASSERT_EQ(st->step(), Step::row);
    EXPECT_EQ(st->integer(0).value(), 1);
}

}  // namespace
}  // namespace tk_core::sqlite
