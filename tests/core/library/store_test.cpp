/*
 * Builds a small Messages database with two chats whose messages interleave in time, opens it as a
 * library and reads it through the Store interface. Loading both chats must give one list ordered
 * by date, and loading one chat must give only that chat's messages.
 */
#include <gtest/gtest.h>

#include "messages_env.hpp"
#include "library/store.hpp"

namespace tk_core::library {
namespace {

using tk_test::t0;

// One library seen through the store interface, as the export sees it.
TEST(LibraryStore, LoadGivesTheChatsMessagesInDateOrder) {
    tk_test::MessagesEnv env;
    auto& db = env.db;
    const auto bob = db.handle("+15550101");
    const auto one = db.chat("chat1", {bob});
    const auto two = db.chat("chat2", {bob});
    db.message(one, {{"guid", "late"}, {"text", "c"}, {"date", t0 + 30}});
    db.message(two, {{"guid", "early"}, {"text", "a"}, {"date", t0 + 10}});
    db.message(one, {{"guid", "middle"}, {"text", "b"}, {"date", t0 + 20}});
    db.message(two, {{"guid", "other"}, {"text", "x"}, {"date", t0 + 15}});

    const Library lib = env.open();
    const library::Store& store = lib;
    ASSERT_EQ(store.chats().value().size(), 2u);
    ASSERT_EQ(store.snapshots().size(), 1u);

    const std::vector<std::int64_t> both{one, two};
    auto loaded = store.load(both);
    ASSERT_TRUE(loaded) << loaded.error().message();
    std::vector<std::string> guids;
    for (const auto& m : loaded->messages) guids.push_back(m.guid);
    // By offset from t0 these are 10, 15, 20 and 30, so the chats alternate: two, two, one, one.
    EXPECT_EQ(guids, (std::vector<std::string>{"early", "other", "middle", "late"}));
    EXPECT_EQ(loaded->combined, 0u);

    const std::vector<std::int64_t> only_one{one};
    // Chat one holds only late and middle.
    EXPECT_EQ(store.load(only_one).value().messages.size(), 2u);
}

}  // namespace
}  // namespace tk_core::library
