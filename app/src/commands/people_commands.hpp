#pragma once
// Who is who in the open sources: the persons with their merge suggestions, the search of persons
// by what they wrote, sample messages, contact photos and the combined record of every copy.
// None of them changes the workspace.
#include "dispatcher.hpp"

namespace threadkeep::commands {

// `People` {people, suggestions} of the open chats, or the sentence of reading the chats.
[[nodiscard]] Outcome people(Call& call);
// {query}: the persons whose messages hold the text, with up to 3 samples each. Loads every
// open chat through the message cache.
[[nodiscard]] Outcome people_search(Call& call);
// {chatIds, count?}: the newest `count` (3) messages with text of those chats.
[[nodiscard]] Outcome people_samples(Call& call);
// {chatIds, pick}: samples of one person from the chats and the pick's group chats.
[[nodiscard]] Outcome person_messages(Call& call);
// Handle -> contact photo as a data URL.
[[nodiscard]] Outcome people_photos(Call& call);
// `MasterView` {records, people, days}: the combined count over every open copy.
[[nodiscard]] Outcome master_record(Call& call);

}  // namespace threadkeep::commands
