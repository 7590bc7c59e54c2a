#pragma once
// The one wrapper around SQLite.
//
//   auto db = sqlite::Connection::open(path, {.mode = sqlite::Mode::read_write, .no_mutex = true});
//   if (!db) return std::unexpected(db.error());          // message() is the engine's text
//   auto st = db->prepare("select ROWID, text from message where date > ?1");
//   if (!st) return ...;
//   st->bind(1, std::int64_t{0});
//   const auto end = st->for_each([&](const sqlite::Statement& row) {
//       auto id = row.integer(0);                         // Integer only: never coerces
//       auto text = row.opt_text(1);                      // NULL gives nullopt, other types NotConvertible
//       if (!id || !text) return;                         // the row does not convert: skip it
//       ...
//   });
//   if (end == sqlite::Step::error) return std::unexpected(st->error());
//
// An error while stepping (a damaged page, a failing expression) ends the loop part way, so the
// rows seen are not all of them: for_each's result must be looked at, and a reader fails on it just
// as on a failed prepare rather than passing the rows before it off as the whole table.
//
// Column reads never coerce: integer() takes only INTEGER, real() takes REAL or INTEGER, text()
// only TEXT, blob() only BLOB; the opt_ forms also take NULL. Anything else is NotConvertible.
// utf8_text() also refuses TEXT that is not well-formed UTF-8. The _view forms read without a copy.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tk_core::sqlite {

// An error of the engine; message() is the engine's own text.
struct Error {
    int code = 0;
    std::string text;

    const std::string& message() const { return text; }
};

enum class Type { integer, real, text, blob, null };

// A column value of another storage class than the one asked for.
struct NotConvertible {
    int column = 0;
    Type found = Type::null;

    std::string message() const;
};

template <class T>
using Read = std::expected<T, NotConvertible>;

enum class Mode {
    read_write,  // read-write, the file must exist
    read_only,
    create,      // read-write, created when missing
};

struct OpenOptions {
    Mode mode = Mode::read_only;
    bool no_mutex = false;  // the connection is used by one thread at a time
};

enum class Step { row, done, error };

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters count from 1, as in SQL ("?1").
    [[nodiscard]] std::expected<void, Error> bind(int index, std::int64_t value);
    [[nodiscard]] std::expected<void, Error> bind(int index, int value) { return bind(index, std::int64_t{value}); }
    [[nodiscard]] std::expected<void, Error> bind(int index, double value);
    [[nodiscard]] std::expected<void, Error> bind(int index, std::string_view text);
    [[nodiscard]] std::expected<void, Error> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    [[nodiscard]] std::expected<void, Error> bind(int index, std::nullopt_t);
    [[nodiscard]] std::expected<void, Error> bind_blob(int index, std::string_view bytes);
    template <class T>
    [[nodiscard]] std::expected<void, Error> bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, std::nullopt);
    }

    // Binds the values to ?1, ?2, ... in order.
    template <class... Args>
    [[nodiscard]] std::expected<void, Error> bind_all(const Args&... args) {
        std::expected<void, Error> result;
        int index = 0;
        ((result = result ? bind(++index, args) : result), ...);
        return result;
    }

    Step step();
    // The error that made step() return Step::error (or of the last failed bind).
    const Error& error() const { return error_; }
    // Back to the start with the bindings kept, ready for another step().
    void reset();

    // Steps through every row calling fn(*this); ends at the last row or at the first error.
    // Returns Step::done or Step::error, which means the rows seen were not all of them.
    template <class F>
    [[nodiscard]] Step for_each(F&& fn) {
        for (;;) {
            Step s = step();
            if (s != Step::row) return s;
            fn(static_cast<const Statement&>(*this));
        }
    }

    int column_count() const;
    Type type(int column) const;

    [[nodiscard]] Read<std::int64_t> integer(int column) const;
    [[nodiscard]] Read<double> real(int column) const;
    [[nodiscard]] Read<std::string> text(int column) const;
    [[nodiscard]] Read<std::string> blob(int column) const;  // the bytes of a BLOB
    [[nodiscard]] Read<std::optional<std::int64_t>> opt_integer(int column) const;
    [[nodiscard]] Read<std::optional<double>> opt_real(int column) const;
    [[nodiscard]] Read<std::optional<std::string>> opt_text(int column) const;
    [[nodiscard]] Read<std::optional<std::string>> opt_blob(int column) const;
    // TEXT that is also well-formed UTF-8; ill-formed text is NotConvertible like another type.
    [[nodiscard]] Read<std::string> utf8_text(int column) const;
    [[nodiscard]] Read<std::optional<std::string>> opt_utf8_text(int column) const;

    // The same reads without a copy: views into the engine's memory, valid until the next step or
    // reset. Text views are checked as utf8_text() is.
    [[nodiscard]] Read<std::string_view> utf8_view(int column) const;
    [[nodiscard]] Read<std::optional<std::string_view>> opt_utf8_view(int column) const;
    [[nodiscard]] Read<std::optional<std::string_view>> opt_blob_view(int column) const;

private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    [[nodiscard]] std::expected<void, Error> check_bind(int rc);

    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
    Error error_;
};

class Connection {
public:
    // Opens a file by path (no URI names).
    [[nodiscard]] static std::expected<Connection, Error> open(const std::filesystem::path& path, OpenOptions options);
    // Opens an SQLite URI such as immutable_uri(path) gives ("file:...?immutable=1").
    [[nodiscard]] static std::expected<Connection, Error> open_uri(std::string_view uri, OpenOptions options);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    [[nodiscard]] std::expected<Statement, Error> prepare(std::string_view sql);
    // Runs one or more statements separated by semicolons, discarding rows.
    [[nodiscard]] std::expected<void, Error> exec(std::string_view sql);

    // Table names from sqlite_master. Rows that do not read as text are skipped; a failed prepare or
    // an error while stepping is an error.
    [[nodiscard]] std::expected<std::vector<std::string>, Error> tables();
    // Column names of a table, in order (empty when there is no such table); same rules as tables().
    [[nodiscard]] std::expected<std::vector<std::string>, Error> columns(std::string_view table);

    // Another connection to the same database file, for another thread: read-only when this one
    // is, used by one thread at a time, with this one's memory map size and page cache size. Fails for a database
    // without a file (in memory, temporary) or one that cannot be opened again.
    [[nodiscard]] std::expected<Connection, Error> reopen();

    // Unmaps the file's pages this connection has mapped, keeping its memory map size: the map is
    // made again as reading needs it. A connection kept open otherwise keeps every page it ever
    // read counted as this process's memory. Nothing happens while a statement holds a page.
    void release_map();

    std::int64_t last_insert_rowid() const;
    sqlite3* handle() const { return db_; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    [[nodiscard]] static std::expected<Connection, Error> open_name(const std::string& name, OpenOptions options, bool uri);
    Error last_error() const;

    sqlite3* db_ = nullptr;
};

// Releases a connection's map when it goes out of scope, after a whole read.
class MapRelease {
public:
    explicit MapRelease(Connection& conn) : conn_(conn) {}
    MapRelease(const MapRelease&) = delete;
    MapRelease& operator=(const MapRelease&) = delete;
    ~MapRelease() { conn_.release_map(); }

private:
    Connection& conn_;
};


}  // namespace tk_core::sqlite
