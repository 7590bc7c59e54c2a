#include "exporting/pdf/shaping.hpp"

#include <hb.h>
#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

#include "common/graphemes.hpp"
#include "common/text.hpp"

namespace tk_core::exporting::pdf {

namespace {

bool in_emoji_set(char32_t c) {
    return (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) || (c >= 0x23E9 && c <= 0x23FA) ||
           c == 0x231A || c == 0x231B || c == 0x20E3 || c == 0x2934 || c == 0x2935 || c == 0x2B50 ||
           c == 0x2B55 || c == 0x3030 || c == 0x303D || c == 0x3297 || c == 0x3299 || c == 0xFE0F;
}

// Direction marks place text and are neither drawn nor extracted, so that a mark inside an outside text
// (a name holding U+202E) cannot turn what follows it around in the PDF's text either.
using text::is_direction_mark;

// Controls, variation selectors, the zero-width joiner and direction marks need no glyph of their own.
bool is_visible(char32_t c) {
    return !(c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xFE0E || c == 0xFE0F || c == 0x200D ||
             is_direction_mark(c));
}

// The text without direction marks.
std::string without_direction_marks(std::string_view text) {
    std::string out;
    auto n = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    for (int32_t i = 0; i < n;) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(p, i, n, c);
        if (c < 0 || !is_direction_mark(static_cast<char32_t>(c))) out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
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

// Text without any direction mark: each is encoded with a first byte of 0xD8 or 0xE2.
bool surely_unmarked(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == 0xD8 || b == 0xE2;
    });
}

bool on_boundary(std::string_view text, std::size_t at) {
    return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

}  // namespace

void Run::push_glyph(float advance, std::uint16_t gid, std::string_view glyph_text) {
    Glyph g{advance, gid, 0};
    if (glyph_text.size() <= UINT16_MAX) {
        g.text_size = static_cast<std::uint16_t>(glyph_text.size());
        text.append(glyph_text);
    }
    glyphs.push_back(g);
}

void Run::pop_glyph() {
    if (glyphs.empty()) return;
    text.resize(text.size() - std::min<std::size_t>(glyphs.back().text_size, text.size()));
    glyphs.pop_back();
}

float width_of(const std::vector<Run>& runs) {
    float w = 0;
    for (const Run& r : runs) w += r.width;
    return w;
}

namespace {

// What shaping a text with one face gives, whatever the size and colour.
struct Shaped {
    std::vector<Glyph> glyphs;
    std::string text;
    float advance_sum = 0;
};

// `direction`: the direction the bidirectional order gave the text; invalid lets the shaper guess it.
Shaped shape_with(const Font& font, std::string_view text, hb_direction_t direction) {
    Shaped out;
    hb_buffer_t* buf = shaping_buffer();
    auto len = static_cast<int>(text.size());
    hb_buffer_add_utf8(buf, text.data(), len, 0, len);
    hb_buffer_set_direction(buf, direction);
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

    out.glyphs.reserve(n);
    const bool marked = !surely_unmarked(text);
    for (unsigned i = 0; i < n; ++i) {
        Glyph g;
        g.gid = static_cast<std::uint16_t>(info[i].codepoint);
        g.advance = static_cast<float>(pos[i].x_advance);
        if (i == 0 || info[i].cluster != info[i - 1].cluster) {
            std::size_t begin = info[i].cluster;
            auto next = std::upper_bound(starts.begin(), starts.end(), info[i].cluster);
            std::size_t end = next == starts.end() ? text.size() : *next;
            if (begin <= end && end - begin <= UINT16_MAX && on_boundary(text, begin) && on_boundary(text, end)) {
                std::string_view cluster = text.substr(begin, end - begin);
                std::string kept;
                if (marked) {
                    kept = without_direction_marks(cluster);
                    // A direction mark's own (invisible, zero-width) glyph is not drawn at all.
                    if (kept.empty() && !cluster.empty() && g.advance == 0) continue;
                    cluster = kept;
                }
                g.text_size = static_cast<std::uint16_t>(cluster.size());
                out.text.append(cluster);
            }
        }
        out.advance_sum += g.advance;
        out.glyphs.push_back(g);
    }
    return out;
}

// Messages repeat their words: each thread keeps what it shaped, by face and text. Shaping is
// deterministic, so a kept result is the result.
struct ShapedKey {
    std::uint64_t font = 0;
    hb_direction_t direction = HB_DIRECTION_INVALID;
    std::string_view text;
    friend bool operator==(const ShapedKey&, const ShapedKey&) = default;
};

struct ShapedKeyHash {
    std::size_t operator()(const ShapedKey& k) const noexcept {
        return std::hash<std::string_view>{}(k.text) ^ ((k.font * 4 + k.direction) * 0x9E3779B97F4A7C15ull);
    }
};

class ShapedCache {
public:
    // The shaped text. Results stay valid until the next `trim`.
    const Shaped& get(const Font& font, std::string_view text, hb_direction_t direction) {
        // Long texts (whole paragraphs that did not need wrapping) are rarely seen twice.
        if (text.size() > max_text) {
            long_.push_back(std::make_unique<Shaped>(shape_with(font, text, direction)));
            return *long_.back();
        }
        if (auto it = map_.find(ShapedKey{font.serial(), direction, text}); it != map_.end()) return it->second;
        texts_.emplace_back(text);
        return map_.emplace(ShapedKey{font.serial(), direction, texts_.back()}, shape_with(font, text, direction))
            .first->second;
    }

