/*
 * Checks the font table and the loaded fonts against real font data: names, weights, metrics,
 * character coverage and colour bitmaps. A font id is an index into both the file table and the
 * loaded list, so the order of the table is part of the contract. Some tests load one font by id;
 * others load the whole list and look characters up or empty a slot.
 */
#include "exporting/pdf/fonts.hpp"

#include <gtest/gtest.h>

#include <hb.h>

namespace {

using namespace tk_core::exporting::pdf;

TEST(PdfFonts, TableHoldsOwnFontTwiceThenSystemFonts) {
    const auto& files = font_files();
    ASSERT_EQ(files.size(), 5u);
    EXPECT_EQ(files[body_font].kind, FontFile::Kind::variable);
    EXPECT_EQ(files[body_font].weight, 400.0f);
    EXPECT_EQ(files[strong_font].weight, 620.0f);
    // Equal pointers show that the two weights share one block of bytes; the weight number alone,
    // 400 against 620, tells them apart.
    EXPECT_EQ(files[body_font].data.data(), files[strong_font].data.data());
    EXPECT_EQ(files[body_font].name, "IBMPlexSans");
    EXPECT_EQ(files[strong_font].name, "IBMPlexSans-SemiBold");
    EXPECT_EQ(files[fallback_font].name, "DejaVuSans");
    EXPECT_EQ(files[emoji_font].name, "NotoColorEmoji");
    EXPECT_EQ(files[4].name, "DroidSansFallback");
    for (const auto& f : files) EXPECT_NE(f.kind, FontFile::Kind::missing) << f.name;
    EXPECT_EQ(fallback_ids(), (std::vector<FontId>{2, 4}));
    // The id one past the end must throw instead of giving an empty result.
    EXPECT_THROW(Font::load(static_cast<FontId>(files.size())), std::out_of_range);
}

TEST(PdfFonts, WeightChangesMetricsOfTheSameData) {
    auto regular = Font::load(body_font);
    auto strong = Font::load(strong_font);
    ASSERT_TRUE(regular && strong);
    EXPECT_EQ(regular->units_per_em(), 1000.0f);
    hb_codepoint_t a = 0;
    ASSERT_TRUE(hb_font_get_nominal_glyph(regular->hb_font(), 'A', &a));
    // Both weights come from the same data, so the glyph id found in the regular font is valid in
    // the strong one too.
    EXPECT_GT(strong->advance(static_cast<std::uint16_t>(a)), regular->advance(static_cast<std::uint16_t>(a)));
    // A font holds at most 65535 glyphs, so 0xFFFF can't be a real id; its width is 0.
    EXPECT_EQ(regular->advance(0xFFFF), 0.0f);
    auto m = regular->metrics();
    EXPECT_GT(m.ascender, 0.0f);
    EXPECT_LT(m.descender, 0.0f);
    EXPECT_LT(m.bbox[0], m.bbox[2]);
    ASSERT_TRUE(m.cap_height.has_value());
    EXPECT_GT(*m.cap_height, 600.0f);
}

TEST(PdfFonts, CoverageComesFromTheCharacterMap) {
    FontList fonts = load_fonts();
    ASSERT_EQ(fonts.size(), 5u);
    struct Case {
        FontId font;
        char32_t c;
        bool has;
    };
    const Case cases[] = {
        {body_font, U'A', true},       {body_font, U'\u00E9', true},   {body_font, U'\u0416', true},
        {body_font, U'\u03A9', true},  {body_font, U'\u65E5', false},  {body_font, U'\u0645', false},
        {fallback_font, U'\u0645', true}, {fallback_font, U'\u65E5', false}, {4, U'\u65E5', true},
        {emoji_font, U'\U0001F600', true}, {emoji_font, U'A', false},  {emoji_font, U'1', true},
        {body_font, U'\u0001', false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.font) << " U+" << std::hex << unsigned(c.c));
        EXPECT_EQ(fonts[c.font]->has(c.c), c.has);
    }
}

TEST(PdfFonts, EmojiGlyphsHaveColourBitmaps) {
    auto emoji = Font::load(emoji_font);
    ASSERT_TRUE(emoji);
    hb_codepoint_t g = 0;
    ASSERT_TRUE(hb_font_get_nominal_glyph(emoji->hb_font(), 0x1F600, &g));
    auto png = emoji->color_bitmap(static_cast<std::uint16_t>(g), 96);
    ASSERT_TRUE(png);
    // A PNG file starts with a non-ASCII byte, so the letters are compared from index 1.
    EXPECT_EQ(png->substr(1, 3), "PNG");
    EXPECT_FALSE(emoji->color_bitmap(0, 96).has_value());
}

TEST(PdfFonts, EmptySlotFallsBackToTheBodyFont) {
    FontList fonts = load_fonts();
    fonts[fallback_font].reset();
    EXPECT_EQ(font_or_body(fonts, fallback_font).id(), body_font);
    // Id 200 lies far past the five slots, yet here it gives the body font, whereas Font::load
    // throws.
    EXPECT_EQ(font_or_body(fonts, 200).id(), body_font);
    EXPECT_EQ(font_or_body(fonts, strong_font).id(), strong_font);
}

}  // namespace
