#include "common/echo.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// What a sentence shows of a value it puts back: its start only, and nothing that changes how the
// sentence around it reads.
TEST(Echo, ShowsTheStartOfAValueWithControlsAsEscapes) {
    const std::string forty(40, 'a');
    const struct {
        std::string sent;
        std::string shown;
        std::string quoted;
    } cases[] = {
        {"Europe/Paris", "Europe/Paris", "\"Europe/Paris\""},
        {forty, forty, "\"" + forty + "\""},
        {forty + "b", forty + "\u2026", "\"" + forty + "\u2026\""},
        {std::string(100'000, 'x'), std::string(40, 'x') + "\u2026", "\"" + std::string(40, 'x') + "\u2026\""},
        // Characters, not bytes: 41 two-byte letters lose only the last.
        {[] { std::string s; for (int i = 0; i < 41; ++i) s += "\u00e4"; return s; }(),
         [] { std::string s; for (int i = 0; i < 40; ++i) s += "\u00e4"; return s; }() + "\u2026", ""},
        {"gpj.\u202Eexe", "gpj.\\u{202e}exe", "\"gpj.\\u{202e}exe\""},
        {"\u2066a\u2067b\u2068c\u2069\u200E\u200F\u061C\u202A\u202B\u202C\u202D",
         "\\u{2066}a\\u{2067}b\\u{2068}c\\u{2069}\\u{200e}\\u{200f}\\u{61c}\\u{202a}\\u{202b}\\u{202c}\\u{202d}", ""},
        {"a\nb\tc\rd\x1b" "e\x7f\u0085\u2028", "a\\nb\\tc\\rd\\u{1b}e\\u{7f}\\u{85}\\u{2028}", ""},
        {std::string("a\0b", 3), "a\\u{0}b", ""},
        {"a\xFF" "b", "a\uFFFDb", ""},
        {"say \"hi\" \\ bye", "say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
        // An escape counts as the one character it stands for.
        {std::string(39, 'a') + "\u202E" + "zz", std::string(39, 'a') + "\\u{202e}\u2026", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent.substr(0, 60));
        EXPECT_EQ(tk_core::echo::value(c.sent), c.shown);
        if (!c.quoted.empty()) {
            EXPECT_EQ(tk_core::echo::quoted(c.sent), c.quoted);
        }
    }
    // A path the system can name is the user's own and shown whole; a longer one keeps its two ends.
    EXPECT_EQ(tk_core::echo::path("/tmp/\u202Etxt.exe"), "/tmp/\\u{202e}txt.exe");
    const std::string whole = "/home/ann/Documents/Court 2024/iPhone backup/" + std::string(4096 - 57, 'd') + "/Manifest.db";
    ASSERT_EQ(whole.size(), 4096u);
    EXPECT_EQ(tk_core::echo::path(whole), whole);
    EXPECT_EQ(tk_core::echo::path(whole + "x"), "/home/ann/Documents/\u2026" + std::string(7, 'd') + "/Manifest.dbx");
    EXPECT_EQ(tk_core::echo::path("/tmp/" + std::string(100'000, 'z') + "\u202E/x"),
              "/tmp/" + std::string(15, 'z') + "\u2026" + std::string(17, 'z') + "\\u{202e}/x");
}

}  // namespace
