#pragma once
// WhatsApp's call log (its CallHistory.sqlite) read into call rows, and one row turned into a call
// message.
//
//   auto rows = whatsapp::load_calls(call_db);                       // none without the tables
//   auto msg = whatsapp::call_message((*rows)[0], chat_id, directory, contacts);
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "contacts/contacts.hpp"
#include "foundation/error.hpp"
#include "foundation/model.hpp"
#include "whatsapp/directory.hpp"

namespace tk_core::whatsapp {

// One call event with the facts its aggregate event stores for all of its calls.
struct CallRow {
    std::int64_t id = 0;
    std::optional<std::string> call_id;
    double date = 0;      // seconds since 2001-01-01 UTC; 0 when not stored
    double duration = 0;  // seconds
    std::optional<std::int64_t> outcome;
    std::optional<std::string> group_jid;    // none when empty
    std::optional<std::string> creator_jid;  // none when empty
    std::vector<std::string> participants;   // JIDs
    std::int64_t event_count = 0;            // call events sharing the aggregate; 0 without one
    std::optional<bool> incoming;
    std::optional<bool> video;
    std::optional<bool> missed;
    friend bool operator==(const CallRow&, const CallRow&) = default;
};

// Every readable call, ordered by date, then Z_PK. Without the tables there are none; a table that
// breaks while being read fails.
[[nodiscard]] std::expected<std::vector<CallRow>, library::Error> load_calls(sqlite::Connection& db);

// The call as a message of kind call in the given chat.
model::Message call_message(const CallRow& row, std::int64_t chat_id, const Directory& directory,
                            const contacts::Contacts& contacts);

}  // namespace tk_core::whatsapp
