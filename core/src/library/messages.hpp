#pragma once
// The messages of chosen chats of a Messages database (this Mac's chat.db, a copied chat.db, a
// backup's sms.db): texts from the text column or the attributed body, senders, replies,
// tapbacks placed on their targets, conversation events, attachments, edits and unsends from the
// message summary, recoverable deleted parts, and the messages of Recently Deleted.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "foundation/error.hpp"
#include "library/message_rows.hpp"
#include "foundation/model.hpp"

namespace tk_core::library {

class Library;

// In statement order (date, row id, stored before Recently Deleted). An empty list of chat ids
// gives an empty list without touching the database. Unreadable rows are skipped; a statement
// that cannot be prepared fails with the database error.
[[nodiscard]] std::expected<std::vector<model::Message>, Error> read_messages_database(const Library& lib,
                                                                         std::span<const std::int64_t> chat_ids);

// The most threads a read of many messages uses.
unsigned most_threads();

// What read_messages_database keeps of a row, judged from the row alone so that it can be judged
// before its links are known: never (a tapback), always (it has a text, is an event, was unsent
// or edited), or only when its link, its deleted parts or its attachments say so.
enum class RowKeep : std::uint8_t { never, always, when_marked };
RowKeep row_keep(const MessageRow& row);

// Whether read_messages_database makes a message of a row so judged for the link, without making
// it: a row kept always, or one kept when marked that lies in Recently Deleted, was deleted in
// parts, or has attachments (which only the first link of a message gets).
bool keeps(RowKeep keep, const Link& link, bool first_link, bool has_attachments, bool has_deleted_parts);

}  // namespace tk_core::library
