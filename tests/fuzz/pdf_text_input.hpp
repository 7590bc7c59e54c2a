#pragma once
// One fuzz input through the PDF text engine: the first byte picks the size, weight and line width;
// the rest (at most 4 KiB) is message text, shaped, broken into lines, laid out as a paragraph, a
// label row and a message block, and every drawn glyph's text encoded as the file's text map and
// document information write it. For one input in sixteen the text is repeated into a 1 KiB word
// (some twenty lines at the largest size) that is only shaped, broken and laid out as a paragraph; a
// longer one made that case most of the fuzzer's time. The fuzzer builds no whole file (cutting the
// fonts down costs a tenth of a second an input); the ordinary tests render the kept inputs.
// Gives what went wrong, none when everything held.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "exporting/pdf/layout.hpp"
#include "exporting/pdf/message_block.hpp"
#include "exporting/pdf/object_writer.hpp"
#include "exporting/pdf/pages.hpp"
#include "exporting/pdf/render.hpp"
#include "exporting/pdf/shaping.hpp"

namespace fuzz {

namespace pdf = tk_core::exporting::pdf;

inline pdf::BlockWords pdf_words() {
    using tk_core::time::UtcTime;
    pdf::BlockWords w;
    w.time = [](const UtcTime& t) { return t.to_rfc3339(); };
    w.day = [](const UtcTime& t) { return t.to_rfc3339().substr(0, 10); };
    w.clock = [](const UtcTime& t) { return t.to_rfc3339().substr(11, 8); };
    w.sender = [](const tk_core::model::Message& m) { return m.sender_label.str(); };
    w.reactor = [](std::string_view name) { return std::string(name); };
    w.history = [](const tk_core::model::Message& m) { return std::vector<std::string>{m.text}; };
    w.section = [](std::string_view service) { return std::string(service); };
    w.reply_target = [](std::string_view) { return nullptr; };
    w.number = [](const tk_core::model::Message& m) { return m.number; };
    return w;
}

inline std::optional<std::string> off_page(const pdf::Layout& layout) {
    for (const auto& page : layout.pages)
        for (const auto& op : page)
            if (const auto* t = std::get_if<pdf::TextOp>(&op.v); t && (t->y < 0 || t->y > layout.page_h))
                return "text drawn off the page at y " + std::to_string(t->y);
    return std::nullopt;
}

// The text map's code units: four hex digits each, at least one for a glyph with text.
inline bool map_units(std::string_view hex, bool has_text) {
    return hex.size() % 4 == 0 && (hex.empty() != has_text) &&
           std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// Encodes what the layout drew as the file would: each glyph's text for the text map, positions as
// numbers. The glyphs' texts are the run's text, in order.
inline std::optional<std::string> encode(const pdf::Layout& layout) {
    std::string numbers;
    for (const auto& page : layout.pages) {
        for (const auto& op : page) {
            if (const auto* e = std::get_if<pdf::EmojiOp>(&op.v)) {
                if (!map_units(pdf::utf16_hex(e->text), !e->text.empty())) return "emoji text badly mapped";
                continue;
            }
            const auto* t = std::get_if<pdf::TextOp>(&op.v);
            if (!t) continue;
            std::string joined;
            std::optional<std::string> fault;
            t->run.each_glyph([&](const pdf::Glyph&, std::string_view text) {
                joined += text;
                if (!fault && !map_units(pdf::utf16_hex(text), !text.empty())) fault = "glyph text badly mapped";
            });
            if (fault) return fault;
            if (joined != t->run.text) return "the glyphs' texts are not the run's text";
            pdf::put_number(numbers, t->x);
            pdf::put_number(numbers, t->y);
        }
    }
    if (numbers.find_first_not_of("-.0123456789") != std::string::npos) return "a position is not a plain number";
    return std::nullopt;
}

// `render` builds the whole file too (the ordinary tests' replay of the kept inputs).
inline std::optional<std::string> pdf_text(std::string_view input, bool render = false) {
    static const pdf::FontList fonts = pdf::load_fonts();
    constexpr std::size_t text_cap = 4096;
    constexpr std::size_t word_size = 1024;
    if (input.empty()) return std::nullopt;
    const auto pick = static_cast<unsigned char>(input[0]);
    std::string text(input.substr(1, text_cap));
    const bool repeat = (pick & 0xF0) == 0xF0 && !text.empty();
    if (repeat) {
        std::string word;
        while (word.size() < word_size) word += text;
        text = std::move(word);
    }

    pdf::TextStyle style;
    style.size = 6.0f + static_cast<float>(pick % 8) * 2;
    style.font = (pick & 8) ? pdf::strong_font : pdf::body_font;
    // A long word goes into full lines: broken at every cluster it would make hundreds of pages.
    const float width = repeat ? 504.0f : 4.0f + static_cast<float>((pick >> 4) % 4) * 150;

    (void)pdf::shape(fonts, text, style);
    const auto lines = pdf::wrap(fonts, text, style, width);
    const auto feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    if (lines.size() < feeds + 1) return "wrap gave fewer lines than the text has line feeds";

    pdf::Layout layout(fonts, "/nonexistent", pdf::letter.width, pdf::letter.height);
    layout.new_page();
    layout.para(text, style, layout.left, layout.content_width(), 14);
    if (!repeat) {
        layout.kv("Participants", text);  // labels are the program's own words; values come from messages
        tk_core::model::Message m;
        m.number = 1;
        m.text = text;
        m.sender_label = text;
        m.sender_handle = text;
        m.service = text;
        pdf::Headings last;
        pdf::message_block(layout, pdf::BlockOptions{.app_sections = true, .my_name = text}, pdf_words(), m, last);
    }
    if (auto e = off_page(layout)) return e;
    if (auto e = encode(layout)) return e;
    const std::string title = pdf::text_string(text);
    if (!title.starts_with('(') && !title.starts_with("<FEFF")) return "document information text badly encoded";
    if (!render) return std::nullopt;
    auto file = pdf::render(fonts, layout, {{text}, text, {}}, pdf::letter.width, pdf::letter.height);
    if (!file) return "render failed: " + file.error().message();
    if (!file->starts_with("%PDF-") || !file->ends_with("%%EOF\n")) return "not a PDF file";
    return std::nullopt;
}

}  // namespace fuzz
