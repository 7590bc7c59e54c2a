/*
 * Wraps the SQLite C interface so that handles are closed by the objects owning them and engine
 * failures come back as values. A Connection is opened through open_name and hands out Statements
 * through prepare; a Statement is then bound, stepped and read column by column. Reads look at the
 * storage class before they fetch, and the forms that refuse NULL are built on the optional ones.
 * A Statement also keeps the raw connection handle, without owning it, to fetch error text.
 */
#include "common/sqlite.hpp"

#include "common/utf8.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <climits>

namespace tk_core::sqlite {

namespace {

std::string_view type_name(Type t) {
    switch (t) {
        case Type::integer: return "integer";
        case Type::real: return "real";
        case Type::text: return "text";
        case Type::blob: return "blob";
        case Type::null: return "null";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new Type is not handled.
    return "unknown";
}

int open_flags(OpenOptions options, bool uri) {
    int flags = 0;
    switch (options.mode) {
        case Mode::read_write: flags = SQLITE_OPEN_READWRITE; break;
        case Mode::read_only: flags = SQLITE_OPEN_READONLY; break;
        case Mode::create: flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    }
    if (options.no_mutex) flags |= SQLITE_OPEN_NOMUTEX;
    if (uri) flags |= SQLITE_OPEN_URI;
    return flags;
}

// Names the engine would read as something other than a file (this build reads URIs
// everywhere) are made plain relative paths.
std::string file_name(const std::filesystem::path& path) {
    std::string name = path.string();
    // "file:a.db" becomes "./file:a.db", which names the same file but no longer starts like a
    // URI. An absolute path needs no change, since its text does not begin with either form.
    if (path.is_relative() && (name.starts_with("file:") || name == ":memory:")) name = "./" + name;
    return name;
}

std::expected<void, Error> step_through(sqlite3_stmt* stmt, sqlite3* db) {
    for (;;) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) return {};
        // Codes other than row and done end the run, a busy database included; nothing is retried
        // here. The message is copied into the Error, so it outlives the statement.
        if (rc != SQLITE_ROW) return std::unexpected(Error{rc, sqlite3_errmsg(db)});
    }
}

// The first column of each row as text, skipping rows that are not text; an error while
// stepping fails, so a damaged schema never reads as fewer tables or columns.
std::expected<std::vector<std::string>, Error> text_column(Statement& st) {
    std::vector<std::string> out;
    const auto end = st.for_each([&](const Statement& row) {
        // text(0) refuses NULL as well as other types, so such rows add nothing to the list.
        if (auto name = row.text(0)) out.push_back(std::move(*name));
    });
    if (end == Step::error) return std::unexpected(st.error());
    return out;
}

}  // namespace

