#include "library/handles.hpp"

#include "library/library.hpp"

namespace tk_core::library {

std::expected<HandleMap, Error> handles(const Library& lib) {
    auto st = lib.conn().prepare("select ROWID, id, coalesce(service,'') from handle");
    if (!st) return std::unexpected(Error::from_database(st.error()));
    HandleMap map;
    // A failure while stepping keeps the rows read so far.
    st->for_each([&](const sqlite::Statement& row) {
        auto id = row.integer(0);
        auto text = row.utf8_text(1);
        auto service = row.utf8_text(2);
        if (id && text && service) map.insert_or_assign(*id, Handle{std::move(*text), std::move(*service)});
    });
    return map;
}

std::string chat_links(const Library& lib) {
    std::string text = "select chat_id, message_id, message_date, 0 as deleted, NULL as delete_date from chat_message_join";
    if (lib.tables().contains("chat_recoverable_message_join"))
        text += " union all select r.chat_id, r.message_id, m2.date, 1, r.delete_date from chat_recoverable_message_join r "
                "join message m2 on m2.ROWID = r.message_id";
    return text;
}

}  // namespace tk_core::library
