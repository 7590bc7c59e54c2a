#pragma once
// The tables of a ChatStorage database as this file has them. Older and trimmed copies lack some
// tables (group members, media items, message infos) and columns; the chat list and the message
// reader select a missing optional column as NULL and leave a missing optional table out of
// their joins, so such a copy reads with less detail instead of failing.
#include <expected>

#include "common/schema.hpp"
#include "common/sqlite.hpp"
#include "foundation/error.hpp"

namespace tk_core::whatsapp {

struct StorageTables {
    schema::Table messages;  // ZWAMESSAGE
    schema::Table sessions;  // ZWACHATSESSION
    schema::Table members;   // ZWAGROUPMEMBER, optional
    schema::Table media;     // ZWAMEDIAITEM, optional
    schema::Table infos;     // ZWAMESSAGEINFO, optional

    // Whether a message's group member, media item and message info can be looked up: the table
    // exists and the message table has the column that points into it.
    bool has_members() const { return members.exists() && messages.has("ZGROUPMEMBER"); }
    bool has_media() const { return media.exists() && messages.has("ZMEDIAITEM"); }
    bool has_infos() const { return infos.exists() && messages.has("ZMESSAGEINFO"); }

    // Fails only when the engine cannot list a table's columns.
    [[nodiscard]] static std::expected<StorageTables, library::Error> read(sqlite::Connection& chat_storage);
};

}  // namespace tk_core::whatsapp
