/*
 * Switches the app between the user's sources and built-in samples by swapping the contents of the
 * shared workspace. demo_start prepares a complete workspace of its own and swaps it in at the
 * end, demo_add extends it from the samples remembered in the state, and demo_exit undoes the
 * switch. Where several locks are needed, the workspace's is taken first, then that of the
 * put-aside workspace or the demo, and new code must keep this order to avoid a deadlock.
 */
#include "commands/demo_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "busy.hpp"
#include "demo/demo.hpp"
#include "library/library.hpp"
#include "sources.hpp"

namespace threadkeep::commands {

namespace demo = tk_core::demo;
namespace library = tk_core::library;

Outcome demo_start(Call& call) {
    // The samples are rebuilt in place and the workspace replaced: an export or pull reading
    // them would lose files part way.
    if (busy()) return std::unexpected(std::string(busy_sentence));
    AppState& state = call.state();
    auto built = demo::build(demo::default_root());
    if (!built) return std::unexpected(built.error().message());
    json::Value samples = json::Value::array();
    for (const auto& sample : built->samples) {
        auto j = demo::to_json(sample);
        if (!j) return std::unexpected(j.error().message());
        samples.push_back(std::move(*j));
    }
    // Filled apart from the shared state, so a sample that fails to open returns with the user's
    // workspace still in place.
    Workspace fresh;
    fresh.set_owners(tk_core::workspace::OwnerMap(built->owners.begin(), built->owners.end()));
    auto today = std::ranges::find(built->samples, std::string_view("today"), &demo::SampleSource::key);
    // Without a "today" sample the demo still starts, with an empty workspace.
    if (today != built->samples.end()) {
        for (const auto& source : today->sources) {
            auto lib = library::Library::open(source);
            if (!lib) return std::unexpected(lib.error().message());
            if (auto added = fresh.add(std::move(*lib)); !added) return std::unexpected(added.error().message());
        }
    }
    // Taken only after the slow building and opening, so other commands can go on reading until
    // the swap.
    auto ws = state.workspace->lock();
    {
        auto real = state.real_workspace.lock();
        // The user's workspace is put aside only once; a running demo's workspace just goes.
        if (!real->has_value()) *real = std::move(*ws);
        *ws = std::move(fresh);
    }
    *state.demo.lock() = std::move(*built);
    state.message_cache.clear();
    auto opened = opened_json(*ws);
    if (!opened) return std::unexpected(opened.error());
    json::Value reply = json::Value::object();
    reply["opened"] = std::move(*opened);
    reply["samples"] = std::move(samples);
    return reply;
}

Outcome demo_add(Call& call) {
    auto key = call.arg("key", json::read_string);
    if (!key) return std::unexpected(key.error());
    AppState& state = call.state();
    auto held = state.workspace->lock_unless_long();
    if (!held) return std::unexpected(std::string(busy_sentence));
    auto& ws = *held;
    auto d = state.demo.lock();
    if (!d->has_value()) return std::unexpected(std::string("Demo mode is not on"));
    // Refers into the state's demo, so it is valid only while `d` is held.
    const auto& samples = (*d)->samples;
    auto sample = std::ranges::find(samples, *key, &demo::SampleSource::key);
    if (sample == samples.end()) return std::unexpected(std::string("No such sample"));
    if (auto added = add_missing(*ws, sample->sources); !added) return std::unexpected(added.error());
    state.message_cache.clear();
    return opened_json(*ws);
}

Outcome demo_exit(Call& call) {
    if (busy()) return std::unexpected(std::string(busy_sentence));
    AppState& state = call.state();
    // An operation can start just after the busy check. This second test catches a long reader
    // that got in between.
    auto held = state.workspace->lock_unless_long();
    if (!held) return std::unexpected(std::string(busy_sentence));
    auto& ws = *held;
    leave_demo(state, *ws);
    state.message_cache.clear();
    return opened_json(*ws);
}

}  // namespace threadkeep::commands
