#pragma once
// Turning text into positioned glyphs for the PDF: a font per grapheme cluster (the style's font, else the
// first fallback that covers the cluster, colour emoji for emoji), shaping of each stretch of one font, and
// greedy word wrapping within a width. Widths are in PDF points. Nothing here fails, whatever the text.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exporting/pdf/fonts.hpp"

namespace tk_core::exporting::pdf {

struct Color {
    float r = 0;
    float g = 0;
    float b = 0;
    friend bool operator==(const Color&, const Color&) = default;
};

struct TextStyle {
    float size = 10;  // points
    Color color;
    FontId font = body_font;
};

// One shaped glyph. Its text lives in its run (`Run::text`): a page holds thousands of glyphs, and a
// string each would be most of the memory of a long export.
struct Glyph {
    float advance = 0;  // the shaper's horizontal advance, font units
    std::uint16_t gid = 0;
    // Bytes of the run's text that are this glyph's: its cluster's text on the cluster's first glyph, 0 on
    // the cluster's other glyphs (and on a cluster longer than 65,535 bytes, which keeps no text).
    std::uint16_t text_size = 0;
};

// Text shaped in one font and style.
struct Run {
    std::vector<Glyph> glyphs;  // in visual order, as the shaper gave them
    std::string text;           // the glyphs' texts one after another, in glyph order
    float size = 10;
    Color color;
    float width = 0;  // points: sum of the advances × size ÷ units per em
    FontId font = body_font;

    // Calls f(glyph, its text) for each glyph in order.
    template <typename F>
    void each_glyph(F&& f) const {
        std::size_t at = 0;
        for (const Glyph& g : glyphs) {
            f(g, std::string_view(text).substr(at, g.text_size));
            at += g.text_size;
        }
    }

    // Adds a glyph with its text at the end (a text too long to keep is left out).
    void push_glyph(float advance, std::uint16_t gid, std::string_view glyph_text);

    // Removes the last glyph with its text; the width is the caller's to adjust.
    void pop_glyph();
};

// Runs [first, first + count) of a line that text extraction reads as `text` (their stored text without
// direction controls): runs that a direction override drew against their characters' own direction.
// Readers turn right-to-left letters drawn from the right back into stored order themselves, but
// cannot tell that an override turned letters that are not right-to-left.
struct ReadAs {
    std::size_t first = 0;
    std::size_t count = 0;
    std::string text;
    friend bool operator==(const ReadAs&, const ReadAs&) = default;
};

// Runs drawn one after the other from a start x.
struct Line : std::vector<Run> {
    Line() = default;
    Line(std::vector<Run> runs) : std::vector<Run>(std::move(runs)) {}  // NOLINT: a line is its runs
    Line(std::initializer_list<Run> runs) : std::vector<Run>(runs) {}

    std::vector<ReadAs> read_as;  // in run order
};

// The text split by font, one run for each stretch of clusters in one font, in text order; no runs for
// an empty text.
std::vector<Run> shape(const FontList& fonts, std::string_view text, const TextStyle& style);

// The whole text shaped in the font of `id` (the body font when that slot is empty).
Run shape_run(const FontList& fonts, std::string_view text, FontId id, const TextStyle& style);

// The text broken into lines no wider than max_width: at line feeds, and greedily between words (at
// spaces). A word wider than a line starts a fresh line and is broken between grapheme clusters.
// An empty text gives one empty line; a trailing line feed gives a final empty line. Each paragraph is
// ordered as its own isolate by the Unicode bidirectional algorithm (its direction from its first strong
// character, explicit embeddings, overrides and isolates obeyed, as a message stands on the page): each
// line's runs are in that visual order, each shaped in its own direction, with the stored text of
// runs an override turned (`Line::read_as`). Neighbouring runs in one font are joined into one run.
std::vector<Line> wrap(const FontList& fonts, std::string_view text, const TextStyle& style, float max_width);

// The sum of the runs' widths.
float width_of(const std::vector<Run>& runs);

}  // namespace tk_core::exporting::pdf
