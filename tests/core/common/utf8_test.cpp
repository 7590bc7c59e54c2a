/*
 * Checks strict UTF-8 handling over whole strings, at single positions and for single code points.
 * Bytes are written as escapes so that ill-formed input can be spelled out.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tk_core::utf8 {
namespace {

using namespace std::string_literals;

TEST(Utf8, WellFormedTextIsValid) {
    // The s suffix keeps the full length, so "a\0b" is tested as three bytes instead of ending at
    // the NUL.
    for (std::string s : {""s, "plain"s, "caf\xC3\xA9"s, "\xE2\x82\xAC"s, "\xF0\x9F\x98\x80"s, "\xF4\x8F\xBF\xBF"s,
                          "\xEF\xBF\xBC"s, "\xEF\xBF\xBD"s, "a\0b"s}) {
        EXPECT_TRUE(is_valid(s)) << s;
    }
}

TEST(Utf8, IllFormedSequencesAreRefused) {
    for (std::string s : {
             "\x80"s,              // lone continuation
             "\xC3"s,              // cut at the end
             "\xC0\x80"s,          // overlong NUL
             "\xC1\xBF"s,          // overlong
             "\xE0\x9F\xBF"s,      // overlong three-byte
             "\xE0\x80\x80"s,      // overlong three-byte NUL
             "\xED\xA0\x80"s,      // surrogate
             "\xF0\x8F\xBF\xBF"s,  // overlong four-byte
             "\xF4\x90\x80\x80"s,  // above U+10FFFF
             "\xF5\x80\x80\x80"s,  // no such lead byte
             "\xE2\x82"s,          // cut three-byte
             "\xE2\x28\xA1"s,      // bad continuation
             "ok\xFF"s,
         }) {
        // PrintToString escapes the bytes, which keeps a failure message readable although the
        // input is not valid text.
        EXPECT_FALSE(is_valid(s)) << testing::PrintToString(s);
    }
}

TEST(Utf8, CharLengthLooksOnlyAtOnePosition) {
    const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80";
    EXPECT_EQ(char_length(s, 0), 1u);
    EXPECT_EQ(char_length(s, 1), 2u);
    EXPECT_EQ(char_length(s, 2), 0u);  // a continuation byte starts nothing
    EXPECT_EQ(char_length(s, 3), 4u);
    EXPECT_EQ(char_length(s, s.size()), 0u);
    // substr(0, 5) leaves two of the emoji's four bytes, so the length must be checked against
    // what remains.
    EXPECT_EQ(char_length(s.substr(0, 5), 3), 0u);  // the emoji cut short
}

TEST(Utf8, CodePointsDecodeAndEncode) {
    struct Case {
        char32_t cp;
        std::string bytes;
    };
    // Covers both sides of the steps in length: 0x7F takes one byte and 0x80 two, 0x7FF two and
    // 0x800 three, 0x10000 four.
    for (const Case& c : {Case{U'A', "A"}, Case{0x7F, "\x7F"}, Case{0x80, "\xC2\x80"}, Case{0xE9, "\xC3\xA9"},
                          Case{0x7FF, "\xDF\xBF"}, Case{0x800, "\xE0\xA0\x80"}, Case{0x20AC, "\xE2\x82\xAC"},
                          Case{0xFFFD, "\xEF\xBF\xBD"}, Case{0x10000, "\xF0\x90\x80\x80"},
                          Case{0x1F600, "\xF0\x9F\x98\x80"}, Case{0x10FFFF, "\xF4\x8F\xBF\xBF"}}) {
        SCOPED_TRACE(static_cast<unsigned>(c.cp));
        std::size_t pos = 0;
        EXPECT_EQ(next(c.bytes, pos), c.cp);
        EXPECT_EQ(pos, c.bytes.size());
        std::string out;
        append(out, c.cp);
        EXPECT_EQ(out, c.bytes);
    }
}

TEST(Utf8, NextStopsAtAnIllFormedCharacter) {
    const std::string s = "a\xC3\xA9\xED\xA0\x80";
    std::size_t pos = 0;
    EXPECT_EQ(next(s, pos), U'a');
    EXPECT_EQ(next(s, pos), char32_t{0xE9});
    EXPECT_EQ(next(s, pos), std::nullopt);  // a surrogate
    // The position stays at the start of the bad sequence, 1 + 2 = 3, so a caller can tell where
    // decoding stopped.
    EXPECT_EQ(pos, 3u);
}

}  // namespace
}  // namespace tk_core::utf8