std::string NotConvertible::message() const {
    return fmt::format("column {} holds {}, which does not convert", column, type_name(found));
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_), error_(std::move(other.error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far must be finalized before its pointer is overwritten, or it
        // would leak. Finalizing null does nothing, so assigning to a moved-from Statement works
        // too.
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = other.db_;
        error_ = std::move(other.error_);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Shared end of the bind functions: a failure is kept in error_ and also returned. SQLite refuses
// a bind on a statement that has been stepped and not reset, so call reset() before binding new
// values for another run.
std::expected<void, Error> Statement::check_bind(int rc) {
    if (rc == SQLITE_OK) return {};
    error_ = Error{rc, sqlite3_errmsg(db_)};
    return std::unexpected(error_);
}

std::expected<void, Error> Statement::bind(int index, std::int64_t value) {
    return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

std::expected<void, Error> Statement::bind(int index, double value) {
    return check_bind(sqlite3_bind_double(stmt_, index, value));
}

std::expected<void, Error> Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes the engine copy the bytes before it returns, so the caller's text may
    // go away right after the bind. The size is passed because a view need not end in a NUL.
    return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, Error> Statement::bind(int index, std::nullopt_t) {
    return check_bind(sqlite3_bind_null(stmt_, index));
}

std::expected<void, Error> Statement::bind_blob(int index, std::string_view bytes) {
    // A null pointer would bind NULL instead of an empty blob.
    static const char empty = 0;
    const char* data = bytes.empty() ? &empty : bytes.data();
    return check_bind(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
}

Step Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return Step::row;
    if (rc == SQLITE_DONE) return Step::done;
    // error_ is written only on failure and not cleared by a later success, so error() tells
    // something only after a step or bind has failed.
    error_ = Error{rc, sqlite3_errmsg(db_)};
    return Step::error;
}

// sqlite3_reset returns the code of the last failed step once more; it is dropped because step()
// has already reported it.
void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// The engine's answer is reliable only before a value has been converted. The readers below ask
// first and then fetch in the class they found, so the stored type is what they judge.
Type Statement::type(int column) const {
    switch (sqlite3_column_type(stmt_, column)) {
        case SQLITE_INTEGER: return Type::integer;
        case SQLITE_FLOAT: return Type::real;
        case SQLITE_TEXT: return Type::text;
        case SQLITE_BLOB: return Type::blob;
        default: return Type::null;
    }
}

Read<std::optional<std::int64_t>> Statement::opt_integer(int column) const {
    Type t = type(column);
    if (t == Type::null) return std::nullopt;
    if (t != Type::integer) return std::unexpected(NotConvertible{column, t});
    return sqlite3_column_int64(stmt_, column);
}

Read<std::optional<double>> Statement::opt_real(int column) const {
    Type t = type(column);
    if (t == Type::null) return std::nullopt;
    // An integer beyond 2^53 in magnitude may be rounded here: 9007199254740993 becomes
    // 9007199254740992.
    if (t == Type::integer) return static_cast<double>(sqlite3_column_int64(stmt_, column));
    if (t != Type::real) return std::unexpected(NotConvertible{column, t});
    return sqlite3_column_double(stmt_, column);
}

Read<std::optional<std::string>> Statement::opt_text(int column) const {
    Type t = type(column);
    if (t == Type::null) return std::nullopt;
    if (t != Type::text) return std::unexpected(NotConvertible{column, t});
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // The length must be asked for after the text: in a UTF-16 database the text call converts to
    // UTF-8, and this then counts the converted bytes. Using it rather than the terminator keeps
    // NULs inside the text.
    int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

Read<std::optional<std::string>> Statement::opt_blob(int column) const {
    Type t = type(column);
    if (t == Type::null) return std::nullopt;
    if (t != Type::blob) return std::unexpected(NotConvertible{column, t});
    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    int n = sqlite3_column_bytes(stmt_, column);
    // The engine gives a null pointer for a blob of length zero, so that case becomes an empty
    // string, distinct from the nullopt of a NULL.
    return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

namespace {

// Turns an optional read into one that must have a value. A type error passes through unchanged,
// and NULL becomes an error of its own: a NULL in column 2 reads "column 2 holds null, which does
// not convert".
template <class T>
Read<T> required(Read<std::optional<T>> value, int column) {
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::unexpected(NotConvertible{column, Type::null});
    return std::move(**value);
}

}  // namespace

Read<std::int64_t> Statement::integer(int column) const { return required(opt_integer(column), column); }
Read<double> Statement::real(int column) const { return required(opt_real(column), column); }
Read<std::string> Statement::text(int column) const { return required(opt_text(column), column); }
Read<std::string> Statement::blob(int column) const { return required(opt_blob(column), column); }

Read<std::optional<std::string>> Statement::opt_utf8_text(int column) const {
    auto value = opt_text(column);
    // The storage class was right but the bytes were not, so the error names text as the type
    // found.
    if (value && *value && !utf8::is_valid(**value)) return std::unexpected(NotConvertible{column, Type::text});
    return value;
}

Read<std::string> Statement::utf8_text(int column) const { return required(opt_utf8_text(column), column); }

// Repeats the steps of opt_text instead of calling it, because a view into that function's
// temporary string would dangle. The bytes here stay the engine's, so a caller who needs them past
// the current row must copy them.
Read<std::optional<std::string_view>> Statement::opt_utf8_view(int column) const {
    Type t = type(column);
    if (t == Type::null) return std::nullopt;
    if (t != Type::text) return std::unexpected(NotConvertible{column, t});
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    const std::string_view view = p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
                                     : std::string_view();
    if (!utf8::is_valid(view)) return std::unexpected(NotConvertible{column, Type::text});
    return view;
}

Read<std::optional<std::string_view>> Statement::opt_blob_view(int column) const {
    Type t = type(column);
    if (t == Type::null) return std::nullopt;
    if (t != Type::blob) return std::unexpected(NotConvertible{column, t});
    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))) : std::string_view();
}

Read<std::string_view> Statement::utf8_view(int column) const { return required(opt_utf8_view(column), column); }

// ---- Connection ----

std::expected<Connection, Error> Connection::open_name(const std::string& name, OpenOptions options, bool uri) {
    // c_str() would end at an embedded NUL and open a file of a shorter name, and SQLite takes an
    // empty name as a request for a temporary database. Both are refused before the engine sees
    // them.
    if (name.find('\0') != std::string::npos || name.empty()) {
        return std::unexpected(Error{SQLITE_CANTOPEN, "unable to open database file"});
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &db, open_flags(options, uri), nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed.
        // The text is therefore copied before the close; without a handle the general text for the
        // code is used.
        Error e{rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
        sqlite3_close_v2(db);
        return std::unexpected(std::move(e));
    }
    return Connection(db);
}

std::expected<Connection, Error> Connection::open(const std::filesystem::path& path, OpenOptions options) {
    return open_name(file_name(path), options, false);
}

std::expected<Connection, Error> Connection::open_uri(std::string_view uri, OpenOptions options) {
    return open_name(std::string(uri), options, true);
}

std::expected<Connection, Error> Connection::reopen() {
    const char* file = sqlite3_db_filename(db_, "main");
    if (!file || !*file) return std::unexpected(Error{SQLITE_CANTOPEN, "unable to open database file"});
    // A connection opened with Mode::create is reopened as read_write, so a file deleted in the
    // meantime gives an error instead of a new empty database.
    const Mode mode = sqlite3_db_readonly(db_, "main") == 1 ? Mode::read_only : Mode::read_write;
    auto other = open_name(file, {.mode = mode, .no_mutex = true}, false);
    if (!other) return other;
    // Map and cache sizes belong to a connection, not to the file, so they are carried over by
    // hand. They only affect speed and memory, so a failure here leaves the new connection with
    // its defaults.
    if (auto st = prepare("pragma mmap_size"); st && st->step() == Step::row) {
        if (const auto mapped = st->integer(0).value_or(0); mapped > 0)
            (void)other->exec(fmt::format("pragma mmap_size = {}", mapped));
    }
    if (auto st = prepare("pragma cache_size"); st && st->step() == Step::row) {
        // No check of the sign, unlike the map size: a negative cache size is valid and counts KiB
        // instead of pages, so -2000 means 2000 KiB and is passed on as it is.
        if (const auto pages = st->integer(0)) (void)other->exec(fmt::format("pragma cache_size = {}", *pages));
    }
    return other;
}

void Connection::release_map() {
    std::int64_t mapped = 0;
    {
        // The inner block finalizes this statement before the size is changed, so the method's own
        // query is not still open at that point.
        auto st = prepare("pragma mmap_size");
        if (!st || st->step() != Step::row) return;
        mapped = st->integer(0).value_or(0);
    }
    // Zero means mapping is off and there is nothing to release. Otherwise the limit goes to 0,
    // which drops the map, and then back: 1048576, 0, 1048576.
    if (mapped <= 0) return;
    (void)exec("pragma mmap_size = 0");
    (void)exec(fmt::format("pragma mmap_size = {}", mapped));
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // Closes the connection held so far; with close_v2, Statements made from it may still be
        // alive and the engine frees it after the last one is finalized.
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

// close_v2 waits for statements still alive, so their order of destruction does not matter.
Connection::~Connection() { sqlite3_close_v2(db_); }

Error Connection::last_error() const { return Error{sqlite3_errcode(db_), sqlite3_errmsg(db_)}; }

std::expected<Statement, Error> Connection::prepare(std::string_view sql) {
    // The engine takes the length as an int, so a longer text is refused before the cast below
    // could change its size.
    if (sql.size() > static_cast<size_t>(INT_MAX)) return std::unexpected(Error{SQLITE_TOOBIG, "string or blob too big"});
    sqlite3_stmt* stmt = nullptr;
    // With no tail asked for, only the first statement of the text is compiled and the rest is
    // ignored; exec() is the one for several.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(Error{rc, sqlite3_errmsg(db_)});
    // Blank text or a lone comment compiles without error to a null statement. Making that an
    // error means a Statement returned from here has something to step.
    if (stmt == nullptr) return std::unexpected(Error{SQLITE_MISUSE, "not an SQL statement"});
    return Statement(stmt, db_);
}

std::expected<void, Error> Connection::exec(std::string_view sql) {
    if (sql.size() > static_cast<size_t>(INT_MAX)) return std::unexpected(Error{SQLITE_TOOBIG, "string or blob too big"});
    const char* p = sql.data();
    const char* end = p + sql.size();
    // Each statement is compiled only after the one before it has run, so "create table a(x);
    // insert into a values(1)" works: the second finds the table made by the first. No transaction
    // is opened here, so when a statement fails, the effects of earlier ones are not undone by
    // this loop.
    while (p < end) {
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &stmt, &tail);
        if (rc != SQLITE_OK) return std::unexpected(last_error());
        if (stmt == nullptr) break;  // only white space or comments left
        auto done = step_through(stmt, db_);
        // Finalized before the result is looked at, so a failed statement does not leak; the error
        // in done is already a copy.
        sqlite3_finalize(stmt);
        if (!done) return done;
        p = tail;
    }
    return {};
}

std::expected<std::vector<std::string>, Error> Connection::tables() {
    // Views and indexes have other types and are left out, while the engine's own tables such as
    // sqlite_sequence are listed when present.
    auto st = prepare("select name from sqlite_master where type = 'table'");
    if (!st) return std::unexpected(st.error());
    return text_column(*st);
}

std::expected<std::vector<std::string>, Error> Connection::columns(std::string_view table) {
    // Bound rather than spliced into the text, so no table name can change the statement.
    auto st = prepare("select name from pragma_table_info(?1)");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, table); !b) return std::unexpected(b.error());
    return text_column(*st);
}

// Gives 0 when this connection has not yet inserted a row.
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

}  // namespace tk_core::sqlite
