/*
 * Checks how text is split into runs of one font, shaped into glyphs, wrapped to a width and put
 * into visual order. Helpers turn runs and lines back into strings through the text kept with each
 * glyph, so most cases compare text instead of glyph numbers. The order within a line is compared
 * with what ICU gives for the same paragraph. Numbers in the expected runs are font ids: 0 is the
 * body font, 1 the strong one, 2 the first fallback, 3 emoji and 4 the font for Chinese and
 * Japanese.
 */
#include "exporting/pdf/shaping.hpp"

#include <gtest/gtest.h>
#include <unicode/ubidi.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../../fuzz/pdf_text_input.hpp"
#include "fuzz_findings.hpp"

namespace {

using namespace tk_core::exporting::pdf;
namespace pdf = tk_core::exporting::pdf;

// Shared by the tests, so none may change it; the test that removes fonts loads a list of its own.
const FontList& fonts() {
    static const FontList list = load_fonts();
    return list;
}

const TextStyle body{10, {0.08f, 0.08f, 0.10f}, body_font};

// Each glyph's text, in glyph (visual) order.
std::vector<std::string> glyph_texts(const pdf::Run& run) {
    std::vector<std::string> out;
    run.each_glyph([&](const Glyph&, std::string_view t) { out.emplace_back(t); });
    return out;
}

// The text a run stands for: its glyphs' cluster texts, read back to front for right-to-left text.
std::string text_of(const pdf::Run& run, bool rtl = false) {
    std::string out;
    auto texts = glyph_texts(run);
    // Turns whole cluster texts around, not bytes, so letters of several bytes stay intact.
    if (rtl) std::reverse(texts.begin(), texts.end());
    for (const auto& t : texts) out += t;
    return out;
}

// Reads every run from left to right, so for right-to-left text the result is the drawn order, not
// the stored one.
std::string text_of(const Line& line) {
    std::string out;
    for (const Run& r : line) out += text_of(r);
    return out;
}

struct FontChoiceCase {
    const char* name;
    std::string text;
    FontId style_font;
    std::vector<std::pair<FontId, std::string>> runs;
};

TEST(PdfShape, PicksAFontPerGraphemeCluster) {
    const FontChoiceCase cases[] = {
        {"latin", "Hello, world", body_font, {{0, "Hello, world"}}},
        {"strong style", "Name", strong_font, {{1, "Name"}}},
        {"accents, Greek and Cyrillic in the body font", "café Ωμέγα Жук", body_font, {{0, "café Ωμέγα Жук"}}},
        {"Latin, CJK and emoji", "Hi 日本\U0001F600", body_font, {{0, "Hi "}, {4, "日本"}, {3, "\U0001F600"}}},
        {"Arabic goes to the first fallback", "ok مرحبا", body_font, {{0, "ok "}, {2, "مرحبا"}}},
        {"keycap is emoji", "1\uFE0F\u20E3", body_font, {{3, "1\uFE0F\u20E3"}}},
        {"copyright sign stays text", "\u00A9 2024", body_font, {{0, "\u00A9 2024"}}},
        {"flag stays whole", "\U0001F1E9\U0001F1EA", body_font, {{3, "\U0001F1E9\U0001F1EA"}}},
        {"covered by no font stays in the style's font", "a\U0010FFFDb", strong_font, {{1, "a\U0010FFFDb"}}},
        {"controls need no glyph", "a\tb", body_font, {{0, "a\tb"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextStyle style = body;
        style.font = c.style_font;
        auto runs = shape(fonts(), c.text, style);
        std::vector<std::pair<FontId, std::string>> got;
        // In these cases only the Arabic text uses the fallback font, so the font id is enough to
        // tell which runs to read back to front.
        for (const pdf::Run& r : runs) got.emplace_back(r.font, text_of(r, r.font == fallback_font));
        EXPECT_EQ(got, c.runs);
    }
}

TEST(PdfShape, EmptyTextGivesNoRuns) { EXPECT_TRUE(shape(fonts(), "", body).empty()); }

TEST(PdfShape, MissingFallbacksLeaveTheStyleFont) {
    FontList list = load_fonts();
    for (FontId id : fallback_ids()) list[id].reset();
    list[emoji_font].reset();
    auto runs = shape(list, "Hi 日本\U0001F600", body);
    // With nothing left to cover the other characters, the text is not split at all: one run holds
    // it whole.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].font, body_font);
    EXPECT_EQ(text_of(runs[0]), "Hi 日本\U0001F600");
    // Shaped with the body font, which has no glyph for them, though the same text was shaped before
    // with the CJK font.
    ASSERT_EQ(shape(fonts(), "日本", body)[0].font, 4);
    auto again = shape(list, "日本", body);
    ASSERT_EQ(again.size(), 1u);
    // Glyph 0 is the font's glyph for missing characters. Anything else here would mean that
    // glyphs shaped earlier with another font were reused for this list.
    for (const auto& g : again[0].glyphs) EXPECT_EQ(g.gid, 0);
}

TEST(PdfShapeRun, WidthIsTheSumOfAdvancesAtTheSize) {
    pdf::Run run = shape_run(fonts(), "office", body_font, TextStyle{12, {}, body_font});
    float sum = 0;
    for (const auto& g : run.glyphs) sum += g.advance;
    // Advances are in thousandths of the font size, so at size 12 an advance of 500 adds 6 to the
    // width.
    EXPECT_FLOAT_EQ(run.width, sum * 12 / 1000);
    EXPECT_EQ(run.size, 12.0f);
    EXPECT_EQ(text_of(run), "office");
    // The font passed as an argument decides, even though the style names the body font; the style
    // gives the size.
    pdf::Run strong = shape_run(fonts(), "office", strong_font, TextStyle{12, {}, body_font});
    EXPECT_EQ(strong.font, strong_font);
    EXPECT_GT(strong.width, run.width);
}

TEST(PdfShapeRun, ClusterTextSitsOnTheClustersFirstGlyph) {
    // The Arabic run comes back in visual order, its cluster values falling.
    pdf::Run rtl = shape_run(fonts(), "مرحبا", fallback_font, body);
    EXPECT_EQ(text_of(rtl, true), "مرحبا");
    // A base with two marks the font cannot compose: the marks' glyphs carry no text.
    pdf::Run marks = shape_run(fonts(), "q\u0301\u0323", body_font, body);
    auto texts = glyph_texts(marks);
    ASSERT_GE(texts.size(), 1u);
    EXPECT_EQ(texts[0], "q\u0301\u0323");
    // If the marks' glyphs carried text as well, extraction would read the marks twice.
    for (std::size_t i = 1; i < texts.size(); ++i) EXPECT_EQ(texts[i], "");
}

std::vector<std::string> wrapped(std::string_view text, float width, const TextStyle& style = body) {
    std::vector<std::string> out;
    for (const Line& l : wrap(fonts(), text, style, width)) out.push_back(text_of(l));
    return out;
}

// Measures with the same fonts and shaping that wrapping uses, so the limits in the cases follow
// the font instead of being fixed numbers.
float width(std::string_view text) { return width_of(shape(fonts(), text, body)); }

TEST(PdfWrap, BreaksAtLineFeedsAndSpaces) {
    const float wide = 1000;
    // Exactly the width of "aaa bbb". A line that fills the width to the full must still fit,
    // while a third word must move to the next line.
    const float two_words = width("aaa") + width(" ") + width("bbb");
    struct Case {
        const char* name;
        std::string text;
        float width;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"empty text is one empty line", "", wide, {""}},
        {"trailing line feed adds an empty line", "a\n", wide, {"a", ""}},
        {"carriage return stays on its line", "a\r\nb", wide, {"a\r", "b"}},
        {"empty paragraph in between", "a\n\nb", wide, {"a", "", "b"}},
        {"leading spaces vanish", "  ab", wide, {"ab"}},
        {"inner spaces stay", "a  b", wide, {"a  b"}},
        {"two words fit exactly", "aaa bbb", two_words, {"aaa bbb"}},
        {"third word wraps, its space dropped", "aaa bbb ccc", two_words, {"aaa bbb", "ccc"}},
        {"tabs stay in the text", "a\tb", wide, {"a\tb"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wrapped(c.text, c.width), c.lines);
    }
}

TEST(PdfWrap, RightToLeftWordsAreLaidOutFromTheRight) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> left_to_right;  // first letters of the words as they stand on the line
    };
    // In the Hebrew sentence the first word stands furthest right, so reading from the left meets
    // the third word, then the second, then the first. Within English text, two Hebrew words swap
    // places with each other but stay between the English ones.
    const Case cases[] = {
        {"Hebrew sentence", "שלום עולם טוב", {"ט", "ע", "ש"}},
        {"Hebrew inside English", "I said שלום עולם today", {"I", "s", "ע", "ש", "t"}},
        {"English inside Hebrew", "שלום OK עולם", {"ע", "O", "ש"}},
        {"left to right untouched", "one two", {"o", "t"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lines = wrap(fonts(), c.text, body, 1000);
        ASSERT_EQ(lines.size(), 1u);
        std::vector<std::string> all;
        for (const auto& r : lines[0]) {
            for (auto& t : glyph_texts(r)) all.push_back(t);
        }
        std::vector<std::size_t> at;
        for (const auto& letter : c.left_to_right) {
            // Finds the first glyph with this letter, so each letter has to be one whose first
            // appearance on the drawn line lies in the intended word.
            auto it = std::find(all.begin(), all.end(), letter);
            ASSERT_NE(it, all.end()) << letter;
            at.push_back(static_cast<std::size_t>(it - all.begin()));
        }
        // Rising positions mean that the words stand in the listed order from left to right.
        EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
    }
}

// What ICU gives for the paragraph's line [begin, end) in visual order, direction controls left out:
// the paragraph ordered as its own isolate, its direction from its first strong character.
std::string icu_visual_line(std::string_view paragraph, std::size_t begin, std::size_t end) {
    auto units = [](std::string_view s) {
        std::u16string out;
        UErrorCode err = U_ZERO_ERROR;
        int32_t n = 0;
        // This first call only measures: it fills in the length and reports a buffer overflow,
        // which is why the error is cleared before the real conversion. ICU functions do nothing
        // when handed an earlier failure.
        u_strFromUTF8(nullptr, 0, &n, s.data(), static_cast<int32_t>(s.size()), &err);
        out.resize(static_cast<std::size_t>(n));
        err = U_ZERO_ERROR;
        u_strFromUTF8(out.data(), n, nullptr, s.data(), static_cast<int32_t>(s.size()), &err);
        return out;
    };
    const std::u16string text = units(paragraph);
    // Turns byte offsets into UTF-16 offsets by converting the text before them. Four Hebrew
    // letters and a space are 9 bytes but 5 units. The offsets must fall between characters, or
    // the prefix would not be valid UTF-8.
    const auto first = static_cast<int32_t>(units(paragraph.substr(0, begin)).size());
    const auto last = static_cast<int32_t>(units(paragraph.substr(0, end)).size());
    UErrorCode err = U_ZERO_ERROR;
    UBiDi* para = ubidi_open();
    UBiDi* line = ubidi_open();
    // The direction comes from the first strong character, and is left to right if there is none.
    // The call does not copy the text, which must therefore outlive both objects.
    ubidi_setPara(para, text.data(), static_cast<int32_t>(text.size()), UBIDI_DEFAULT_LTR, nullptr, &err);
    ubidi_setLine(para, first, last, line, &err);
    std::u16string visual(static_cast<std::size_t>(last - first) * 2 + 1, u'\0');
    // Mirroring is not asked for, so brackets come out as the characters stored, which is also
    // what the glyphs' texts hold.
    const int32_t n = ubidi_writeReordered(line, visual.data(), static_cast<int32_t>(visual.size()),
                                           UBIDI_REMOVE_BIDI_CONTROLS, &err);
    // The line refers to data of the paragraph object, so it is closed first.
    ubidi_close(line);
    ubidi_close(para);
    EXPECT_TRUE(U_SUCCESS(err)) << u_errorName(err);
    // Three bytes per UTF-16 unit are always enough: a single unit needs at most three, and a
    // surrogate pair needs four for two units.
    std::string out(static_cast<std::size_t>(std::max(n, 0)) * 3, '\0');
    int32_t bytes = 0;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &bytes, visual.data(), n, &err);
    out.resize(static_cast<std::size_t>(bytes));
    return out;
}

// The glyphs' texts as they stand on the line from left to right.
std::string visual_text(const Line& line) {
    std::string out;
    for (const pdf::Run& r : line) {
        for (const auto& t : glyph_texts(r)) out += t;
    }
    return out;
}

// The paragraph's lines and the drawn order of each, against ICU's order of the same line of the same
// paragraph; runs that an override turned against their letters keep their stored text for extraction.
TEST(PdfWrap, LinesStandInTheBidirectionalOrderIcuGives) {
    const float wide = 1000;
    // The trailing underscore keeps the closing control U+202C apart from the namespace alias of
    // the same name. It ends embeddings and overrides, while U+2069 ends isolates.
    const std::string rlo = "\u202E", lro = "\u202D", rle = "\u202B", lre = "\u202A", pdf_ = "\u202C";
    const std::string lri = "\u2066", rli = "\u2067", fsi = "\u2068", pdi = "\u2069";
    struct Case {
        const char* name;
        std::string text;  // one paragraph
        float width;
        std::vector<std::string> lines;    // the stored text of each line
        std::string first_visual;          // the first line as drawn, written out, where given
        std::vector<std::string> read_as;  // the texts extraction reads in place of turned runs, all lines
    };
    // In the first case everything after the override is drawn backwards, so "gpj.exe" shows as
    // "exe.jpg" and 12:01 as 10:21, while extraction must read the stored text. An embedding only
    // changes the direction around its content: "1 2" is drawn as "2 1", but "b c" stays, and
    // neither needs a text to read in its place.
    const Case cases[] = {
        {"override in a left-to-right message", "invoice" + rlo + "gpj.exe and 12:01", wide,
         {"invoice" + rlo + "gpj.exe and 12:01"}, "invoice10:21 dna exe.jpg", {"gpj.exe and 12:01"}},
        {"override closed again", "see " + rlo + "abc" + pdf_ + " done", wide, {"see " + rlo + "abc" + pdf_ + " done"},
         "see cba done", {"abc"}},
        {"left-to-right override in Hebrew", "שלום " + lro + "עולם" + pdf_, wide, {"שלום " + lro + "עולם" + pdf_},
         "עולם םולש", {"עולם"}},
        {"right-to-left embedding of numbers", "a " + rle + "1 2" + pdf_ + " d", wide, {"a " + rle + "1 2" + pdf_ + " d"},
         "a 2 1 d", {}},
        {"right-to-left embedding of letters, which keep their order", "a " + rle + "b c" + pdf_ + " d", wide,
         {"a " + rle + "b c" + pdf_ + " d"}, "a b c d", {}},
        {"left-to-right embedding in Arabic", "مرحبا " + lre + "one two" + pdf_ + " بك", wide,
         {"مرحبا " + lre + "one two" + pdf_ + " بك"}, "", {}},
        {"nested isolates", "x " + rli + "שלום " + lri + "ab 12" + pdi + " עולם" + pdi + " y", wide,
         {"x " + rli + "שלום " + lri + "ab 12" + pdi + " עולם" + pdi + " y"}, "", {}},
        {"first-strong isolate of Hebrew", "name: " + fsi + "דוד 3" + pdi + " said", wide,
         {"name: " + fsi + "דוד 3" + pdi + " said"}, "", {}},
        {"Hebrew with numbers and a sum", "שילמתי 250 ש״ח ב-12/03, סה״כ 1,500", wide,
         {"שילמתי 250 ש״ח ב-12/03, סה״כ 1,500"}, "", {}},
        {"Arabic with Arabic-Indic digits and English", "الرقم ١٢٣ في PDF file", wide, {"الرقم ١٢٣ في PDF file"}, "", {}},
        {"brackets in right-to-left text", "שלום (עולם) [טוב]", wide, {"שלום (עולם) [טוב]"}, "", {}},
        {"override carried onto the next lines", rlo + "alpha beta gamma delta", width("alpha beta ga"),
         {rlo + "alpha beta", "gamma delta"}, "ateb ahpla", {"alpha beta", "gamma delta"}},
        {"Hebrew wrapped", "שלום עולם ומה שלומך היום", width("שלום עולם ומ"), {"שלום עולם", "ומה שלומך", "היום"}, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lines = wrap(fonts(), c.text, body, c.width);
        ASSERT_EQ(lines.size(), c.lines.size());
        std::size_t at = 0;
        std::vector<std::string> read_as;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            SCOPED_TRACE(i);
            // Searching on from the end of the previous line skips the space dropped at the break
            // and avoids an earlier match. In the carried override, the first line is 13 bytes
            // including the control, and "gamma" is found at 14.
            const std::size_t begin = c.text.find(c.lines[i], at);
            ASSERT_NE(begin, std::string::npos);
            at = begin + c.lines[i].size();
            // ICU gets the whole paragraph and the bounds of the line, so an override opened on an
            // earlier line still applies to this one.
            const std::string want = icu_visual_line(c.text, begin, at);
            EXPECT_EQ(visual_text(lines[i]), want);
            if (i == 0 && !c.first_visual.empty()) {
                // Holds ICU's answer against the order written out by hand, so that both sides
                // cannot agree on a wrong input unnoticed.
                EXPECT_EQ(want, c.first_visual);
            }
            for (const ReadAs& r : lines[i].read_as) {
                // The position and count are in runs of this line, not in glyphs or bytes, and
                // must stay within it.
                EXPECT_LE(r.first + r.count, lines[i].size());
                read_as.push_back(r.text);
            }
        }
        EXPECT_EQ(read_as, c.read_as);
    }
}

TEST(PdfWrap, RightToLeftRunsAreShapedRightToLeft) {
    // A bracket in right-to-left text is drawn mirrored: the glyph of ")" stands for "(".
    auto lines = wrap(fonts(), "\u202E(x", body, 1000);
    ASSERT_EQ(lines.size(), 1u);
    const auto open = shape(fonts(), "(", body)[0].glyphs.at(0).gid;
    const auto close = shape(fonts(), ")", body)[0].glyphs.at(0).gid;
    ASSERT_EQ(visual_text(lines[0]), "x(");
    // The last glyph keeps "(" as its text but is drawn with the shape of ")".
    EXPECT_EQ(lines[0].back().glyphs.back().gid, close);
    // With one glyph for both brackets, the check above would prove nothing.
    EXPECT_NE(open, close);
}

TEST(PdfWrap, NeighbouringRunsOfOneFontBecomeOneRun) {
    auto lines = wrap(fonts(), "two words 日本 and more", body, 1000);
    ASSERT_EQ(lines.size(), 1u);
    std::vector<std::pair<FontId, std::string>> runs;
    float width = 0;
    for (const auto& r : lines[0]) {
        runs.emplace_back(r.font, text_of(r));
        width += r.width;
    }
    EXPECT_EQ(runs, (std::vector<std::pair<FontId, std::string>>{{0, "two words "}, {4, "日本"}, {0, " and more"}}));
    // Joining runs must keep the width: the sum over the line equals that of the three pieces
    // shaped in one go each, spaces included.
    EXPECT_FLOAT_EQ(width, width_of(shape(fonts(), "two words ", body)) + width_of(shape(fonts(), "日本", body)) +
                               width_of(shape(fonts(), " and more", body)));
}

TEST(PdfRun, GlyphsKeepTheirTextsWhenAddedAndRemoved) {
    pdf::Run run;
    run.push_glyph(500, 3, "f");
    run.push_glyph(400, 4, "");
    run.push_glyph(600, 5, "\u00E9");
    run.push_glyph(600, 6, std::string(70'000, 'x'));  // too long to keep
    // The glyph with the oversized text is still there, only its text is empty.
    EXPECT_EQ(glyph_texts(run), (std::vector<std::string>{"f", "", "\u00E9", ""}));
    run.pop_glyph();
    run.pop_glyph();
    // The two removals take away the oversized glyph, which has no text to drop, and then the
    // accented letter with both its bytes. What remains must still line up with the texts of the
    // first two glyphs.
    EXPECT_EQ(glyph_texts(run), (std::vector<std::string>{"f", ""}));
    EXPECT_EQ(run.text, "f");
}

TEST(PdfWrap, LongWordBreaksBetweenClustersOnAFreshLine) {
    std::string word(40, 'W');
    auto lines = wrap(fonts(), "go " + word, body, 60);
    // One line for "go" and at least two for the long word, which is wider than 60 at size 10. The
    // word does not start in the space left after "go".
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(text_of(lines[0]), "go");
    std::string rest;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_LE(width_of(lines[i]), 60.0f);
        rest += text_of(lines[i]);
    }
    // Nothing may be lost, repeated or added where the word is cut.
    EXPECT_EQ(rest, word);
}

TEST(PdfWrap, ClusterWiderThanTheLineGetsALineOfItsOwn) {
    // Three people joined by U+200D form a single cluster, as do the two halves of the flag. No
    // break may fall inside either.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    const std::string flag = "\U0001F1E9\U0001F1EA";
    // A width of 1 is too narrow for any of these, so each line has to take one cluster even
    // though it overflows; otherwise wrapping could not move forward.
    auto lines = wrap(fonts(), flag + family + flag, body, 1);
    ASSERT_EQ(lines.size(), 3u);
    std::vector<std::size_t> glyphs;
    for (const auto& l : lines) {
        ASSERT_EQ(l.size(), 1u);
        EXPECT_EQ(l[0].font, emoji_font);
        glyphs.push_back(l[0].glyphs.size());
    }
    EXPECT_EQ(text_of(lines[0]), flag);
    EXPECT_EQ(text_of(lines[1]), family);
    // One glyph per line shows that the joined family and the flags are each drawn as one picture,
    // not as their parts.
    EXPECT_EQ(glyphs, (std::vector<std::size_t>{1, 1, 1}));
}

// The fuzz target's seeds (texts of the cases above) and the inputs it once failed on.
TEST(PdfShape, KeptFuzzInputsLayOutAndRender) {
    // An empty result means that the input passed; otherwise the failure is reported with the name
    // of the kept input.
    for (const auto& f : tk_test::fuzz_findings("pdf_text_fuzz")) EXPECT_EQ(fuzz::pdf_text(f.bytes, true), std::nullopt) << f.name;
}

}  // namespace