    // Keeps the cache bounded; called where no result is held.
    void trim() {
        long_.clear();
        if (map_.size() < max_entries) return;
        map_.clear();
        texts_.clear();
    }

private:
    static constexpr std::size_t max_entries = 50'000;
    static constexpr std::size_t max_text = 64;
    std::deque<std::string> texts_;  // the keys' texts; a deque keeps them in place
    std::unordered_map<ShapedKey, Shaped, ShapedKeyHash> map_;
    std::vector<std::unique_ptr<Shaped>> long_;
};

ShapedCache& shaped_cache() {
    thread_local ShapedCache cache;
    return cache;
}

// A stretch of text in one font, shaped.
struct Stretch {
    const Shaped* shaped = nullptr;
    FontId font = body_font;
    std::string_view text;
    float width = 0;  // points
};

Stretch stretch_of(const FontList& fonts, std::string_view text, FontId id, const TextStyle& style,
                   hb_direction_t direction = HB_DIRECTION_INVALID) {
    const Font& font = font_or_body(fonts, id);
    const Shaped& shaped = shaped_cache().get(font, text.substr(0, INT_MAX), direction);
    return {&shaped, id, text, shaped.advance_sum * style.size / font.units_per_em()};
}

// The stretches of the text in one font each, in text order: the style's font where it covers the
// cluster, else a fallback or the emoji font.
void stretches_of(const FontList& fonts, std::string_view text, const TextStyle& style, std::vector<Stretch>& out,
                  hb_direction_t direction = HB_DIRECTION_INVALID) {
    if (text.empty()) return;
    const Font& primary = font_or_body(fonts, style.font);
    if (plain_ascii(primary, text)) {
        out.push_back(stretch_of(fonts, text, style.font, style, direction));
        return;
    }
    std::size_t start = 0;
    std::size_t end = 0;
    FontId current = style.font;
    for (std::string_view cluster : graphemes::clusters(text)) {
        FontId id = cluster_font(fonts, cluster, style, primary);
        if (end > start && id != current) {
            out.push_back(stretch_of(fonts, text.substr(start, end - start), current, style, direction));
            start = end;
        }
        current = id;
        end = static_cast<std::size_t>(cluster.data() - text.data()) + cluster.size();
    }
    if (end > start) out.push_back(stretch_of(fonts, text.substr(start, end - start), current, style, direction));
}

Run run_of(const Stretch& s, const TextStyle& style) {
    return Run{s.shaped->glyphs, s.shaped->text, style.size, style.color, s.width, s.font};
}

// Appends the stretch's glyphs to a run of the same font and style.
void extend(Run& run, const Stretch& s) {
    run.glyphs.insert(run.glyphs.end(), s.shaped->glyphs.begin(), s.shaped->glyphs.end());
    run.text += s.shaped->text;
    run.width += s.width;
}

float width_of(const std::vector<Stretch>& stretches) {
    float w = 0;
    for (const Stretch& s : stretches) w += s.width;
    return w;
}

}  // namespace

Run shape_run(const FontList& fonts, std::string_view text, FontId id, const TextStyle& style) {
    if (text.empty()) return Run{{}, {}, style.size, style.color, 0, id};
    shaped_cache().trim();
    return run_of(stretch_of(fonts, text, id, style), style);
}

std::vector<Run> shape(const FontList& fonts, std::string_view text, const TextStyle& style) {
    shaped_cache().trim();
    std::vector<Stretch> stretches;
    stretches_of(fonts, text, style, stretches);
    std::vector<Run> runs;
    runs.reserve(stretches.size());
    for (const Stretch& s : stretches) runs.push_back(run_of(s, style));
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

// Text that holds no right-to-left character and no direction control: every such is encoded from 0xD6 up.
bool surely_left_to_right(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0xD6; });
}

