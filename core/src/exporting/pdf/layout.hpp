#pragma once
// The pages of a PDF being laid out: each page a list of drawing operations, filled top-down by the
// primitives below (paragraphs, label/value rows, rules, lines) with a cursor `y` that only moves down and
// starts a new page when the bottom margin is reached. Measured in PDF points, origin at the page's
// lower-left corner, y growing upwards. `render` (render.hpp) turns the finished layout into a PDF file.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "exporting/pdf/fonts.hpp"
#include "exporting/pdf/shaping.hpp"

namespace tk_core::exporting::pdf {

class PictureQueue;

// The drawing operations of a page (outside Op so that they are complete, and default-constructible,
// where the variant needs them).

// A run with its pen starting at x on baseline y.
struct TextOp {
    Run run;
    float x = 0;
    float y = 0;
};
// A picture of `images` under its attachment path; (x, y) the lower-left corner, w × h points.
struct ImageOp {
    std::string path;
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
};
// An emoji's box is this many times the text size wide and high, and starts this many times the text size
// below the baseline.
inline constexpr float emoji_box = 1.05f;
inline constexpr float emoji_drop = 0.18f;

// Glyph gid of the emoji font drawn as a picture in the box. `text` is what the picture stands for (its
// cluster's text; empty on a cluster's later glyphs), so that the page's text can still be searched and copied.
struct EmojiOp {
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
    std::uint16_t gid = 0;
    std::string text;
};
// A filled rectangle.
struct RectOp {
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
    Color color;
};

// What the operations up to the next `ReadEndOp` read as in text extraction, in place of their glyphs
// (a line's `ReadAs`).
struct ReadAsOp {
    std::string text;
};
struct ReadEndOp {};

// One drawing operation of a page.
struct Op {
    using Text = TextOp;
    using Image = ImageOp;
    using Emoji = EmojiOp;
    using Rect = RectOp;
    using ReadAs = ReadAsOp;
    using ReadEnd = ReadEndOp;
    std::variant<Text, Image, Emoji, Rect, ReadAs, ReadEnd> v;
};

using Page = std::vector<Op>;

// Appends an operation to a page. Built in place: g++ 12 misreads moves of a whole Op as uses of
// uninitialised memory.
template <typename T>
void append(Page& page, T op) {
    page.emplace_back().v.template emplace<T>(std::move(op));
}

// A converted picture: the JPEG file's bytes and its size in pixels.
struct Picture {
    std::string jpeg;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The palette of the export's pages.
inline constexpr Color dark{0.08f, 0.08f, 0.10f};
inline constexpr Color grey{0.42f, 0.42f, 0.46f};
inline constexpr Color light{0.86f, 0.86f, 0.88f};
inline constexpr Color blue{0.10f, 0.42f, 0.85f};

struct Layout {
    Layout(const FontList& fonts, std::filesystem::path tmp, float page_w, float page_h);

    std::vector<Page> pages;
    std::filesystem::path tmp;  // the export's temporary folder, for converted pictures
    const FontList& fonts;
    std::map<std::string, Picture> images;  // attachment path → converted picture
    PictureQueue* pictures = nullptr;       // pictures converted ahead, when set
    float page_w;
    float page_h;
    float left = 54;
    float right = 54;
    float top = 54;
    float bottom = 58;
    float y = 0;  // the top of the space still free on the current page

    float content_width() const { return page_w - left - right; }

    // The primitives below draw onto the last page; the caller starts the first page.

    // Appends an empty page and puts y at its top.
    void new_page();

    // A wrapped paragraph, one line_height per line, starting a new page where a line does not fit.
    void para(std::string_view text, const TextStyle& style, float x, float width, float line_height);

    // A label in a 142 pt column at the left margin and its value from left + 150; the value may run onto
    // a new page, the label does not.
    void kv(std::string_view label, std::string_view value);

    // A thin rule across the content width; gives the new y.
    float rule(Color color);

    // The line's operations on the last page, pen starting at x; emoji runs become pictures; the runs of
    // each `ReadAs` are set apart to read as its text. Gives the pen after the line; y does not move.
    float draw_line(Line line, float x, float baseline);

    // The same on page `page` (0-based, an existing page), for what is added to finished pages.
    float draw_line_on(std::size_t page, Line line, float x, float baseline);
};

}  // namespace tk_core::exporting::pdf
