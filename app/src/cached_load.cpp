/*
 * Puts a read-through cache in front of the workspace's loads. The finders hand back shared
 * pointers together with the generation they belong to, so results stay usable after the workspace
 * is released. Chats and snapshots are stored while the caller still holds the workspace, but
 * messages take two steps: load_cached only reads, and keep stores later under the generation seen
 * at lookup. cached_history runs that sequence whole, and remembered does the same for finished
 * answers, held as JSON text.
 */
#include "cached_load.hpp"

#include <memory>

namespace threadkeep {

std::expected<CachedLoad, std::string> load_cached(const MessageCache& cache, const tk_core::workspace::Workspace& ws,
                                                   std::vector<std::int64_t> key) {
    auto found = cache.find(key);
    CachedLoad got{std::move(key), std::move(found.messages), found.generation, false, found.combined};
    // A null pointer is the miss. A selection with no messages is a pointer to an empty vector and
    // counts as a hit.
    if (got.messages) {
        got.hit = true;
        return got;
    }
    auto history = ws.load(got.key);
    if (!history) return std::unexpected(history.error().message());
    got.combined = history->combined;
    got.messages = std::make_shared<const std::vector<tk_core::model::Message>>(std::move(history->messages));
    return got;
}

std::expected<MessageCache::Chats, std::string> cached_chats(MessageCache& cache,
                                                            const tk_core::workspace::Workspace& ws) {
    // The workspace lock held keeps the generation from moving on while the chats are read.
    const auto generation = cache.generation();
    if (auto kept = cache.find_chats(generation)) return kept;
    auto chats = ws.chats();
    if (!chats) return std::unexpected(chats.error().message());
    auto shared = std::make_shared<const std::vector<tk_core::model::ChatSummary>>(std::move(*chats));
    cache.store_chats(shared, generation);
    return shared;
}

MessageCache::Snapshots cached_snapshots(MessageCache& cache, const tk_core::workspace::Workspace& ws) {
    const auto generation = cache.generation();
    if (auto kept = cache.find_snapshots(generation)) return kept;
    auto shared = std::make_shared<const std::vector<tk_core::library::SourceSnapshot>>(ws.snapshots());
    cache.store_snapshots(shared, generation);
    return shared;
}

void keep(MessageCache& cache, const CachedLoad& got) {
    cache.store(got.key, got.messages, got.generation, got.combined);
}

std::expected<CachedHistory, std::string> cached_history(MessageCache& cache, WorkspaceGuard& workspace,
                                                       const std::vector<std::int64_t>* ids) {
    auto ws = workspace.read();
    auto chats = cached_chats(cache, *ws);
    if (!chats) return std::unexpected(chats.error());
    std::vector<std::int64_t> all;
    // Null asks for every chat, while a pointer to an empty list asks for none.
    if (!ids) {
        all.reserve((*chats)->size());
        for (const auto& c : **chats) all.push_back(c.id);
    }
    auto got = load_cached(cache, *ws, MessageCache::key_of(ids ? *ids : all));
    if (!got) return std::unexpected(got.error());
    // From here on only shared data is used, so other commands need not wait while the load is
    // stored.
    ws.unlock();
    if (!got->hit) keep(cache, *got);
    return CachedHistory{std::move(*chats), std::move(*got)};
}

std::string answer_key(std::string_view command, const json::Value& args) {
    return std::string(command) + " " + json::dump(args);
}

std::expected<json::Value, std::string> remembered(
    MessageCache& cache, const std::string& key, const std::function<std::expected<json::Value, std::string>()>& compute) {
    // Should the stored text fail to parse, the answer is computed as on a miss.
    if (auto hit = cache.find_answer(key)) {
        // Written by json::dump below, so it parses.
        if (auto value = json::parse(*hit)) return std::move(*value);
    }
    // Taken before the workspace is read: a change after this point leaves the answer unstored.
    const auto generation = cache.generation();
    auto answer = compute();
    if (answer) cache.store_answer(key, std::make_shared<const std::string>(json::dump(*answer)), generation);
    return answer;
}

}  // namespace threadkeep