struct BidiClose {
    void operator()(UBiDi* b) const { ubidi_close(b); }
};

// Joins neighbouring runs of one font and style and of one group (`group`, one per run): one text
// operation draws them, at the same positions. Gives each run's group after the joining.
std::vector<int> join_runs(Line& line, std::vector<int> group) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (kept > 0) {
            Run& last = line[kept - 1];
            Run& r = line[i];
            if (r.font == last.font && r.size == last.size && r.color == last.color && group[i] == group[kept - 1]) {
                last.glyphs.insert(last.glyphs.end(), r.glyphs.begin(), r.glyphs.end());
                last.text += r.text;
                last.width += r.width;
                continue;
            }
        }
        if (kept != i) line[kept] = std::move(line[i]);
        group[kept] = group[i];
        ++kept;
    }
    line.resize(kept);
    group.resize(kept);
    return group;
}

// A paragraph's bidirectional levels, for drawing its lines in visual order.
class ParagraphOrder {
public:
    ParagraphOrder(std::string_view paragraph, const FontList& fonts, const TextStyle& style)
        : text_(paragraph), fonts_(fonts), style_(style), bidi_(ubidi_open()) {
        auto n = static_cast<int32_t>(std::min<std::size_t>(text_.size(), INT32_MAX));
        if (static_cast<std::size_t>(n) != text_.size() || !bidi_) return;
        const auto* p = reinterpret_cast<const std::uint8_t*>(text_.data());
        unit_of_byte_.reserve(text_.size() + 1);
        for (int32_t i = 0; i < n;) {
            const int32_t start = i;
            UChar32 c = 0;
            U8_NEXT(p, i, n, c);
            if (c < 0) c = 0xFFFD;
            const auto unit = static_cast<int32_t>(units_.size());
            unit_of_byte_.insert(unit_of_byte_.end(), static_cast<std::size_t>(i - start), unit);
            if (c >= 0x10000) {
                units_.push_back(static_cast<char16_t>(U16_LEAD(c)));
                units_.push_back(static_cast<char16_t>(U16_TRAIL(c)));
            } else {
                units_.push_back(static_cast<char16_t>(c));
            }
            byte_of_unit_.insert(byte_of_unit_.end(), units_.size() - static_cast<std::size_t>(unit),
                                 static_cast<std::size_t>(start));
        }
        unit_of_byte_.push_back(static_cast<int32_t>(units_.size()));
        byte_of_unit_.push_back(text_.size());
        if (units_.size() > static_cast<std::size_t>(INT32_MAX)) return;
        UErrorCode err = U_ZERO_ERROR;
        // The direction from the first strong character, as a text isolated on its own.
        ubidi_setPara(bidi_.get(), units_.data(), static_cast<int32_t>(units_.size()), UBIDI_DEFAULT_LTR, nullptr, &err);
        ordered_ = U_SUCCESS(err);
    }

    // Whether any of the paragraph is drawn out of its stored order.
    bool reorders() const { return ordered_ && ubidi_getDirection(bidi_.get()) != UBIDI_LTR; }

