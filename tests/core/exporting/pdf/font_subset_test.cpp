/*
 * Checks that a font cut down to a few glyphs still draws them as the full font does. Each test
 * loads a Font, finds glyph ids by character and passes them to subset_font(), which returns a
 * font program and the new ids in the order of those asked for. The program is then opened with
 * HarfBuzz and measured against the original.
 */
#include "exporting/pdf/font_subset.hpp"

#include <gtest/gtest.h>

#include <hb-ot.h>
#include <hb.h>

#include <memory>

namespace {

using namespace tk_core::exporting::pdf;

struct FaceFree {
    void operator()(hb_face_t* f) const { hb_face_destroy(f); }
};
struct FontFree {
    void operator()(hb_font_t* f) const { hb_font_destroy(f); }
};

struct Parsed {
    std::unique_ptr<hb_face_t, FaceFree> face;
    std::unique_ptr<hb_font_t, FontFree> font;
};

// The blob refers to the program's bytes without copying them, so the string has to outlive the
// Parsed value.
Parsed parse(const std::string& program) {
    hb_blob_t* blob = hb_blob_create(program.data(), static_cast<unsigned>(program.size()), HB_MEMORY_MODE_READONLY,
                                     nullptr, nullptr);
    Parsed p;
    p.face.reset(hb_face_create(blob, 0));
    // Gives up only this function's reference; the face holds its own and keeps the blob alive.
    hb_blob_destroy(blob);
    p.font.reset(hb_font_create(p.face.get()));
    return p;
}

// Gives 0, the glyph for characters a font lacks, when the character is not found.
std::uint16_t glyph_of(const Font& font, char32_t c) {
    hb_codepoint_t g = 0;
    hb_font_get_nominal_glyph(font.hb_font(), c, &g);
    return static_cast<std::uint16_t>(g);
}

// The subset's glyph under each new id must be the glyph asked for: same advance, same outline box.
TEST(PdfFontSubset, NewIdsNameTheSameGlyphsAtTheWeight) {
    for (FontId id : {body_font, strong_font, fallback_font}) {
        SCOPED_TRACE(int(id));
        auto font = Font::load(id);
        ASSERT_TRUE(font);
        // Composite glyphs (é, ñ) pull in their parts, which take ids among the ones asked for.
        std::vector<std::uint16_t> glyphs;
        for (char32_t c : {U'A', U'\u00E9', U'\u00F1', U'z', U'\u00C5'}) glyphs.push_back(glyph_of(*font, c));
        std::sort(glyphs.begin(), glyphs.end());
        auto subset = subset_font(*font, glyphs);
        ASSERT_TRUE(subset) << subset.error().message();
        ASSERT_EQ(subset->new_ids.size(), glyphs.size());
        Parsed p = parse(subset->program);
        // No axes left means the weight is fixed in the outlines and a viewer need not choose one.
        EXPECT_EQ(hb_ot_var_get_axis_count(p.face.get()), 0u);
        // The 1 stands for glyph 0. Anything beyond that is a part of an accented letter, kept
        // though nobody asked for it.
        EXPECT_GT(hb_face_get_glyph_count(p.face.get()), glyphs.size() + 1) << "no composite parts kept";
        for (std::size_t i = 0; i < glyphs.size(); ++i) {
            SCOPED_TRACE(glyphs[i]);
            hb_codepoint_t n = subset->new_ids[i];
            EXPECT_EQ(static_cast<float>(hb_font_get_glyph_h_advance(p.font.get(), n)), font->advance(glyphs[i]));
            hb_glyph_extents_t want{}, got{};
            hb_font_get_glyph_extents(font->hb_font(), glyphs[i], &want);
            hb_font_get_glyph_extents(p.font.get(), n, &got);
            EXPECT_EQ(got.width, want.width);
            EXPECT_EQ(got.height, want.height);
            EXPECT_EQ(got.x_bearing, want.x_bearing);
        }
    }
}

TEST(PdfFontSubset, GlyphZeroKeepsItsId) {
    auto font = Font::load(body_font);
    std::vector<std::uint16_t> glyphs{0, glyph_of(*font, U'x')};
    auto subset = subset_font(*font, glyphs);
    ASSERT_TRUE(subset);
    // Glyph 0 stays 0 and x, the only other glyph, takes the next free id, 1.
    EXPECT_EQ(subset->new_ids[0], 0);
    EXPECT_EQ(subset->new_ids[1], 1);
}

}  // namespace
