#pragma once
// The reactions to one WhatsApp message, read from its receipt information (ZRECEIPTINFO, a
// Protocol Buffers blob): the latest reaction of each person, withdrawals honoured, texts that
// cannot be an emoji dropped, each dated.
//
//   auto list = whatsapp::reactions(blob, message.date, directory, contacts);  // never fails
#include <string_view>
#include <vector>

#include "common/time.hpp"
#include "contacts/contacts.hpp"
#include "foundation/model.hpp"
#include "whatsapp/directory.hpp"

namespace tk_core::whatsapp {

inline constexpr std::string_view unreadable_reaction = "Reacted (a kind of WhatsApp reaction this app cannot read)";

// Readable reactions first, in the order they were last set; then the unreadable ones as found.
// A blob that does not parse gives none.
std::vector<model::Reaction> reactions(std::string_view receipt_info, const time::UtcTime& message_date,
                                       const Directory& directory, const contacts::Contacts& contacts);

}  // namespace tk_core::whatsapp
