/*
 * Runs a block of SQL against a database file through the SQLite C API and turns failures into
 * exceptions.
 */
#include "fixture_db.hpp"

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace tk_test {

void make_sqlite(const std::filesystem::path& path, std::string_view sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
        // SQLite can hand back a handle even when opening fails, so it is closed here too, after
        // its message has been copied.
        sqlite3_close(db);
        throw std::runtime_error("cannot create " + path.string() + ": " + msg);
    }
    char* err = nullptr;
    std::string text(sql);
    int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error("fixture SQL failed: " + msg);
}

}  // namespace tk_test
