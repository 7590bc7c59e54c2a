#pragma once
// Loading the messages of a chat selection through the message cache, for the commands that
// read whole conversations (reading, preview, people search). The caller holds the workspace
// lock for load_cached and has released it before keep(): the cache lock is a leaf.
//
//   auto ws = state.workspace->lock();
//   auto got = load_cached(state.message_cache, *ws, MessageCache::key_of(ids));
//   if (!got) return std::unexpected(got.error());
//   ws.unlock();
//   keep(state.message_cache, *got);      // dropped when the sources changed meanwhile
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "message_cache.hpp"
#include "workspace/workspace.hpp"

namespace threadkeep {

struct CachedLoad {
    std::vector<std::int64_t> key;  // sorted
    MessageCache::Messages messages;
    std::uint64_t generation = 0;  // of the workspace the messages belong to
    bool hit = false;              // served from the cache
};

// The cached messages of the key, or the workspace's load of it; the load's sentence on failure.
[[nodiscard]] std::expected<CachedLoad, std::string> load_cached(const MessageCache& cache,
                                                                 const tk_core::workspace::Workspace& ws,
                                                                 std::vector<std::int64_t> key);

// Stores the pair unless the workspace changed since it was found.
void keep(MessageCache& cache, const CachedLoad& got);

}  // namespace threadkeep
