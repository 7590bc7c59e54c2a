/*
 * Exercises a cache that keeps messages under a selection of ids, and also answers and chat lists,
 * all tied to a generation number. A caller takes the generation before it computes, from find()
 * or generation(), and hands it back when storing; clear() starts a new one, so a result computed
 * earlier is refused. The first tests pin down the key, eviction and generation rules on one
 * thread. The last runs the same find, load and store cycle on four threads while two others
 * change a guarded counter and clear the cache.
 */
#include "message_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "guarded.hpp"

namespace threadkeep {
namespace {

using tk_core::model::Message;

// The guid carries the tag, so a test can tell from the content of a hit which store it came from.
MessageCache::Messages tagged(const std::string& tag) {
    Message m;
    m.guid = tag;
    return std::make_shared<const std::vector<Message>>(std::vector<Message>{m});
}

TEST(MessageCache, KeyIsTheSortedSelection) {
    MessageCache cache;
    const std::int64_t asked[] = {3, 1, 2};
    auto key = MessageCache::key_of(asked);
    EXPECT_EQ(key, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_FALSE(cache.find(key).messages);
    EXPECT_TRUE(cache.store(key, tagged("a"), cache.generation()));

    const std::int64_t same[] = {2, 3, 1};
    ASSERT_TRUE(cache.find(MessageCache::key_of(same)).messages);
    EXPECT_EQ(cache.find(MessageCache::key_of(same)).messages->front().guid, "a");
    // A match needs the whole key: messages of {1, 2, 3} answer neither a part of that selection
    // nor a wider one.
    const std::int64_t subset[] = {1, 2};
    const std::int64_t superset[] = {1, 2, 3, 4};
    EXPECT_FALSE(cache.find(MessageCache::key_of(subset)).messages);
    EXPECT_FALSE(cache.find(MessageCache::key_of(superset)).messages);

    // A new selection is kept beside the largest earlier one.
    EXPECT_TRUE(cache.store(MessageCache::key_of(subset), tagged("b"), cache.generation()));
    EXPECT_TRUE(cache.find(key).messages);
    EXPECT_TRUE(cache.find(MessageCache::key_of(subset)).messages);
}

// The messages are blank because only their number counts when the cache decides which earlier
// selection is the largest.
MessageCache::Messages sized(std::size_t n) { return std::make_shared<const std::vector<Message>>(n); }

// The whole history, read for the statistics, outlives the pages of single conversations read
// after it; only a larger selection pushes it out.
TEST(MessageCache, KeepsTheNewestSelectionAndTheLargestBeforeIt) {
    MessageCache cache;
    const auto g = cache.generation();
    const auto held = [&](std::vector<std::int64_t> key) { return cache.find(key).messages != nullptr; };
    // The 7 is kept beside the messages and comes back as `combined` below, after two later
    // stores.
    ASSERT_TRUE(cache.store({1, 2, 3}, sized(30), g, 7));
    ASSERT_TRUE(cache.store({1}, sized(10), g));
    // {2} is now the newest. Of the two before it, {1, 2, 3} with 30 messages beats {1} with 10,
    // so {1} goes.
    ASSERT_TRUE(cache.store({2}, sized(10), g));
    EXPECT_TRUE(held({1, 2, 3}));
    EXPECT_TRUE(held({2}));
    EXPECT_FALSE(held({1}));
    EXPECT_EQ(cache.find(std::vector<std::int64_t>{1, 2, 3}).combined, 7u);

    // The 40 messages are the newest entry; among the earlier ones 30 beats 10, so {2} goes and
    // {1, 2, 3} stays.
    ASSERT_TRUE(cache.store({1, 2, 3, 4}, sized(40), g));
    EXPECT_TRUE(held({1, 2, 3}));
    EXPECT_FALSE(held({2}));
    // One message is enough to be the newest. The largest earlier selection now has 40 messages,
    // which pushes out the one with 30.
    ASSERT_TRUE(cache.store({5}, sized(1), g));
    EXPECT_TRUE(held({1, 2, 3, 4}));
    EXPECT_FALSE(held({1, 2, 3}));
}

// An answer is served only in the generation it was computed in.
TEST(MessageCache, AnswersBelongToTheirGeneration) {
    MessageCache cache;
    const auto answer = [](int n) { return std::make_shared<const std::string>(std::to_string(n)); };
    const auto g = cache.generation();
    EXPECT_FALSE(cache.find_answer("data_stats {}"));
    ASSERT_TRUE(cache.store_answer("data_stats {}", answer(1), g));
    ASSERT_TRUE(cache.find_answer("data_stats {}"));
    EXPECT_EQ(*cache.find_answer("data_stats {}"), "1");
    // The whole text is the key, so the same command with other arguments is a miss.
    EXPECT_FALSE(cache.find_answer("data_stats null"));
    EXPECT_FALSE(cache.empty());

    cache.clear();
    EXPECT_FALSE(cache.find_answer("data_stats {}"));
    EXPECT_FALSE(cache.store_answer("data_stats {}", answer(2), g)) << "computed before the change";
    EXPECT_FALSE(cache.find_answer("data_stats {}"));
    EXPECT_TRUE(cache.empty());
}

TEST(MessageCache, ChatsBelongToTheirGeneration) {
    MessageCache cache;
    const auto g = cache.generation();
    auto chats = std::make_shared<const std::vector<tk_core::model::ChatSummary>>(1);
    EXPECT_FALSE(cache.find_chats(g));
    ASSERT_TRUE(cache.store_chats(chats, g));
    // This compares the pointers: the cache hands out the stored list itself, not an equal copy.
    EXPECT_EQ(cache.find_chats(g), chats);
    EXPECT_FALSE(cache.empty());

    cache.clear();
    EXPECT_FALSE(cache.find_chats(g)) << "asked for the generation before the change";
    EXPECT_FALSE(cache.find_chats(cache.generation()));
    EXPECT_FALSE(cache.store_chats(chats, g)) << "read before the change";
    EXPECT_FALSE(cache.find_chats(cache.generation()));
    EXPECT_TRUE(cache.empty());
}

TEST(MessageCache, AResultOfAnOlderGenerationIsDropped) {
    MessageCache cache;
    const std::vector<std::int64_t> key = {1};
    // A miss also reports the generation, which is what a reader must hand back after loading.
    auto before = cache.find(key);
    cache.clear();
    EXPECT_FALSE(cache.store(key, tagged("old"), before.generation));
    EXPECT_TRUE(cache.empty());
    EXPECT_TRUE(cache.store(key, tagged("new"), cache.generation()));
    cache.clear();
    EXPECT_TRUE(cache.empty());
    EXPECT_FALSE(cache.find(key).messages);
}

// Readers load and store while other threads change the workspace, as the reading commands and
// the source commands do. A hit must always belong to the workspace the reader sees.
TEST(MessageCache, NeverServesAnOlderWorkspaceUnderConcurrentChanges) {
    MessageCache cache;
    Guarded<int> workspace(0);  // stands for the open sources; the number is their version
    std::atomic<int> stale{0}, hits{0}, dropped{0};

    auto change = [&] {
        for (int i = 0; i < 300; ++i) {
            {
                // The new version and the clear() share one lock. Were they apart, a reader could
                // see the new number together with messages of the old one and count them as
                // stale.
                auto ws = workspace.lock();
                ++*ws;
                cache.clear();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };
    auto read = [&](int seed) {
        // The first two become the same key {1, 2}, so only two selections compete and both fit in
        // the cache.
        const std::vector<std::vector<std::int64_t>> asks = {{2, 1}, {1, 2}, {7}};
        for (int i = 0; i < 3000; ++i) {
            auto key = MessageCache::key_of(asks[static_cast<size_t>(i + seed) % asks.size()]);
            // The lock covers both the lookup and the read of the version, so the two describe the
            // same workspace.
            auto ws = workspace.lock();
            auto found = cache.find(key);
            // At version 5 the key {1, 2} gives "5:1" and {7} gives "5:7", so a wrong selection
            // would show up as well as a wrong version.
            const std::string version = std::to_string(*ws) + ":" + std::to_string(key.front());
            MessageCache::Messages messages = found.messages;
            if (messages) {
                ++hits;
                if (messages->front().guid != version) ++stale;
            } else {
                messages = tagged(version);
            }
            // The store runs without the lock, so a change can slip in before it. The generation
            // from find() is then too old and the store is refused, a normal outcome that is
            // recorded but not checked.
            ws.unlock();
            if (!cache.store(std::move(key), messages, found.generation)) ++dropped;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back(change);
    for (int i = 0; i < 4; ++i) threads.emplace_back(read, i);
    for (auto& t : threads) t.join();
    EXPECT_EQ(stale.load(), 0);
    // Without a single hit the stale count would be zero for no reason.
    EXPECT_GT(hits.load(), 0);
    RecordProperty("hits", hits.load());
    RecordProperty("dropped", dropped.load());
}

}  // namespace
}  // namespace threadkeep
