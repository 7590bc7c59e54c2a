/*
 * Reads the table descriptions one after another and gives up at the first error, returning no
 * partial result.
 */
#include "whatsapp/storage_tables.hpp"

namespace tk_core::whatsapp {

std::expected<StorageTables, library::Error> StorageTables::read(sqlite::Connection& chat_storage) {
    StorageTables t;
    // The pointers lead into t, so each read fills the member paired with its table name.
    const std::pair<schema::Table*, std::string_view> wanted[] = {
        {&t.messages, "ZWAMESSAGE"},   {&t.sessions, "ZWACHATSESSION"}, {&t.members, "ZWAGROUPMEMBER"},
        {&t.media, "ZWAMEDIAITEM"},    {&t.infos, "ZWAMESSAGEINFO"},
    };
    for (const auto& [table, name] : wanted) {
        auto read = schema::Table::read(chat_storage, name);
        if (!read) return std::unexpected(library::Error::from_database(read.error()));
        *table = std::move(*read);
    }
    return t;
}

}  // namespace tk_core::whatsapp
