/*
 * Checks a string type that holds short texts in place and longer ones on the heap. The sample
 * texts sit around inline_capacity, and each is copied, moved, assigned and compared, with
 * std::string as the measure of what is right.
 */
#include "foundation/inline_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tk_core::model {
namespace {

// Lengths on both sides of what fits in place, and bytes a C string would cut short.
const std::vector<std::string> texts = {
    "",
    "a",
    "8C2E5A4B-1F3D-4E6A-9B7C-0D1E2F3A4B5C",
    std::string(InlineText::inline_capacity, 'x'),
    std::string(InlineText::inline_capacity + 1, 'y'),
    std::string("nul\0inside", 10),
    std::string(300, 'z') + "end",
};

TEST(InlineText, KeepsEveryLengthWholeThroughCopiesAndMoves) {
    for (const auto& s : texts) {
        SCOPED_TRACE(s.size());
        InlineText t(s);
        EXPECT_EQ(std::string_view(t), s);
        EXPECT_EQ(t.size(), s.size());
        EXPECT_EQ(t.empty(), s.empty());

        InlineText copy = t;
        EXPECT_EQ(copy, t);
        InlineText moved = std::move(copy);
        EXPECT_EQ(moved.str(), s);

        // Assignment over every other length, in place and on the heap, both ways.
        for (const auto& other : texts) {
            // The target starts with another text so that assignment has to replace in-place
            // storage with heap storage and the reverse. It then takes the other text back by
            // move.
            InlineText target(other);
            target = t;
            EXPECT_EQ(target.str(), s);
            InlineText source(other);
            target = std::move(source);
            EXPECT_EQ(target.str(), other);
        }
        // Going through a reference makes this a self-assignment; releasing the old text before
        // copying would lose it.
        auto& alias = t;
        t = alias;
        EXPECT_EQ(t.str(), s);
    }
}

TEST(InlineText, ComparesAndOrdersAsItsText) {
    for (const auto& a : texts) {
        for (const auto& b : texts) {
            const InlineText x(a), y(b);
            EXPECT_EQ(x == y, a == b);
            // Ordering must agree with std::string also for the text with a nul inside, which
            // rules out C string comparison.
            EXPECT_EQ(x < y, a < b);
            EXPECT_EQ(x == b, a == b);
            EXPECT_EQ(b == x, a == b);
            EXPECT_EQ(x < std::string_view(b), a < b);
        }
    }
    EXPECT_EQ(InlineText("abc"), "abc");
    EXPECT_NE(InlineText("abc"), "abcd");
}

TEST(InlineText, TakesNoMoreThanItsInlinePlace) {
    // Only one byte beyond the capacity is left for all bookkeeping, with no padding.
    static_assert(sizeof(InlineText) == InlineText::inline_capacity + 1);
}

}  // namespace
}  // namespace tk_core::model
