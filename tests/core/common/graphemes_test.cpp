/*
 * Checks that text is cut into the characters a reader perceives, even where one consists of
 * several code points, and that count agrees with the cutting. One test compares the pieces with
 * expected lists; the other checks that they are views that cover the input in order.
 */
#include "common/graphemes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tk_core::graphemes::clusters;
using tk_core::graphemes::count;

struct ClusterCase {
    const char* name;
    std::string text;
    std::vector<std::string> want;
};

TEST(Graphemes, SplitsIntoUserPerceivedCharacters) {
    // Order and pairing count: "\r\n" is one cluster but "\n\r" is two, and four regional
    // indicators pair up from the left into two flags. Ill-formed bytes are kept as they are and
    // not replaced.
    const ClusterCase cases[] = {
        {"empty", "", {}},
        {"ascii", "ab c", {"a", "b", " ", "c"}},
        {"CR LF is one", "a\r\nb\n\r", {"a", "\r\n", "b", "\n", "\r"}},
        {"combining accent stays with its letter", "e\u0301x", {"e\u0301", "x"}},
        {"two flags", "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", {"\U0001F1E9\U0001F1EA", "\U0001F1EB\U0001F1F7"}},
        {"family emoji with joiners",
         "\U0001F468\u200D\U0001F469\u200D\U0001F467!",
         {"\U0001F468\u200D\U0001F469\u200D\U0001F467", "!"}},
        {"keycap", "1\uFE0F\u20E3 2", {"1\uFE0F\u20E3", " ", "2"}},
        {"skin tone", "\U0001F44D\U0001F3FD.", {"\U0001F44D\U0001F3FD", "."}},
        {"hangul jamo", "\u1100\u1161\u11A8a", {"\u1100\u1161\u11A8", "a"}},
        {"devanagari conjunct is one", "\u0915\u094D\u0937\u093E", {"\u0915\u094D\u0937\u093E"}},
        {"ill-formed byte is a cluster of its own", std::string("a\xFF" "b", 3), {"a", "\xFF", "b"}},
        {"cut sequence at the end", std::string("a\xE2\x82", 3), {"a", "\xE2\x82"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        for (auto v : clusters(c.text)) got.emplace_back(v);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(count(c.text), c.want.size());
    }
}

TEST(Graphemes, ClustersCoverTheTextWithoutGaps) {
    std::string text = "Grüße 👋🏽 from 日本, عربي and e\u0301\u0302!";
    std::string joined;
    // The clusters point into text itself, so text must outlive them unchanged. Comparing
    // addresses catches a gap, an overlap or a copied piece at the place where it occurs.
    const char* expected_next = text.data();
    for (auto c : clusters(text)) {
        EXPECT_EQ(c.data(), expected_next);
        expected_next = c.data() + c.size();
        joined += c;
    }
    EXPECT_EQ(joined, text);
}

}  // namespace
