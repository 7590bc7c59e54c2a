#pragma once
// Reading conversations page by page, and the statistics of what is open. The messages of the
// last selection read stay in the message cache, so paging through one conversation loads it once.
#include "dispatcher.hpp"

namespace threadkeep::commands {

// {chatIds, ask}: one `ReadPage` of those chats read as one conversation; the chats are read
// afresh every time, the messages through the cache.
[[nodiscard]] Outcome read_messages(Call& call);
// `DataStats` of every open chat.
[[nodiscard]] Outcome data_stats(Call& call);
// {zone?, chatIds?}: the activity charts of those chats (all when absent), in the named zone or
// in local time; "Unknown time zone: {zone}".
[[nodiscard]] Outcome activity_stats(Call& call);

}  // namespace threadkeep::commands
