#include "common/text.hpp"

#include <gtest/gtest.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <memory>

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

// ICU's own root-locale full lower-casing, the reference for the texts lowered without it.
std::string icu_lower(std::string_view s) {
    UErrorCode err = U_ZERO_ERROR;
    const std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &err),
                                                                   &ucasemap_close);
    std::string out(s.size() * 3 + 16, '\0');
    const auto n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<std::int32_t>(out.size()), s.data(),
                                        static_cast<std::int32_t>(s.size()), &err);
    EXPECT_TRUE(U_SUCCESS(err));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string utf8(char32_t c) {
    char buf[4];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    return std::string(buf, static_cast<std::size_t>(n));
}

TEST(Text, LowerCasesAsTheCaseMapDoes) {
    // Every character that is lowered without the case map, alone and between letters.
    std::vector<char32_t> simple;
    for (char32_t c = 0; c <= 0xFF; ++c) simple.push_back(c);
    for (char32_t c = 0x1F000; c <= 0x1FFFF; ++c) simple.push_back(c);
    for (const char32_t c : {0x200D, 0xFE0E, 0xFE0F}) simple.push_back(c);
    for (const char32_t c : simple) {
        for (const std::string& s : {utf8(c), "A" + utf8(c) + "b", utf8(c) + "\u00C9" + utf8(c)}) {
            ASSERT_EQ(to_lower(s), icu_lower(s)) << "U+" << std::hex << static_cast<std::uint32_t>(c);
        }
    }
    // Every ASCII byte at every place of the eight-byte words ASCII is lowered in, then a text
    // that turns to Latin-1 and to other scripts in mid-word.
    std::string ascii;
    for (int c = 0; c < 128; ++c) ascii += static_cast<char>(c);
    for (std::size_t shift = 0; shift < 8; ++shift) {
        const std::string s = std::string(shift, 'Q') + ascii;
        for (const std::string& t : {s, s + "\u00C9", s + "\u0130" + s}) {
            ASSERT_EQ(to_lower(t), icu_lower(t)) << "shifted by " << shift;
        }
    }
    // Texts that need the case map: context, growth, other scripts, ill-formed bytes.
    const char* mixed[] = {
        "\u00C0\u03A3 \u00C0\u03A3\u00C0",  // final sigma after a Latin-1 letter
        "\u0130stanbul \u00C9T\u00C9",       // U+0130 grows
        "\U0001F468\u200D\U0001F469 \u2764\uFE0F \u00D7\u00DF\u00DE",
        "\u212A\u212B \u0410\u0411",        // Kelvin and Angstrom signs lower to Latin letters
        "\U00010400\U0001E900",               // cased letters outside the emoji plane
        "\xC3", "\xC3(", "a\xF0\x9F\x98", "\xE2\x80 \xEF\xB8", "\xC0\xAF", "\xFF\u00C9",
    };
    for (const std::string s : mixed) {
        SCOPED_TRACE(s);
        EXPECT_EQ(to_lower(s), icu_lower(s));
        std::string into = "left over";
        to_lower_into(s, into);
        EXPECT_EQ(into, icu_lower(s));
    }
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

TEST(Text, LowerCasesAFirstWordThatIsOnlyCapitalised) {
    struct Case {
        std::string_view in, out;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"Copied from the iPhone \u201CRuvik\u2019s iPhone\u201D", "copied from the iPhone \u201CRuvik\u2019s iPhone\u201D"},
             {"Whose device", "whose device"},
             {"\u00C4rztin Box", "\u00E4rztin Box"},
             {"iOS version", "iOS version"},
             {"WhatsApp backup", "WhatsApp backup"},
             {"SMS", "SMS"},
             {"A", "a"},
             {"", ""},
             {"\xFF" "Abc", "\xFF" "Abc"},
         }) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(lower_first_word(c.in), c.out);
    }
}

}  // namespace
}  // namespace tk_core::text
