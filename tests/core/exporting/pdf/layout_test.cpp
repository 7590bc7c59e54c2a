/*
 * Checks the page cursor and the drawing calls that share it. The origin is at the bottom, so y
 * falls as content is added, and a call that lacks room opens a new page before it draws. Expected
 * heights start from 738, which is the 792 pt page less the 54 pt top margin. The tests set y
 * close to the bottom to force a break, then read back the operations recorded on each page.
 */
#include "exporting/pdf/layout.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tk_core::exporting::pdf;
namespace pdf = tk_core::exporting::pdf;

// Loaded on the first call and kept until the program ends, so a Layout built from it may outlive
// the function that made it.
const FontList& fonts() {
    static const FontList list = load_fonts();
    return list;
}

Layout letter() {
    Layout l(fonts(), "/tmp", 612, 792);
    l.new_page();
    return l;
}

template <typename T>
std::vector<T> ops_of(const Page& page) {
    std::vector<T> out;
    for (const Op& op : page) {
        if (const auto* t = std::get_if<T>(&op.v)) out.push_back(*t);
    }
    return out;
}

TEST(PdfLayout, NewPageStartsBelowTheTopMargin) {
    Layout l(fonts(), "/tmp", 595.28f, 841.89f);
    EXPECT_FLOAT_EQ(l.content_width(), 487.28f);
    l.new_page();
    EXPECT_EQ(l.pages.size(), 1u);
    EXPECT_FLOAT_EQ(l.y, 841.89f - 54);
}

TEST(PdfLayout, ParaMovesDownOneLineHeightPerLine) {
    Layout l = letter();
    // Empty text draws nothing but still takes one 14 pt line.
    l.para("", TextStyle{10, dark, body_font}, l.left, l.content_width(), 14);
    EXPECT_FLOAT_EQ(l.y, 738 - 14);
    EXPECT_TRUE(l.pages[0].empty());
    l.para("one\ntwo", TextStyle{10, dark, body_font}, 60, 100, 14);
    EXPECT_FLOAT_EQ(l.y, 738 - 42);
    auto texts = ops_of<Op::Text>(l.pages[0]);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_FLOAT_EQ(texts[0].x, 60);
    // The second paragraph's first line ends at 738 - 28 = 710, and its baseline sits 3.5 pt above
    // that edge.
    EXPECT_FLOAT_EQ(texts[0].y, 738 - 28 + 3.5f);
}

TEST(PdfLayout, ParaStartsANewPageWhereALineDoesNotFit) {
    Layout l = letter();
    l.y = l.bottom + 13;
    l.para("a\nb", TextStyle{10, dark, body_font}, l.left, l.content_width(), 14);
    ASSERT_EQ(l.pages.size(), 2u);
    EXPECT_TRUE(l.pages[0].empty());
    EXPECT_EQ(ops_of<Op::Text>(l.pages[1]).size(), 2u);
    EXPECT_FLOAT_EQ(l.y, 738 - 28);
}

TEST(PdfLayout, KvNeedsThirteenPointsAboveTheBottom) {
    struct Case {
        float above_bottom;
        std::size_t pages;
    };
    // A row line is 13 pt high: 10 pt of room forces a new page, exactly 13 does not.
    for (auto c : {Case{10, 2}, Case{13, 1}}) {
        SCOPED_TRACE(c.above_bottom);
        Layout l = letter();
        l.y = l.bottom + c.above_bottom;
        l.kv("Label", "Value");
        EXPECT_EQ(l.pages.size(), c.pages);
        auto texts = ops_of<Op::Text>(l.pages.back());
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[0].run.font, strong_font);
        EXPECT_FLOAT_EQ(texts[0].x, 54);
        EXPECT_EQ(texts[1].run.font, body_font);
        EXPECT_FLOAT_EQ(texts[1].x, 204);
        EXPECT_FLOAT_EQ(texts[0].y, texts[1].y);
    }
}

TEST(PdfLayout, KvEndsBelowTheLongerColumn) {
    Layout l = letter();
    l.kv("A label long enough to need two lines of its column", "v");
    // The label wraps to two lines, 2 × 13 = 26, and a 3 pt gap follows the row; the one-line
    // value doesn't count.
    EXPECT_FLOAT_EQ(l.y, 738 - 26 - 3);
    l.y = 738;
    l.kv("L", "one\ntwo\nthree");
    EXPECT_FLOAT_EQ(l.y, 738 - 39 - 3);
}

