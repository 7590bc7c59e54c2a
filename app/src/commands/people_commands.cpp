/*
 * Answers questions about persons in the open sources, in two ways. The person list, the search
 * and the combined record go through the message cache, the first and last keeping their finished
 * answer under a key made of command name and arguments. Samples and photos read the workspace
 * directly and hold its read lock until the reply is built. No command here takes the write lock.
 */
#include "commands/people_commands.hpp"

#include <cstdint>
#include <vector>

#include "cached_load.hpp"
#include "people/master_view.hpp"
#include "people/people.hpp"
#include "queries/samples.hpp"

namespace threadkeep::commands {

namespace api = tk_core::api;
namespace model = tk_core::model;

namespace {

// Keeps the order of the items; an empty list gives an empty array, not null.
template <class T>
json::Value list_json(const std::vector<T>& items) {
    json::Value out = json::Value::array();
    for (const auto& item : items) out.push_back(api::to_json(item));
    return out;
}

}  // namespace

Outcome people(Call& call) {
    AppState& state = call.state();
    return remembered(state.message_cache, answer_key(call.name(), call.args()), [&]() -> Outcome {
        auto ws = state.workspace->read();
        auto chats = cached_chats(state.message_cache, *ws);
        if (!chats) return std::unexpected(chats.error());
        // Grouping the chats into persons needs only the list already obtained, so the lock is
        // released first and a writer need not wait for it. Nothing below may use ws.
        ws.unlock();
        return tk_core::people::to_json(tk_core::people::people(**chats));
    });
}

Outcome people_search(Call& call) {
    auto query = call.arg("query", json::read_string);
    if (!query) return std::unexpected(query.error());
    AppState& state = call.state();
    auto got = cached_history(state.message_cache, *state.workspace);
    if (!got) return std::unexpected(got.error());
    // Persons and samples are both built from the chats of this one load, so they agree with each
    // other.
    auto who = tk_core::people::people(*got->chats);
    return list_json(api::search_people(who.people, *got->chats, *got->loaded.messages, *query, 3));
}

Outcome people_samples(Call& call) {
    auto ids = call.arg("chatIds", json::read_i64_list);
    if (!ids) return std::unexpected(ids.error());
    auto count = call.opt_arg("count", json::read_usize);
    if (!count) return std::unexpected(count.error());
    auto ws = call.state().workspace->read();
    auto chats = ws->chats();
    if (!chats) return std::unexpected(chats.error().message());
    auto history = ws->load(*ids);
    if (!history) return std::unexpected(history.error().message());
    // Only an absent count becomes 3; a count of 0 is passed on as 0.
    return list_json(api::latest_samples(*chats, history->messages, count->value_or(3)));
}

Outcome person_messages(Call& call) {
    auto ids = call.arg("chatIds", json::read_i64_list);
    if (!ids) return std::unexpected(ids.error());
    auto pick = call.arg("pick", api::read_sample_pick);
    if (!pick) return std::unexpected(pick.error());
    auto ws = call.state().workspace->read();
    auto chats = ws->chats();
    if (!chats) return std::unexpected(chats.error().message());
    // The group chats join the list before the load, so one history covers both: chatIds 4 and 7
    // with group chat 9 load 4, 7 and 9.
    ids->insert(ids->end(), pick->group_chats.begin(), pick->group_chats.end());
    auto history = ws->load(*ids);
    if (!history) return std::unexpected(history.error().message());
    return list_json(api::pick_samples(*chats, history->messages, *pick));
}

Outcome people_photos(Call& call) {
    auto ws = call.state().workspace->read();
    auto photos = tk_core::people::photos(*ws);
    if (!photos) return std::unexpected(photos.error().message());
    json::Value out = json::Value::object();
    for (const auto& [handle, url] : *photos) out[handle] = url;
    return out;
}

Outcome master_record(Call& call) {
    AppState& state = call.state();
    return remembered(state.message_cache, answer_key(call.name(), call.args()), [&]() -> Outcome {
        auto ws = state.workspace->read();
        auto view = tk_core::master_view::master_view(*ws);
        if (!view) return std::unexpected(view.error().message());
        // The view is complete by now; turning it into JSON needs no workspace, so the lock is not
        // held for it.
        ws.unlock();
        return tk_core::master_view::to_json(*view);
    });
}

}  // namespace threadkeep::commands
