#pragma once
// The conversations of a WhatsApp source: one per chat session that holds messages or calls, and
// one per set of call partners whose calls belong to no session. `place` decides the chat of
// every call, so that the chat list and the message reader agree on chat ids.
//
//   auto list = whatsapp::chats(chat_storage, &call_db, directory, contacts);  // newest first
//   auto placement = whatsapp::place(chat_storage, *calls, directory, contacts);
//   placement->chat_of_call.at(call.id);  // a session's Z_PK, or 900,000,000 + n for calls only
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"
#include "contacts/contacts.hpp"
#include "foundation/error.hpp"
#include "foundation/model.hpp"
#include "whatsapp/calls.hpp"
#include "whatsapp/directory.hpp"

namespace tk_core::whatsapp {

// Chat ids from here on belong to chats made only of calls.
inline constexpr std::int64_t call_only_base = 900'000'000;

struct Placement {
    // (chat id, the participants of the call that created it as stored), in order of creation.
    std::vector<std::pair<std::int64_t, std::vector<std::string>>> call_only;
    // Every call row's id -> its chat id.
    std::unordered_map<std::int64_t, std::int64_t> chat_of_call;
};

// True for a group conversation's identifier ("...@g.us").
bool is_group_jid(std::string_view jid);

// Without sessions every call goes to a chat made only of calls; a session table that breaks while
// being read fails.
[[nodiscard]] std::expected<Placement, library::Error> place(sqlite::Connection& chat_storage,
                                                             std::span<const CallRow> calls, const Directory& directory,
                                                             const contacts::Contacts& contacts);

// Latest first; chats without a last date last. Fails when the member or session statement cannot
// be prepared, or when a table breaks while being read.
[[nodiscard]] std::expected<std::vector<model::ChatSummary>, library::Error> chats(sqlite::Connection& chat_storage,
                                                                     sqlite::Connection* call_history,
                                                                     const Directory& directory,
                                                                     const contacts::Contacts& contacts);

// The number of messages; 0 when they cannot be counted.
std::int64_t total(sqlite::Connection& chat_storage);

// Creates in a private copy the indexes that keep the chat-list and message queries linear; the
// results are the same with or without them. Failures (a read-only or odd database) are ignored.
void add_indexes(sqlite::Connection& chat_storage);

}  // namespace tk_core::whatsapp
