#pragma once
// The senders of one read, each resolved once: a chat's messages come from a few people, and
// resolving a sender (address book, WhatsApp's names, push names) costs more than the rest of
// making a message. Not shared between threads; each reading thread keeps its own.
//
//   whatsapp::Senders senders(directory, contacts);
//   const auto& who = senders.resolve(jid, member_name, push_name);  // as directory.resolve
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "contacts/contacts.hpp"
#include "whatsapp/directory.hpp"

namespace tk_core::whatsapp {

class Senders {
public:
    Senders(const Directory& directory, const contacts::Contacts& contacts)
        : directory_(directory), contacts_(contacts) {}

    // What directory.resolve gives for the same values; valid as long as this object.
    const Resolved& resolve(std::string_view id, std::optional<std::string_view> member_name,
                            std::optional<std::string_view> push_name);

private:
    const Directory& directory_;
    const contacts::Contacts& contacts_;
    // The three values, each with its length in front, so that no two sets share a key.
    std::string key_;
    std::unordered_map<std::string, Resolved, Directory::Hash, std::equal_to<>> known_;
};

}  // namespace tk_core::whatsapp
