/*
 * Remembers directory lookups under a key packed from the three inputs.
 */
#include "whatsapp/senders.hpp"

#include <cstdint>
#include <cstring>

namespace tk_core::whatsapp {

namespace {

// Appends a value that may be absent, told apart from an empty one.
void append(std::string& key, std::optional<std::string_view> value) {
    // The prefix is 0 for an absent value, otherwise length plus one: "Ann" gets 4, an empty text
    // 1.
    const std::uint64_t size = value ? value->size() + 1 : 0;
    char bytes[sizeof size];
    std::memcpy(bytes, &size, sizeof size);
    key.append(bytes, sizeof bytes);
    if (value) key.append(*value);
}

}  // namespace

const Resolved& Senders::resolve(std::string_view id, std::optional<std::string_view> member_name,
                                 std::optional<std::string_view> push_name) {
    key_.clear();
    append(key_, id);
    append(key_, member_name);
    append(key_, push_name);
    if (auto it = known_.find(std::string_view(key_)); it != known_.end()) return it->second;
    // References to unordered_map values survive rehashing, so results handed out earlier stay
    // valid as senders are added.
    return known_.emplace(key_, directory_.resolve(id, member_name, push_name, contacts_)).first->second;
}

}  // namespace tk_core::whatsapp