    // The paragraph's bytes [begin, end) as one line in visual order: each visual run split by font and
    // shaped in its own direction. Text between paragraph separators (which the algorithm keeps apart)
    // is ordered piece by piece, from left to right.
    Line line(std::size_t begin, std::size_t end) const {
        Line out;
        std::vector<int> group;  // by run: the index of its turned visual run in `turned_texts`, or -1
        std::vector<std::string> turned_texts;
        std::unique_ptr<UBiDi, BidiClose> piece(ubidi_open());
        int32_t at = unit_of_byte_[begin];
        const int32_t limit = unit_of_byte_[end];
        while (at < limit) {
            UErrorCode err = U_ZERO_ERROR;
            int32_t paragraph_end = limit;
            ubidi_getParagraph(bidi_.get(), at, nullptr, &paragraph_end, nullptr, &err);
            const int32_t piece_end = std::min(limit, std::max(paragraph_end, at + 1));
            if (piece) ubidi_setLine(bidi_.get(), at, piece_end, piece.get(), &err);
            const int32_t runs = piece && U_SUCCESS(err) ? ubidi_countRuns(piece.get(), &err) : 0;
            if (!piece || U_FAILURE(err)) {
                // Never expected; the text still stands, in stored order.
                add(out, group, at, piece_end, HB_DIRECTION_INVALID, -1);
                at = piece_end;
                continue;
            }
            for (int32_t i = 0; i < runs; ++i) {
                int32_t start = 0;
                int32_t length = 0;
                const bool rtl = ubidi_getVisualRun(piece.get(), i, &start, &length) == UBIDI_RTL;
                int id = -1;
                if (turned(at + start, at + start + length, rtl)) {
                    id = static_cast<int>(turned_texts.size());
                    turned_texts.push_back(without_direction_marks(bytes(at + start, at + start + length)));
                }
                add(out, group, at + start, at + start + length, rtl ? HB_DIRECTION_RTL : HB_DIRECTION_LTR, id);
            }
            at = piece_end;
        }
        group = join_runs(out, std::move(group));
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (group[i] < 0) continue;
            if (i > 0 && group[i - 1] == group[i]) {
                ++out.read_as.back().count;
            } else {
                out.read_as.push_back({i, 1, turned_texts[static_cast<std::size_t>(group[i])]});
            }
        }
        return out;
    }

private:
    std::string_view bytes(int32_t from, int32_t to) const {
        const std::size_t first = byte_of_unit_[static_cast<std::size_t>(from)];
        return text_.substr(first, byte_of_unit_[static_cast<std::size_t>(to)] - first);
    }

    // Whether an override drew the units [from, to) against their characters' own direction: letters
    // or digits drawn from the right, or right-to-left letters drawn from the left.
    bool turned(int32_t from, int32_t to, bool rtl) const {
        for (int32_t i = from; i < to;) {
            UChar32 c = 0;
            U16_NEXT(units_.data(), i, to, c);
            const UCharDirection d = u_charDirection(c);
            const bool forward = d == U_LEFT_TO_RIGHT || d == U_EUROPEAN_NUMBER || d == U_ARABIC_NUMBER;
            const bool backward = d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC;
            if (rtl ? forward : backward) return true;
        }
        return false;
    }

    // The runs of the units [from, to), split by font and shaped in the direction, each of the group;
    // a right-to-left run's stretches stand from right to left.
    void add(Line& out, std::vector<int>& group, int32_t from, int32_t to, hb_direction_t direction, int id) const {
        std::vector<Stretch> stretches;
        stretches_of(fonts_, bytes(from, to), style_, stretches, direction);
        if (direction == HB_DIRECTION_RTL) std::reverse(stretches.begin(), stretches.end());
        for (const Stretch& s : stretches) {
            out.push_back(run_of(s, style_));
            group.push_back(id);
        }
    }

    std::string_view text_;
    const FontList& fonts_;
    const TextStyle& style_;
    std::unique_ptr<UBiDi, BidiClose> bidi_;
    std::u16string units_;
    std::vector<int32_t> unit_of_byte_;       // by byte: the first UTF-16 unit of its character; one past the end
    std::vector<std::size_t> byte_of_unit_;   // by UTF-16 unit: the first byte of its character; one past the end
    bool ordered_ = false;
};

