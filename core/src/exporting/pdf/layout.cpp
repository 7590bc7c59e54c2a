/*
 * Turns text, rows and rules into drawing operations on a growing list of pages. Wrapped lines
 * pass through draw_line to draw_line_on, which splits their runs into text and emoji operations;
 * the callers lower the shared cursor `y` first and hand over the baseline. As `y` starts at 0,
 * below the bottom margin, a first para, kv or rule opens a page itself, while draw_line needs one
 * to exist.
 */
#include "exporting/pdf/layout.hpp"

#include <algorithm>
#include <utility>

namespace tk_core::exporting::pdf {

namespace {

constexpr float kv_row = 13;
constexpr float kv_label_width = 142;
constexpr float kv_value_offset = 150;

}  // namespace

Layout::Layout(const FontList& font_list, std::filesystem::path tmp_dir, float width, float height)
    : tmp(std::move(tmp_dir)), fonts(font_list), page_w(width), page_h(height) {}

void Layout::new_page() {
    // Room for as many operations as the page before held: growing a page copies all it holds.
    std::size_t room = pages.empty() ? 256 : std::max<std::size_t>(256, pages.back().size() + pages.back().size() / 4);
    pages.emplace_back().reserve(room);
    y = page_h - top;
}

void Layout::para(std::string_view text, const TextStyle& style, float x, float width, float line_height) {
    for (Line& line : wrap(fonts, text, style, width)) {
        if (y - line_height < bottom) new_page();
        y -= line_height;
        draw_line(std::move(line), x, y + 0.25f * line_height);
    }
}

void Layout::kv(std::string_view label, std::string_view value) {
    const TextStyle value_style{9.5f, dark, body_font};
    const TextStyle label_style{9.5f, grey, strong_font};
    std::vector<Line> values = wrap(fonts, value, value_style, content_width() - kv_value_offset);
    std::vector<Line> labels = wrap(fonts, label, label_style, kv_label_width);
    // A row stays on one page when a page can hold it: a value's last words alone on the next
    // page read as a row of their own.
    const float height = kv_row * static_cast<float>(std::max(values.size(), labels.size()));
    // False for a row taller than an empty page; such a row starts where y stands and breaks
    // between value lines. With y at 90, bottom at 58 and three lines (39 points), one line would
    // fit but not three, so the whole row moves to a new page.
    const bool fits_a_page = page_h - top - height >= bottom;
    if (y - kv_row < bottom || (y - height < bottom && fits_a_page)) new_page();
    float label_y = y;
    for (Line& line : labels) {
        label_y -= kv_row;
        draw_line(std::move(line), left, label_y + 3);
    }
    // Taken after the row's own page break, so a later difference means the value ran on.
    const std::size_t label_page = pages.size();
    for (Line& line : values) {
        if (y - kv_row < bottom) new_page();
        y -= kv_row;
        draw_line(std::move(line), left + kv_value_offset, y + 3);
    }
    // The label's depth counts only on its own page.
    y = (pages.size() == label_page ? std::min(y, label_y) : y) - 3;
}

float Layout::rule(Color color) {
    if (y - 6 < bottom) new_page();
    y -= 4;
    append(pages.back(), Op::Rect{left, y, content_width(), 0.6f, color});
    y -= 4;
    return y;
}

float Layout::draw_line(Line line, float x, float baseline) {
    return draw_line_on(pages.size() - 1, std::move(line), x, baseline);
}

float Layout::draw_line_on(std::size_t page_index, Line line, float x, float baseline) {
    Page& page = pages.at(page_index);
    float pen = x;
    auto span = line.read_as.begin();
    for (std::size_t i = 0; i < line.size(); ++i) {
        Run& run = line[i];
        if (span != line.read_as.end() && span->first == i) append(page, Op::ReadAs{std::move(span->text)});
        // Read before the run is moved into its operation.
        float width = run.width;
        if (run.font == emoji_font) {
            float u = font_or_body(fonts, emoji_font).units_per_em();
            float m = emoji_box * run.size;
            float glyph_pen = pen;
            run.each_glyph([&](const Glyph& g, std::string_view text) {
                // Font units to points. At size 10 the box is 10.5 wide, so an advance of 12.5
                // shifts the picture right by 1 to centre it; an advance narrower than the box
                // shifts nothing.
                float a = g.advance * run.size / u;
                append(page, Op::Emoji{glyph_pen + std::max(a - m, 0.0f) * 0.5f, baseline - emoji_drop * run.size, m, m,
                                       g.gid, std::string(text)});
                glyph_pen += a;
            });
        } else if (!run.glyphs.empty()) {
            append(page, Op::Text{std::move(run), pen, baseline});
        }
        pen += width;
        // With first 2 and count 3 the span closes after run 4. This single forward pass needs
        // read_as sorted by first and without overlaps.
        if (span != line.read_as.end() && span->first + span->count == i + 1) {
            append(page, Op::ReadEnd{});
            ++span;
        }
    }
    return pen;
}

}  // namespace tk_core::exporting::pdf
