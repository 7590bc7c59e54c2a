#pragma once
// The fonts of the PDF export. The program carries its own body font (IBM Plex Sans, variable), used at
// two weights; the system gives fallback fonts for other scripts and a colour-emoji font
// (platform/fonts.hpp). One table for the whole process names them by FontId:
//
//   0 body text (wght 400)   1 strong text (wght 620)   2 first fallback   3 colour emoji
//   4, 5 ... the further fallbacks, in the order the platform lists them
//
// The table is read once per process; the faces are parsed once per export (`load_fonts`).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct hb_face_t;
struct hb_font_t;

namespace tk_core::exporting::pdf {

using FontId = std::uint8_t;

inline constexpr FontId body_font = 0;
inline constexpr FontId strong_font = 1;
inline constexpr FontId fallback_font = 2;
inline constexpr FontId emoji_font = 3;

// One entry of the process-wide font table.
struct FontFile {
    enum class Kind { variable, fixed, missing };
    Kind kind = Kind::missing;
    float weight = 0;       // the wght axis value of a variable entry
    std::string_view data;  // the whole font file; lives until the process ends
    unsigned face_index = 0;
    std::string name;       // PostScript name of the font as embedded, e.g. "IBMPlexSans-SemiBold"
};

// The table, indexed by FontId; filled on first use (once, also when several threads ask at once) and
// never changed afterwards. A system font that cannot be read is a Missing entry; nothing is reported.
const std::vector<FontFile>& font_files();

// The FontIds of the fallback fonts in the order they are tried: 2, then 4, 5 ...
const std::vector<FontId>& fallback_ids();

// Vertical metrics of a face, in font units.
struct FontMetrics {
    std::array<float, 4> bbox{};  // xMin, yMin, xMax, yMax
    float ascender = 0;
    float descender = 0;
    std::optional<float> cap_height;
};

// One parsed face of a table entry, with the weight of a variable entry applied. Owned by one export.
class Font {
public:
    // The face of the entry, or nothing when the entry is Missing or does not parse. An id beyond the
    // table is a programming error (std::out_of_range).
    static std::optional<Font> load(FontId id);

    FontId id() const { return id_; }
    // Different for every face ever loaded in this process, so that results computed with one face are
    // never taken for another's.
    std::uint64_t serial() const { return serial_; }
    const FontFile& file() const;
    float units_per_em() const { return units_per_em_; }

    // Whether the font's Unicode character map maps the code point to a glyph.
    bool has(char32_t code_point) const;

    // The font's own horizontal advance of the glyph in font units; 0 for a glyph the font lacks.
    float advance(std::uint16_t gid) const;

    FontMetrics metrics() const;

    // The glyph's colour bitmap (PNG data) from the strike that suits the requested pixels per em,
    // or nothing when the font holds no bitmap for it.
    std::optional<std::string> color_bitmap(std::uint16_t gid, unsigned pixels_per_em) const;

    // The HarfBuzz objects, for shaping and subsetting.
    hb_font_t* hb_font() const { return font_.get(); }
    hb_face_t* hb_face() const { return face_.get(); }

private:
    struct FaceFree {
        void operator()(hb_face_t* f) const;
    };
    struct FontFree {
        void operator()(hb_font_t* f) const;
    };
    Font() = default;

    FontId id_ = 0;
    std::uint64_t serial_ = 0;
    std::unique_ptr<hb_face_t, FaceFree> face_;
    std::unique_ptr<hb_font_t, FontFree> font_;
    float units_per_em_ = 1000;
    unsigned glyph_count_ = 0;
    std::array<std::uint64_t, 2> ascii_{};  // which code points below 128 the font maps
};

// The fonts of one export: `Font::load` of every FontId in order; a slot is empty when its font is missing.
using FontList = std::vector<std::optional<Font>>;
FontList load_fonts();

// The font of the slot, or the body font (slot 0) when the slot is empty or beyond the list.
const Font& font_or_body(const FontList& fonts, FontId id);

}  // namespace tk_core::exporting::pdf
