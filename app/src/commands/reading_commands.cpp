/*
 * Serves pages of messages and statistics from the message cache. A page is computed for each
 * request, and only the messages loaded for it are handed to the cache; the two statistics keep
 * their finished answer, keyed by command name and arguments.
 */
#include "commands/reading_commands.hpp"

#include <cstdint>
#include <vector>

#include "cached_load.hpp"
#include "queries/activity.hpp"
#include "queries/data_stats.hpp"
#include "queries/reading.hpp"

namespace threadkeep::commands {

namespace api = tk_core::api;

Outcome read_messages(Call& call) {
    auto ids = call.arg("chatIds", json::read_i64_list);
    if (!ids) return std::unexpected(ids.error());
    auto ask = call.arg("ask", api::read_ask);
    if (!ask) return std::unexpected(ask.error());
    AppState& state = call.state();
    auto ws = state.workspace->read();
    auto chats = cached_chats(state.message_cache, *ws);
    if (!chats) return std::unexpected(chats.error());
    // The key holds the chats but not the ask, so different pages of the same chats can share one
    // load.
    auto got = load_cached(state.message_cache, *ws, MessageCache::key_of(*ids));
    if (!got) return std::unexpected(got.error());
    // The page is built from what was already fetched, so the workspace is free for others
    // meanwhile.
    ws.unlock();
    auto page = api::read_page(**chats, *got->messages, *ask);
    keep(state.message_cache, *got);
    return api::to_json(page);
}

Outcome data_stats(Call& call) {
    AppState& state = call.state();
    return remembered(state.message_cache, answer_key(call.name(), call.args()), [&]() -> Outcome {
        auto got = cached_history(state.message_cache, *state.workspace);
        if (!got) return std::unexpected(got.error());
        return api::to_json(api::data_stats(*got->chats, *got->loaded.messages, got->loaded.combined));
    });
}

Outcome activity_stats(Call& call) {
    auto zone = call.opt_arg("zone", json::read_string);
    if (!zone) return std::unexpected(zone.error());
    auto ids = call.opt_arg("chatIds", json::read_i64_list);
    if (!ids) return std::unexpected(ids.error());
    AppState& state = call.state();
    return remembered(state.message_cache, answer_key(call.name(), call.args()), [&]() -> Outcome {
        // An absent chatIds gives a null pointer, which sets no limit on the chats, as in
        // data_stats. An empty list is still passed as a list and does not mean all chats.
        auto got = cached_history(state.message_cache, *state.workspace, *ids ? &**ids : nullptr);
        if (!got) return std::unexpected(got.error());
        // An absent zone is passed on as absent; an error from here is answered as its sentence.
        auto activity = api::activity_in(*got->loaded.messages, *got->chats, *zone);
        if (!activity) return std::unexpected(activity.error().message());
        return api::to_json(*activity);
    });
}

}  // namespace threadkeep::commands