// One line being filled. In stored order, text is joined into runs as it comes; a paragraph that the
// bidirectional order rearranges keeps only the line's place in the text, and the line is shaped in
// visual order once complete.
class LineBuilder {
public:
    // `room`: how many glyphs a joined run may come to hold, so that it grows once.
    LineBuilder(const ParagraphOrder* order, const TextStyle& style, std::size_t room)
        : order_(order), style_(style), room_(room) {}

    bool empty() const { return !has_text_; }
    float width() const { return width_; }

    // `span`: where the stretches' text stands in the paragraph.
    void add(const std::vector<Stretch>& stretches, float width, std::string_view span) {
        for (const Stretch& s : stretches) {
            if (!has_text_) begin_ = span.data();
            has_text_ = true;
            if (order_) continue;
            if (!line_.empty() && line_.back().font == s.font) {
                extend(line_.back(), s);
            } else {
                line_.push_back(run_of(s, style_));
                line_.back().glyphs.reserve(room_);
                line_.back().text.reserve(room_);
            }
        }
        if (has_text_) end_ = span.data() + span.size();
        width_ += width;
    }

    Line finish(std::string_view paragraph) {
        Line done = std::move(line_);
        if (order_ && has_text_) {
            done = order_->line(static_cast<std::size_t>(begin_ - paragraph.data()),
                                static_cast<std::size_t>(end_ - paragraph.data()));
        }
        line_ = {};
        has_text_ = false;
        width_ = 0;
        return done;
    }

private:
    const ParagraphOrder* order_;
    const TextStyle& style_;
    std::size_t room_;
    Line line_;
    bool has_text_ = false;
    const char* begin_ = nullptr;  // the line's text in the paragraph
    const char* end_ = nullptr;
    float width_ = 0;
};

}  // namespace

std::vector<Line> wrap(const FontList& fonts, std::string_view text, const TextStyle& style, float max_width) {
    shaped_cache().trim();
    std::vector<Line> lines;
    std::vector<Stretch> space;
    stretches_of(fonts, " ", style, space);
    const float space_width = width_of(space);
    std::vector<Stretch> word_stretches;
    for (std::string_view paragraph : split(text, '\n')) {
        // Text glyphs are about half the size wide on average; there is at most one per byte.
        const auto per_line = static_cast<std::size_t>(std::max(0.0f, max_width) / (0.45f * style.size)) + 1;
        std::optional<ParagraphOrder> order;
        if (!surely_left_to_right(paragraph)) order.emplace(paragraph, fonts, style);
        if (order && !order->reorders()) order.reset();
        LineBuilder line(order ? &*order : nullptr, style, std::min(per_line, paragraph.size()));
        for (std::string_view word : split(paragraph, ' ')) {
            word_stretches.clear();
            stretches_of(fonts, word, style, word_stretches);
            float ww = width_of(word_stretches);
            float need = line.empty() ? ww : line.width() + space_width + ww;
            if (need <= max_width) {
                // The space stands where it is in the text, just before the word.
                if (!line.empty()) line.add(space, space_width, std::string_view(word.data() - 1, 1));
                line.add(word_stretches, ww, word);
                continue;
            }
            if (!line.empty()) lines.push_back(line.finish(paragraph));
            if (ww <= max_width) {
                line.add(word_stretches, ww, word);
                continue;
            }
            std::vector<Stretch> piece;
            for (std::string_view cluster : graphemes::clusters(word)) {
                piece.clear();
                stretches_of(fonts, cluster, style, piece);
                float cw = width_of(piece);
                if (line.width() + cw > max_width && !line.empty()) lines.push_back(line.finish(paragraph));
                line.add(piece, cw, cluster);
            }
        }
        lines.push_back(line.finish(paragraph));
    }
    return lines;
}

}  // namespace tk_core::exporting::pdf
