/*
 * Checks a text type the size of a pointer whose copies share one counted block. It has to behave
 * like std::string in comparisons, keep the block alive until the last copy is gone, and stay
 * correct when threads copy it at once. The optional form adds a "none" state in the same space,
 * and the pool hands out the same block for equal texts.
 */
#include "foundation/shared_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tk_core::model {
namespace {

TEST(SharedText, ReadsComparesAndOrdersAsItsText) {
    const std::vector<std::string> texts = {"", "SMS", "iMessage", "someone.with.a.long.address@example.com"};
    for (const auto& a : texts) {
        const SharedText x(a);
        // Binding to a std::string reference checks the implicit conversion that lets the type
        // stand in for a string.
        const std::string& as_string = x;
        EXPECT_EQ(as_string, a);
        EXPECT_EQ(std::string_view(x), a);
        EXPECT_EQ(x.empty(), a.empty());
        for (const auto& b : texts) {
            const SharedText y(b);
            EXPECT_EQ(x == y, a == b);
            EXPECT_EQ(x < y, a < b);
            EXPECT_EQ(x == b, a == b);
            // Here the plain C string is on the left, so the comparison must work in both
            // directions.
            EXPECT_EQ(b.c_str() == x, a == b);
        }
    }
    // The empty text is the same whether made or defaulted.
    EXPECT_EQ(SharedText(""), SharedText());
}

TEST(SharedText, CopiesShareOneTextThatOutlivesTheOriginal) {
    SharedText copy;
    {
        const SharedText original(std::string(40, 'x'));
        copy = original;
        EXPECT_EQ(copy.data(), original.data());
    }
    // The original has left its scope, so the copy alone now keeps the block alive.
    EXPECT_EQ(copy, std::string(40, 'x'));
    SharedText moved = std::move(copy);
    EXPECT_EQ(moved.size(), 40u);
}

// Messages are made and dropped on several threads: the count must stay exact (the sanitizers
// see a block freed twice or never).
TEST(SharedText, CopiedAndDroppedOnSeveralThreads) {
    const SharedText shared("Someone Long Enough To Need A Block");
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            std::vector<SharedText> copies;
            // Four threads make 10,000 copies each and drop them again, so the count goes up and
            // down 40,000 times while the first reference stays held.
            for (int i = 0; i < 10'000; ++i) copies.push_back(shared);
            for (auto& c : copies) c = SharedText();
        });
    }
    // Destroying a jthread joins it, so all copies are dropped before the text is read again.
    threads.clear();
    EXPECT_EQ(shared, "Someone Long Enough To Need A Block");
}

TEST(OptionalSharedText, EmptyValueIsNotNone) {
    OptionalSharedText none;
    OptionalSharedText empty = "";
    // An empty shared text turns into a present, empty value. Since both states fit in one
    // pointer, this is the easiest pair to confuse.
    OptionalSharedText from_empty_shared = SharedText();
    OptionalSharedText handle = SharedText("+15550100");
    EXPECT_FALSE(none);
    EXPECT_EQ(none, std::nullopt);
    EXPECT_TRUE(empty);
    EXPECT_EQ(empty, "");
    EXPECT_NE(none, empty);
    EXPECT_EQ(from_empty_shared, empty);
    EXPECT_EQ(handle, "+15550100");
    // None differs even from the empty text, so a missing handle never matches an empty one.
    EXPECT_NE(none, "");
    EXPECT_EQ(none.value_or("?"), "?");
    EXPECT_EQ(empty.value_or("?"), "");
    EXPECT_EQ(handle.as_optional(), std::optional<std::string>("+15550100"));
    EXPECT_EQ(none.as_optional(), std::nullopt);
    EXPECT_EQ(OptionalSharedText(std::optional<std::string>("")), empty);
    EXPECT_EQ(OptionalSharedText(std::optional<std::string>()), none);
    EXPECT_THROW(none.value(), std::bad_optional_access);
    handle.reset();
    EXPECT_EQ(handle, none);
}

TEST(TextPool, GivesOneTextPerValue) {
    TextPool pool;
    const auto a = pool.get("iMessage");
    const auto b = pool.get("SMS");
    const auto c = pool.get("iMessage");
    EXPECT_EQ(a, "iMessage");
    EXPECT_EQ(b, "SMS");
    // Equal addresses prove sharing; comparing the texts alone would also pass with separate
    // blocks.
    EXPECT_EQ(a.data(), c.data());
    EXPECT_NE(a.data(), b.data());
    EXPECT_EQ(pool.get(""), "");
    EXPECT_EQ(pool.get("SMS").data(), b.data());
}

TEST(SharedText, SizesOfAPointer) {
    // Model objects hold many of these, so a second word of state would add up quickly.
    static_assert(sizeof(SharedText) == sizeof(void*));
    static_assert(sizeof(OptionalSharedText) == sizeof(void*));
}

}  // namespace
}  // namespace tk_core::model
