#include "commands/reading_commands.hpp"

#include <cstdint>
#include <vector>

#include "cached_load.hpp"
#include "queries/reading.hpp"

namespace threadkeep::commands {

namespace api = tk_core::api;

namespace {

json::Result<std::vector<std::int64_t>> read_chat_ids(const json::Value& v) { return json::read_list(v, json::read_i64); }

}  // namespace

Outcome read_messages(Call& call) {
    auto ids = call.arg("chatIds", read_chat_ids);
    if (!ids) return std::unexpected(ids.error());
    auto ask = call.arg("ask", api::read_ask);
    if (!ask) return std::unexpected(ask.error());
    AppState& state = call.state();
    auto ws = state.workspace->lock();
    auto chats = ws->chats();
    if (!chats) return std::unexpected(chats.error().message());
    auto got = load_cached(state.message_cache, *ws, MessageCache::key_of(*ids));
    if (!got) return std::unexpected(got.error());
    ws.unlock();
    auto page = api::read_page(*chats, *got->messages, *ask);
    keep(state.message_cache, *got);
    return api::to_json(page);
}

}  // namespace threadkeep::commands
