#include "cached_load.hpp"

#include <memory>

namespace threadkeep {

std::expected<CachedLoad, std::string> load_cached(const MessageCache& cache, const tk_core::workspace::Workspace& ws,
                                                   std::vector<std::int64_t> key) {
    auto found = cache.find(key);
    CachedLoad got{std::move(key), std::move(found.messages), found.generation, false};
    if (got.messages) {
        got.hit = true;
        return got;
    }
    auto history = ws.load(got.key);
    if (!history) return std::unexpected(history.error().message());
    got.messages = std::make_shared<const std::vector<tk_core::model::Message>>(std::move(history->messages));
    return got;
}

void keep(MessageCache& cache, const CachedLoad& got) { cache.store(got.key, got.messages, got.generation); }

}  // namespace threadkeep
