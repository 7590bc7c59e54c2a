#include "common/text.hpp"

#include <gtest/gtest.h>

namespace tk_core::text {
namespace {

TEST(Text, TrimsWhiteSpaceOnly) {
    EXPECT_EQ(trim_white_space("\u00A0\u2003 a b \u3000\u0085"), "a b");
    EXPECT_EQ(trim_white_space("\u200Ba\u200B"), "\u200Ba\u200B");  // not White_Space
    EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");                   // ill-formed byte stops the trim
    EXPECT_EQ(trim_white_space(" \t\n"), "");
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank("\u00A0\u2028"));
    EXPECT_FALSE(is_blank(" x "));
}

TEST(Text, LowerCasesWithFullMapping) {
    EXPECT_EQ(to_lower("ABC \u00C9\u00C6"), "abc \u00E9\u00E6");
    EXPECT_EQ(to_lower("\u0130"), "i\u0307");
    EXPECT_EQ(to_lower("I"), "i");  // root locale, not Turkish
    std::string grows, grown;  // output longer than the input
    for (int i = 0; i < 100; ++i) grows += "\u0130", grown += "i\u0307";
    EXPECT_EQ(to_lower(grows), grown);
    EXPECT_EQ(to_lower(std::string(100, '\xC4') + "\xB0"), std::string(99, '\xC4') + "i\u0307");
}

TEST(Text, UpperCasesTheFirstCharacterOnly) {
    EXPECT_EQ(upper_first("phone call"), "Phone call");
    EXPECT_EQ(upper_first("\u00E4rztin call"), "\u00C4rztin call");
    EXPECT_EQ(upper_first("\u00DFa"), "SSa");  // full mapping
    EXPECT_EQ(upper_first("Already"), "Already");
    EXPECT_EQ(upper_first("1 call"), "1 call");
    EXPECT_EQ(upper_first(""), "");
    EXPECT_EQ(upper_first("\xFF" "abc"), "\xFF" "abc");  // ill-formed start is kept
}

}  // namespace
}  // namespace tk_core::text
