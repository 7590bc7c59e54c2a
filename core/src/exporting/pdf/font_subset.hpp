#pragma once
// Cutting a font down to the glyphs a PDF draws. A variable font is fixed at its weight (its other axes at
// their defaults), so the embedded program is an ordinary static font. Glyph ids change: the subsetter
// numbers the kept glyphs itself, and it keeps the parts that composite glyphs are built from, so only
// the ids it gives are right.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "exporting/pdf/fonts.hpp"

namespace tk_core::exporting::pdf {

struct FontSubset {
    std::string program;                  // the TrueType font program
    std::vector<std::uint16_t> new_ids;  // the new id of each glyph asked for, in the order asked
};

struct SubsetError {
    std::string text;  // what failed, naming the font
    const std::string& message() const { return text; }
};

// The font's glyphs (and glyph 0) as a font program of their own; hinting and layout tables are left out.
[[nodiscard]] std::expected<FontSubset, SubsetError> subset_font(const Font& font,
                                                                 std::span<const std::uint16_t> glyphs);

}  // namespace tk_core::exporting::pdf
