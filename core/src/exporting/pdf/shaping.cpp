#include "exporting/pdf/shaping.hpp"

#include <hb.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "common/graphemes.hpp"

namespace tk_core::exporting::pdf {

namespace {

bool in_emoji_set(char32_t c) {
    return (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) || (c >= 0x23E9 && c <= 0x23FA) ||
           c == 0x231A || c == 0x231B || c == 0x20E3 || c == 0x2934 || c == 0x2935 || c == 0x2B50 ||
           c == 0x2B55 || c == 0x3030 || c == 0x303D || c == 0x3297 || c == 0x3299 || c == 0xFE0F;
}

// Controls, variation selectors and the zero-width joiner need no glyph of their own.
bool is_visible(char32_t c) {
    return !(c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xFE0E || c == 0xFE0F || c == 0x200D);
}

// The code points of a cluster; an ill-formed sequence reads as U+FFFD.
std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    auto n = static_cast<int32_t>(std::min<std::size_t>(s.size(), INT32_MAX));
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    for (int32_t i = 0; i < n;) {
        UChar32 c = 0;
        U8_NEXT(p, i, n, c);
        out.push_back(c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c));
    }
    return out;
}

bool covers(const Font& font, const std::vector<char32_t>& cps) {
    return std::all_of(cps.begin(), cps.end(), [&](char32_t c) { return !is_visible(c) || font.has(c); });
}

bool is_emoji(const FontList& fonts, const std::vector<char32_t>& cps) {
    if (cps.empty() || emoji_font >= fonts.size() || !fonts[emoji_font]) return false;
    bool listed = std::any_of(cps.begin(), cps.end(), in_emoji_set);
    bool beyond_ascii = std::any_of(cps.begin(), cps.end(), [](char32_t c) { return c > 0x7F; });
    return listed && beyond_ascii && fonts[emoji_font]->has(cps.front());
}

FontId cluster_font(const FontList& fonts, std::string_view cluster, const TextStyle& style, const Font& primary) {
    std::vector<char32_t> cps = code_points(cluster);
    if (is_emoji(fonts, cps)) return emoji_font;
    if (covers(primary, cps)) return style.font;
    for (FontId id : fallback_ids()) {
        if (id < fonts.size() && fonts[id] && covers(*fonts[id], cps)) return id;
    }
    return style.font;
}

// Printable ASCII that the font covers: every cluster gets the style's font.
bool plain_ascii(const Font& font, std::string_view text) {
    return std::all_of(text.begin(), text.end(), [&](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c < 0x80 && (!is_visible(c) || font.has(c));
    });
}

struct BufferFree {
    void operator()(hb_buffer_t* b) const { hb_buffer_destroy(b); }
};

hb_buffer_t* shaping_buffer() {
    thread_local const std::unique_ptr<hb_buffer_t, BufferFree> buffer(hb_buffer_create());
    hb_buffer_clear_contents(buffer.get());
    return buffer.get();
}

bool on_boundary(std::string_view text, std::size_t at) {
    return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

}  // namespace

float width_of(const std::vector<Run>& runs) {
    float w = 0;
    for (const Run& r : runs) w += r.width;
    return w;
}

Run shape_run(const FontList& fonts, std::string_view text, FontId id, const TextStyle& style) {
    const Font& font = font_or_body(fonts, id);
    Run run{{}, style.size, style.color, 0, id};
    if (text.empty()) return run;
    text = text.substr(0, INT_MAX);
    hb_buffer_t* buf = shaping_buffer();
    auto len = static_cast<int>(text.size());
    hb_buffer_add_utf8(buf, text.data(), len, 0, len);
    hb_buffer_guess_segment_properties(buf);
    hb_shape(font.hb_font(), buf, nullptr, 0);

    unsigned n = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
    // A cluster's text ends where the next larger cluster value starts (the glyphs of right-to-left
    // text come in falling cluster order).
    std::vector<unsigned> starts;
    starts.reserve(n);
    for (unsigned i = 0; i < n; ++i) starts.push_back(info[i].cluster);
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());

    run.glyphs.reserve(n);
    float sum = 0;
    for (unsigned i = 0; i < n; ++i) {
        Glyph g;
        g.gid = static_cast<std::uint16_t>(info[i].codepoint);
        g.advance = static_cast<float>(pos[i].x_advance);
        if (i == 0 || info[i].cluster != info[i - 1].cluster) {
            std::size_t begin = info[i].cluster;
            auto next = std::upper_bound(starts.begin(), starts.end(), info[i].cluster);
            std::size_t end = next == starts.end() ? text.size() : *next;
            if (begin <= end && on_boundary(text, begin) && on_boundary(text, end)) {
                g.text.assign(text.substr(begin, end - begin));
            }
        }
        sum += g.advance;
        run.glyphs.push_back(std::move(g));
    }
    run.width = sum * style.size / font.units_per_em();
    return run;
}

std::vector<Run> shape(const FontList& fonts, std::string_view text, const TextStyle& style) {
    std::vector<Run> runs;
    if (text.empty()) return runs;
    const Font& primary = font_or_body(fonts, style.font);
    if (plain_ascii(primary, text)) {
        runs.push_back(shape_run(fonts, text, style.font, style));
        return runs;
    }
    std::size_t start = 0;
    std::size_t end = 0;
    FontId current = style.font;
    for (std::string_view cluster : graphemes::clusters(text)) {
        FontId id = cluster_font(fonts, cluster, style, primary);
        if (end > start && id != current) {
            runs.push_back(shape_run(fonts, text.substr(start, end - start), current, style));
            start = end;
        }
        current = id;
        end = static_cast<std::size_t>(cluster.data() - text.data()) + cluster.size();
    }
    if (end > start) runs.push_back(shape_run(fonts, text.substr(start, end - start), current, style));
    return runs;
}

namespace {

// The pieces of the text between separators; a separator at the end gives a final empty piece.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = text.find(separator); i != std::string_view::npos; i = text.find(separator, start)) {
        out.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    out.push_back(text.substr(start));
    return out;
}

void append(Line& line, std::vector<Run> runs) {
    for (Run& r : runs) line.push_back(std::move(r));
}

}  // namespace

std::vector<Line> wrap(const FontList& fonts, std::string_view text, const TextStyle& style, float max_width) {
    std::vector<Line> lines;
    const std::vector<Run> space = shape(fonts, " ", style);
    const float space_width = width_of(space);
    for (std::string_view paragraph : split(text, '\n')) {
        Line line;
        float line_width = 0;
        auto close = [&] {
            lines.push_back(std::move(line));
            line = {};
            line_width = 0;
        };
        for (std::string_view word : split(paragraph, ' ')) {
            std::vector<Run> runs = shape(fonts, word, style);
            float ww = width_of(runs);
            float need = line.empty() ? ww : line_width + space_width + ww;
            if (need <= max_width) {
                if (!line.empty()) {
                    append(line, space);
                    line_width += space_width;
                }
                append(line, std::move(runs));
                line_width += ww;
                continue;
            }
            if (!line.empty()) close();
            if (ww <= max_width) {
                append(line, std::move(runs));
                line_width = ww;
                continue;
            }
            for (std::string_view cluster : graphemes::clusters(word)) {
                std::vector<Run> piece = shape(fonts, cluster, style);
                float cw = width_of(piece);
                if (line_width + cw > max_width && !line.empty()) close();
                append(line, std::move(piece));
                line_width += cw;
            }
        }
        close();
    }
    return lines;
}

}  // namespace tk_core::exporting::pdf
