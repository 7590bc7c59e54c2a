#pragma once
// Running one statement with its parameters, as the demo writers do for every row they write.
#include <expected>
#include <optional>
#include <string_view>

#include "common/sqlite.hpp"
#include "foundation/error.hpp"

namespace tk_core::demo {

// A parameter bound as a BLOB, or NULL when empty.
struct Blob {
    std::optional<std::string_view> bytes;
};

namespace statements {

[[nodiscard]] inline std::expected<void, sqlite::Error> bind_one(sqlite::Statement& st, int index, const Blob& blob) {
    return blob.bytes ? st.bind_blob(index, *blob.bytes) : st.bind(index, std::nullopt);
}

template <class T>
[[nodiscard]] std::expected<void, sqlite::Error> bind_one(sqlite::Statement& st, int index, const T& value) {
    return st.bind(index, value);
}

}  // namespace statements

// Prepares the statement, binds the values to ?1, ?2, ... and runs it; the first failure is
// returned as the library's database error.
template <class... Args>
[[nodiscard]] std::expected<void, library::Error> run(sqlite::Connection& db, std::string_view sql, const Args&... args) {
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(library::Error::from_database(st.error()));
    std::expected<void, sqlite::Error> bound;
    int index = 0;
    ((bound = bound ? statements::bind_one(*st, ++index, args) : bound), ...);
    if (!bound) return std::unexpected(library::Error::from_database(bound.error()));
    if (st->step() == sqlite::Step::error) return std::unexpected(library::Error::from_database(st->error()));
    return {};
}

}  // namespace tk_core::demo
