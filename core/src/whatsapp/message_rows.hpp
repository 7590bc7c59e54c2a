#pragma once
// The rows of WhatsApp's message statement, in one of two shapes: the message table joined to the
// rows each message points at (its session, group member, media item and message info), or the
// message table alone, those rows looked up in LinkedRows. Both read a row into the same values,
// and drop the same rows as unreadable.
//
//   auto sql = whatsapp::message_statement(tables, RowShape::linked, chat_list, true, false);
//   bool odd = false;
//   auto row = whatsapp::read_linked_row(statement, linked, nullptr, odd);  // odd: join instead
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"
#include "whatsapp/linked_rows.hpp"
#include "whatsapp/storage_tables.hpp"
#include "whatsapp/text_arena.hpp"

namespace tk_core::whatsapp {

// A stored date as the engine orders it: NULL first, then numbers by exact value (an integer and
// a real of the same value are equal). Other kinds make a row unreadable.
struct DateKey {
    enum class Kind : std::uint8_t { null, integer, real };
    Kind kind = Kind::null;
    std::int64_t integer = 0;
    double real = 0;
};

// Below zero, zero or above zero as a is before, level with or after b.
int compare(const DateKey& a, const DateKey& b);

// The values of one row; texts and blobs are views into the statement, an arena or LinkedRows.
struct MessageRow {
    std::int64_t id = 0;
    std::optional<std::string_view> stanza_id;
    std::optional<std::string_view> text;
    bool from_me = false;
    std::int64_t type = 0;
    double date = 0;
    DateKey date_key;
    std::int64_t chat = 0;
    std::optional<std::string_view> from_jid;
    std::optional<std::string_view> push_name;
    std::optional<std::string_view> member_jid;
    std::optional<std::string_view> member_name;
    bool has_media_item = false;
    std::optional<std::string_view> media_path;
    std::optional<std::string_view> media_title;
    std::int64_t file_size = 0;  // a negative size reads as 0
    std::optional<std::string_view> contact_jid;
    std::int64_t session_type = 0;
    std::optional<std::string_view> metadata;
    std::optional<std::string_view> receipt_info;
};

enum class RowShape { joined, linked };

// The message statement for these tables: a missing optional column reads as NULL and a missing
// optional table (group members, media items, message infos) is left out. Rows are not sorted:
// `scan` reads the message table once in storage order (most chats asked for), otherwise the
// chats are looked up by index; the linked shape always scans. `ids` lists the chats kept, none
// when every session is asked for; `ranged` keeps the row ids between ?1 and ?2.
std::string message_statement(const StorageTables& tables, RowShape shape, const std::optional<std::string>& ids,
                              bool scan, bool ranged);

// A row of the joined statement whose every value has its column's kind, with its texts and
// blobs kept in the arena, or viewed in the statement (valid until the next step) without one.
std::optional<MessageRow> read_joined_row(const sqlite::Statement& row, TextArena* arena);

// The same for a row of the linked statement, the values it points at found in `linked`. Sets
// `odd` (and gives none) for a row that points by a value other than an integer or NULL, which
// only the joined statement compares as the engine does.
std::optional<MessageRow> read_linked_row(const sqlite::Statement& row, const LinkedRows& linked, TextArena* arena,
                                          bool& odd);

}  // namespace tk_core::whatsapp
