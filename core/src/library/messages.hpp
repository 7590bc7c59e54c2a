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

// Whether read_messages_database makes a message of the row for the link, without making it: a
// row that is no tapback and has a text, is an event, was unsent, edited or deleted in parts,
// lies in Recently Deleted, or has attachments (which only the first link of a message gets).
bool keeps_row(const MessageRow& row, const Link& link, bool first_link, bool has_attachments, bool has_deleted_parts);

}  // namespace tk_core::library