TEST(PdfLayout, KvRowIsNotSplitAcrossPagesWhenAPageHoldsIt) {
    // Room for one line of a two-line value: the whole row goes to the next page, and what
    // follows starts below it there.
    Layout l = letter();
    l.y = l.bottom + 20;
    l.kv("Source", "first line\nby the user");
    ASSERT_EQ(l.pages.size(), 2u);
    EXPECT_TRUE(l.pages[0].empty());
    EXPECT_EQ(ops_of<Op::Text>(l.pages[1]).size(), 3u);
    EXPECT_FLOAT_EQ(l.y, 738 - 26 - 3);

    // A value longer than a page still breaks, and the row ends below its last line, not at
    // the depth its label reached on the first page.
    Layout tall = letter();
    tall.y = tall.bottom + 20;
    std::string lines = "line";
    // Sixty lines of 13 pt need 780 pt, more than the 738 pt below the top margin, so no single
    // page can hold them.
    for (int i = 1; i < 60; ++i) lines += "\nline";
    tall.kv("L", lines);
    ASSERT_EQ(tall.pages.size(), 3u);
    const auto last = ops_of<Op::Text>(tall.pages[2]);
    ASSERT_FALSE(last.empty());
    EXPECT_FLOAT_EQ(tall.y, last.back().y - 3 - 3);
}

TEST(PdfLayout, RuleNeedsSixPointsAboveTheBottom) {
    Layout l = letter();
    l.y = l.bottom + 5;
    float y = l.rule(light);
    ASSERT_EQ(l.pages.size(), 2u);
    EXPECT_FLOAT_EQ(y, 738 - 8);
    auto rects = ops_of<Op::Rect>(l.pages[1]);
    ASSERT_EQ(rects.size(), 1u);
    // The line is drawn 4 pt below the start, 738 - 4, while the cursor moves 8 pt in all.
    EXPECT_FLOAT_EQ(rects[0].y, 734);
    EXPECT_FLOAT_EQ(rects[0].w, 504);
    EXPECT_FLOAT_EQ(rects[0].h, 0.6f);
    EXPECT_EQ(rects[0].color, light);
    l.y = l.bottom + 6;
    l.rule(light);
    EXPECT_EQ(l.pages.size(), 2u);
}

TEST(PdfLayout, DrawLineTurnsEmojiRunsIntoPictures) {
    Layout l = letter();
    Line line;
    line.push_back(shape_run(fonts(), "ab", body_font, TextStyle{10, dark, body_font}));
    const float text_width = line[0].width;
    // One emoji wider than 1.05 × size, one narrower (advances in the emoji font's units).
    const float u = fonts()[emoji_font]->units_per_em();
    // The run's width of 25 matches its glyphs at size 10: 2 × 10 plus 0.5 × 10.
    pdf::Run emoji{{}, {}, 10, dark, 25, emoji_font};
    emoji.push_glyph(2 * u, 7, "x");
    emoji.push_glyph(0.5f * u, 8, "y");
    line.push_back(emoji);
    line.push_back(pdf::Run{{}, {}, 10, dark, 4, body_font});  // no glyphs: moves the pen only
    float pen = l.draw_line(line, 100, 500);
    EXPECT_FLOAT_EQ(pen, 100 + text_width + 25 + 4);
    auto texts = ops_of<Op::Text>(l.pages[0]);
    auto emojis = ops_of<Op::Emoji>(l.pages[0]);
    ASSERT_EQ(texts.size(), 1u);
    ASSERT_EQ(emojis.size(), 2u);
    const float x0 = 100 + text_width;
    // The picture is 1.05 × 10 = 10.5 pt wide and centred in its 20 pt advance, 4.75 pt from the
    // left.
    EXPECT_FLOAT_EQ(emojis[0].x, x0 + (20 - 10.5f) * 0.5f);
    EXPECT_FLOAT_EQ(emojis[0].y, 500 - 1.8f);
    EXPECT_FLOAT_EQ(emojis[0].w, 10.5f);
    EXPECT_EQ(emojis[0].gid, 7);
    // This advance is 5 pt, less than the picture, so it starts at the pen and isn't shifted left.
    EXPECT_FLOAT_EQ(emojis[1].x, x0 + 20);
    // Drawing a line leaves the cursor alone; moving it down is up to the caller.
    EXPECT_EQ(l.y, 738);
}

}  // namespace
