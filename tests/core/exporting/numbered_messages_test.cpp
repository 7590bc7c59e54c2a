#include "exporting/numbered_messages.hpp"

#include <gtest/gtest.h>

#include "export_fixture.hpp"

namespace tk_core::exporting {
namespace {

// Kept messages view the loaded ones: numbered 1..n in kept order, found by that number, and
// copied with those numbers written in only when changed.
TEST(NumberedMessages, KeptPositionsViewTheLoadedMessagesWithTheirOwnNumbers) {
    auto loaded = std::make_shared<std::vector<model::Message>>();
    for (const char* g : {"a", "b", "c", "d", "e"}) {
        loaded->push_back(tk_test::message(g, 1, tk_test::utc(2024, 1, 1)));
        loaded->back().number = loaded->size() + 40;
    }
    NumberedMessages kept(loaded, {1, 3, 4});
    ASSERT_EQ(kept.size(), 3u);
    std::vector<std::string> seen;
    for (const auto& m : kept) seen.push_back(m.guid.str() + "#" + std::to_string(kept.number_of(m)));
    EXPECT_EQ(seen, (std::vector<std::string>{"b#1", "d#2", "e#3"}));
    EXPECT_TRUE(kept.views(*loaded));
    EXPECT_EQ(kept.find_number(2), &(*loaded)[3]);
    EXPECT_EQ(kept.find_number(0), nullptr);
    EXPECT_EQ(kept.find_number(4), nullptr);

    // The whole load is numbered as it says.
    const NumberedMessages whole(loaded);
    EXPECT_EQ(whole.number_of(whole[2]), 43u);
    EXPECT_EQ(whole.find_number(43), &(*loaded)[2]);
    EXPECT_EQ(whole.find_number(1), nullptr);

    const NumberedMessages before = kept;
    auto& own = kept.edit();
    EXPECT_FALSE(kept.views(*loaded));
    ASSERT_EQ(own.size(), 3u);
    EXPECT_EQ(own[1].guid.str(), "d");
    EXPECT_EQ(own[1].number, 2u);
    EXPECT_EQ(kept, before);
    EXPECT_EQ((*loaded)[3].number, 44u);
    own[1].text = "changed";
    EXPECT_FALSE(kept == before);
}

}  // namespace
}  // namespace tk_core::exporting
