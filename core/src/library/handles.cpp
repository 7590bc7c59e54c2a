#include "library/handles.hpp"

#include "library/library.hpp"

namespace tk_core::library {

std::expected<HandleMap, Error> handles(const Library& lib) {
    auto st = lib.conn().prepare("select ROWID, id, coalesce(service,'') from handle");
    if (!st) return std::unexpected(Error::from_database(st.error()));
    HandleMap map;
    const auto end = st->for_each([&](const sqlite::Statement& row) {
        auto id = row.integer(0);
        auto text = row.utf8_text(1);
        auto service = row.utf8_text(2);
        if (id && text && service) map.insert_or_assign(*id, Handle{std::move(*text), std::move(*service)});
    });
    // A handle lost to a damaged page would show its messages as from no one.
    if (end == sqlite::Step::error) return std::unexpected(Error::from_database(st->error()));
    return map;
}

}  // namespace tk_core::library
