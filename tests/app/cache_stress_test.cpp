// The message cache under concurrent commands: sources replaced by open_source while reading
// commands fill and use the cache. A page served from the cache must always be what the open
// workspace would load at that moment.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app_fixture.hpp"
#include "commands/source_commands.hpp"
#include "demo_set.hpp"
#include "temp_dir.hpp"

namespace threadkeep {
namespace {

// Atomic because read runs on several pool threads at once. The hits show that the cache was
// really used; without them zero stale pages would prove nothing.
std::atomic<int> hits{0}, stale{0};

// Two pages count as equal when they hold the same guids in the same order.
std::vector<std::string> guids(const std::vector<tk_core::model::Message>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.guid);
    return out;
}

// A reading command as the reading commands use the cache.
Outcome read(Call& call) {
    auto ids = call.arg("chatIds", [](const json::Value& v) { return json::read_list(v, json::read_i64); });
    if (!ids) return std::unexpected(ids.error());
    auto key = MessageCache::key_of(*ids);
    AppState& state = call.state();
    // Held over both the cache lookup and the load, so that the two describe the same workspace; a
    // source replaced in between would make a good page look stale.
    auto ws = state.workspace->lock();
    auto found = state.message_cache.find(key);
    // Loaded even on a hit, as the reference the cached page is compared with.
    auto fresh = ws->load(key);
    if (!fresh) return std::unexpected(fresh.error().message());
    MessageCache::Messages messages = found.messages;
    if (messages) {
        ++hits;
        if (guids(*messages) != guids(fresh->messages)) ++stale;
    } else {
        messages = std::make_shared<const std::vector<tk_core::model::Message>>(std::move(fresh->messages));
    }
    ws.unlock();
    // The workspace may be replaced between the unlock and this store, so the page carries the
    // generation seen at the lookup under the lock, not the current one.
    state.message_cache.store(std::move(key), messages, found.generation);
    return messages->size();
}

// The real open_source beside the test's own reader, both run on the pool.
constexpr Command table[] = {
    {"open_source", CommandKind::async, commands::open_source},
    {"read", CommandKind::async, read},
};

TEST(MessageCacheUnderCommands, NeverServesThePageOfAReplacedSource) {
    tk_test::TempDir tmp;
    testing::FakeDesktop desktop;
    desktop.root = tmp.path() / "app";
    testing::RecordingEvents events;
    AppState state;
    Context ctx{state, events, desktop};
    WorkerPool pool;
    Dispatcher dispatcher(table, ctx, pool);
    auto call = [&](std::string_view name, json::Value args) {
        testing::Answer a;
        dispatcher.invoke(name, std::move(args), a.reply());
        return a.get();
    };
    // With add false the sample replaces the open sources, the event the cache has to notice.
    auto open = [&](std::string_view sample) {
        json::Value source = {{"kind", "iphone_backup"}, {"backup_dir", tk_test::demo_backup(sample).native()}};
        auto r = call("open_source", {{"source", source}, {"add", false}});
        EXPECT_FALSE(r.starts_with("error")) << r;
    };
    open("today");

    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            const json::Value asks[] = {json::Value::array({1, 2, 3}), json::Value::array({3, 2, 1}),
                                        json::Value::array({1})};
            // Each reader starts at a different request: reader 0 at {1, 2, 3}, reader 1 at {3, 2,
            // 1}, reader 2 at {1}, and reader 3 at the first again.
            for (int i = 0; !done && i < 2000; ++i) {
                auto answer = call("read", {{"chatIds", asks[(i + r) % 3]}});
                EXPECT_FALSE(answer.starts_with("error")) << answer;
            }
        });
    }
    // Starts with march because today is already open, so each of the six opens changes the
    // sample.
    for (int i = 0; i < 6; ++i) {
        open(i % 2 == 0 ? "march" : "today");
    }
    done = true;
    // The counters are final only once the readers have ended.
    for (auto& t : readers) t.join();
    EXPECT_EQ(stale.load(), 0);
    EXPECT_GT(hits.load(), 0);
}

}  // namespace
}  // namespace threadkeep
