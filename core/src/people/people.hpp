#pragma once
// Persons made of the participants of the open chats: handles that belong to one person are
// joined (equal contact keys; a long number and the one longer number that ends with it), each
// person gets a name, per-app counts that count a conversation once over all copies, and the
// chats he or she takes part in; persons that may be one are offered as merge suggestions.
// Rebuilt from the chats on every request; a person's id is its position in the list.
//
//   auto chats = ws.chats();                 // combined ids, `source` set
//   auto who = people::people(*chats);        // never fails
//   json::dump(people::to_json(who));
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "foundation/error.hpp"
#include "foundation/model.hpp"
#include "workspace/workspace.hpp"

namespace tk_core::people {

struct Person {
    std::uint64_t id = 0;                        // position in the list
    std::string name;
    bool named = false;                          // a name from a chat, not "~..." nor a handle
    std::vector<std::string> handles;            // as carried, first met first
    std::map<std::string, std::int64_t> counts;  // app label -> messages or calls, positive only
    std::vector<std::int64_t> direct_chats;      // in chat order
    std::vector<std::int64_t> group_chats;
    friend bool operator==(const Person&, const Person&) = default;
};

struct Suggestion {
    std::uint64_t a = 0;  // a < b
    std::uint64_t b = 0;
    std::string reason;
    friend bool operator==(const Suggestion&, const Suggestion&) = default;
};

struct People {
    std::vector<Person> people;            // largest total first
    std::vector<Suggestion> suggestions;   // by a, then b
    friend bool operator==(const People&, const People&) = default;
};

// The persons of the chats, in the given chat order. Never fails.
People people(std::span<const model::ChatSummary> chats);

// Handle -> contact photo as a data URL, for every handle of every person whose contact key has a
// photo in the address books of the open sources loaded with contacts (the newest copy's photo
// wins). Fails only with the error of the workspace's chats.
[[nodiscard]] std::expected<std::map<std::string, std::string>, library::Error> photos(const workspace::Workspace& ws);

json::Value to_json(const Person& person);
json::Value to_json(const Suggestion& suggestion);
json::Value to_json(const People& people);

}  // namespace tk_core::people
