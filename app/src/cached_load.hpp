#pragma once
// Loading the messages of a chat selection through the message cache, for the commands that
// read whole conversations (reading, statistics, preview, people search). The caller holds the
// workspace lock for load_cached and has released it before keep(): the cache lock is a leaf.
//
//   auto ws = state.workspace->lock();
//   auto got = load_cached(state.message_cache, *ws, MessageCache::key_of(ids));
//   if (!got) return std::unexpected(got.error());
//   ws.unlock();
//   keep(state.message_cache, *got);      // dropped when the sources changed meanwhile
//
// A command whose answer depends only on the workspace and its arguments answers a repeated call
// from the cache, as long as the sources did not change:
//
//   return remembered(state.message_cache, answer_key("data_stats", args), [&] { return compute(); });
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "message_cache.hpp"
#include "workspace/workspace.hpp"
#include "workspace_guard.hpp"

namespace threadkeep {

namespace json = tk_core::json;

struct CachedLoad {
    std::vector<std::int64_t> key;  // sorted
    MessageCache::Messages messages;
    std::uint64_t generation = 0;  // of the workspace the messages belong to
    bool hit = false;              // served from the cache
    std::uint64_t combined = 0;    // copies the load merged away
};

// The cached messages of the key, or the workspace's load of it; the load's sentence on failure.
[[nodiscard]] std::expected<CachedLoad, std::string> load_cached(const MessageCache& cache,
                                                                 const tk_core::workspace::Workspace& ws,
                                                                 std::vector<std::int64_t> key);

// The workspace's chats, kept for the rest of the generation. The caller holds the workspace lock.
[[nodiscard]] std::expected<MessageCache::Chats, std::string> cached_chats(MessageCache& cache,
                                                                          const tk_core::workspace::Workspace& ws);

// The open sources' snapshots, kept for the rest of the generation. The caller holds the workspace lock.
MessageCache::Snapshots cached_snapshots(MessageCache& cache, const tk_core::workspace::Workspace& ws);

// Stores the pair unless the workspace changed since it was found.
void keep(MessageCache& cache, const CachedLoad& got);

// The workspace's chats and the messages of the chats `ids` names (every chat when null), both
// read under one hold of the workspace; a fresh load is kept for the next reader.
struct CachedHistory {
    MessageCache::Chats chats;
    CachedLoad loaded;
};
[[nodiscard]] std::expected<CachedHistory, std::string> cached_history(MessageCache& cache, WorkspaceGuard& workspace,
                                                                      const std::vector<std::int64_t>* ids = nullptr);

// The key of a command's answer: its name and its arguments as sent.
std::string answer_key(std::string_view command, const json::Value& args);

// The answer stored under the key in this generation, else `compute`'s, which is stored unless the
// workspace changed while it ran. A failure is never stored. `compute` takes the workspace lock
// itself; the cache's lock is not held while it runs.
[[nodiscard]] std::expected<json::Value, std::string> remembered(
    MessageCache& cache, const std::string& key, const std::function<std::expected<json::Value, std::string>()>& compute);

}  // namespace threadkeep
