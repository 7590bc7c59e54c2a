#pragma once
// Reading conversations page by page. The messages of the last selection read stay in the
// message cache, so paging through one conversation loads it once.
#include "dispatcher.hpp"

namespace threadkeep::commands {

// {chatIds, ask}: one `ReadPage` of those chats read as one conversation; the chats are read
// afresh every time, the messages through the cache.
Outcome read_messages(Call& call);

}  // namespace threadkeep::commands
