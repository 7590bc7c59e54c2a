/*
 * Checks that text for display keeps its well-formed UTF-8, zero bytes included, and gets
 * replacement characters for the rest.
 */
#include "common/display.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Display, ReplacesEachIllFormedPart) {
    // U+FFFD, the replacement character, in UTF-8.
    const std::string fffd = "\xEF\xBF\xBD";
    // Literals are split after an escape such as \xFF because a following b would be read as
    // another hex digit.
    const struct {
        std::string bytes;
        std::string shown;
    } cases[] = {
        {"plain/K\xC3\xA4se \xF0\x9F\x98\x80", "plain/K\xC3\xA4se \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + fffd + "b"},
        {"\xE2\x82" "x", fffd + "x"},                  // a truncated sequence is one part
        {"\xC0\xAF", fffd + fffd},                      // overlong form: each byte
        {"\xED\xA0\x80", fffd + fffd + fffd},           // encoded surrogate
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(tk_core::display::lossy_utf8(c.bytes), c.shown);
    EXPECT_EQ(tk_core::display::path("/x/\xFF"), "/x/" + fffd);
}

}  // namespace
