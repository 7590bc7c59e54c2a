/*
 * Checks how one message becomes headings, a header line, text, attachment lines, pictures and
 * reactions on the pages. Wording comes from callbacks in BlockWords, which the tests fill with
 * fixed formats so that whole lines can be compared. Each call draws at the layout's cursor and
 * updates a Headings value, which decides whether the next message needs a new day or section
 * heading. The tests therefore keep that value between calls, or reset it when a case must start
 * afresh. Results are read back as recorded operations, grouped into lines by baseline.
 */
#include "exporting/pdf/message_block.hpp"

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <algorithm>

#include "temp_dir.hpp"

namespace {

using namespace tk_core::exporting::pdf;
namespace pdf = tk_core::exporting::pdf;
namespace model = tk_core::model;
using tk_core::time::UtcTime;

// One list serves all tests in the program, as the fixture builds a new Layout from it for each
// test.
const FontList& fonts() {
    static const FontList list = load_fonts();
    return list;
}

template <typename T>
std::vector<T> ops_of(const Page& page) {
    // Operations are copied out in drawing order, so an index into the result tells what was drawn
    // first.
    std::vector<T> out;
    for (const Op& op : page) {
        if (const auto* t = std::get_if<T>(&op.v)) out.push_back(*t);
    }
    return out;
}

// The texts of a page's text operations, neighbouring operations on one baseline joined.
std::vector<std::string> lines_of(const Page& page) {
    std::vector<std::string> out;
    float last_y = -1;
    for (const auto& t : ops_of<Op::Text>(page)) {
        // Exact comparison of floats works here because the parts of one drawn line get the same
        // y. Emoji are operations of another type, so they leave a hole in the joined text instead
        // of a character.
        if (!out.empty() && t.y == last_y) {
            out.back() += t.run.text;
        } else {
            out.push_back(t.run.text);
        }
        last_y = t.y;
    }
    return out;
}

std::vector<std::string> all_lines(const Layout& l) {
    std::vector<std::string> out;
    // Lines are joined one page at a time, since the same baseline can occur on two pages without
    // being one line.
    for (const Page& p : l.pages) {
        auto lines = lines_of(p);
        out.insert(out.end(), lines.begin(), lines.end());
    }
    return out;
}

// Day and hour vary while the rest is fixed: at(1, 9) is 2024-05-01T09:05:07Z. The result is
// dereferenced unchecked, so pass a day that May has and an hour from 0 to 23.
UtcTime at(int day, int hour) { return *UtcTime::from_civil(2024, 5, day, hour, 5, 7); }

BlockWords words() {
    BlockWords w;
    w.time = [](const UtcTime& t) { return t.to_rfc3339(); };
    // In 2024-05-01T09:05:07Z the first ten characters are the date, and the eight from index 11
    // are the clock time.
    w.day = [](const UtcTime& t) { return "Day " + t.to_rfc3339().substr(0, 10); };
    w.clock = [](const UtcTime& t) { return t.to_rfc3339().substr(11, 8); };
    w.sender = [](const model::Message& m) { return m.is_from_me ? std::string("Me") : m.sender_label.str(); };
    w.reactor = [](std::string_view name) { return "Label of " + std::string(name); };
    w.history = [](const model::Message& m) {
        // History is reported only for edited messages here, so an unsent mark alone adds no
        // history line.
        return m.history->edited_at ? std::vector<std::string>{"Edited once"} : std::vector<std::string>{};
    };
    w.section = [](std::string_view service) { return service == "WhatsApp" ? "WhatsApp" : "Messages (iMessage and SMS)"; };
    // By default no reply target is found; a test that needs one replaces this callback.
    w.reply_target = [](std::string_view) { return nullptr; };
    w.number = [](const model::Message& m) { return m.number; };
    return w;
}

model::Message message(std::uint64_t number, UtcTime date, std::string text, std::string service = "iMessage") {
    model::Message m;
    m.number = number;
    m.date = date;
    m.text = std::move(text);
    m.service = std::move(service);
    m.sender_label = "Anna";
    m.sender_handle = "+15550001";
    return m;
}

// Gives each test a fresh page and fresh headings. The folder is declared before the layout
// because the layout's initialiser uses its path; swapping them would read a folder that isn't
// constructed yet.
class PdfMessageBlock : public testing::Test {
protected:
    tk_test::TempDir dir;
    Layout layout{fonts(), dir.path(), 612, 792};
    BlockOptions options;
    BlockWords w = words();
    Headings last;

    void SetUp() override { layout.new_page(); }
    // Passing the same headings each time makes successive calls behave like one running export,
    // where a day already printed isn't printed again.
    void block(const model::Message& m) { message_block(layout, options, w, m, last); }
};

TEST(PdfAttachmentLine, SizesInBytesKilobytesAndMegabytes) {
    struct Case {
        std::uint64_t size;
        std::optional<std::string> type;
        std::string expected;
    };
    // Units are steps of 1000, and a size of 0 is left out altogether. The unit is chosen before
    // rounding, so 999,999 bytes stays in kilobytes and reads 1000 KB, while one byte more gives
    // 1.0 MB. Megabytes carry one decimal: 25,340,000 becomes 25.3 MB.
    const Case cases[] = {
        {0, "image/jpeg", "a.jpg · image/jpeg"},
        {999, "image/jpeg", "a.jpg · image/jpeg · 999 bytes"},
        {1'000, "image/jpeg", "a.jpg · image/jpeg · 1 KB"},
        {999'999, "image/jpeg", "a.jpg · image/jpeg · 1000 KB"},
        {1'000'000, "image/jpeg", "a.jpg · image/jpeg · 1.0 MB"},
        {25'340'000, std::nullopt, "a.jpg · unknown type · 25.3 MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        model::Attachment a;
        a.name = "a.jpg";
        a.mime_type = c.type;
        a.size = c.size;
        EXPECT_EQ(attachment_description(a), c.expected);
    }
}

TEST(PdfReplyNote, QuotesSeventyCharactersAndMarksOnlyACut) {
    struct Case {
        const char* name;
        std::string text;
        std::string quoted;
    };
    std::string accents;
    // Each of these letters takes two bytes in UTF-8, so the string has 70 characters but 140
    // bytes. A limit counted in bytes would cut it in half.
    for (int i = 0; i < 70; ++i) accents += "é";
    const Case cases[] = {
        {"69 characters", std::string(69, 'a'), std::string(69, 'a')},
        {"exactly 70", std::string(70, 'b'), std::string(70, 'b')},
        {"71 is cut", std::string(71, 'c'), std::string(70, 'c') + "…"},
        {"characters, not bytes", accents + "x", accents + "…"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model::Message target;
        target.text = c.text;
        // The number is padded to five digits, so 12 prints as #00012.
        EXPECT_EQ(reply_note(&target, 12), "Reply to #00012: “" + c.quoted + "”");
    }
    EXPECT_EQ(reply_note(nullptr, 0), "Reply to a message that is not in this export");
}

TEST_F(PdfMessageBlock, DayAndSectionHeadingsPrintWhenTheyChange) {
    options.app_sections = true;
    block(message(1, at(1, 9), "one"));
    block(message(2, at(1, 10), "two"));
    block(message(3, at(2, 9), "three"));
    block(message(4, at(2, 10), "four", "WhatsApp"));
    auto lines = all_lines(layout);
    // The day is printed again under WhatsApp although May 2 already had a heading: a new section
    // starts its days over. The second message shares both day and section with the first and adds
    // nothing.
    const std::vector<std::string> headings = {"Messages (iMessage and SMS)", "Day 2024-05-01", "Day 2024-05-02",
                                               "WhatsApp", "Day 2024-05-02"};
    std::vector<std::string> got;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(got),
                 [](const std::string& s) { return s.starts_with("Day ") || s == "WhatsApp" || s.starts_with("Messages ("); });
    EXPECT_EQ(got, headings);
}

TEST_F(PdfMessageBlock, HeaderCarriesTheChosenMetaParts) {
    struct Case {
        const char* name;
        BlockOptions options;
        model::Message m;
        std::string header;
    };
    BlockOptions bare;
    // With numbers, full timestamps and service all off, the header still shows the clock time,
    // and the day heading above supplies the date.
    bare.message_numbers = bare.timestamp_every_message = bare.show_service = false;
    auto changed = message(7, at(1, 9), "x");
    changed.history.edit().edited_at = at(1, 10);
    changed.history.edit().unsent_at = at(1, 11);
    changed.history.edit().in_recently_deleted = true;
    auto mine = message(8, at(1, 9), "x");
    mine.is_from_me = true;
    const Case cases[] = {
        {"only the clock", bare, message(5, at(1, 9), "x"), "Anna  +15550001   09:05:07"},
        {"everything", BlockOptions{}, changed,
         "Anna  +15550001   #00007 · 2024-05-01T09:05:07Z · iMessage · Edited 10:05:07 · Unsent 11:05:07 · In Recently Deleted"},
        {"from me: no handle", BlockOptions{}, mine, "Me   #00008 · 2024-05-01T09:05:07Z · iMessage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        layout.pages.clear();
        layout.new_page();
        // Without this reset the later cases would print no day heading, as they fall on the same
        // day, and the header would no longer be at index 1.
        last = {};
        message_block(layout, c.options, w, c.m, last);
        auto lines = all_lines(layout);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], c.header);
    }
}

TEST_F(PdfMessageBlock, LongSenderNameSplitsTheHeaderIntoTwoParagraphs) {
    auto m = message(3, at(1, 9), "hello");
    // Ninety wide letters leave no room for the details beside the name, so these get a paragraph
    // of their own between the name and the text.
    m.sender_label = std::string(90, 'N');
    block(m);
    auto lines = all_lines(layout);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[lines.size() - 2], "#00003 · 2024-05-01T09:05:07Z · iMessage");
}

TEST_F(PdfMessageBlock, ReplyHistoryAttachmentsAndReactionsInOrder) {
    auto target = message(1, at(1, 8), "the question");
    // The callback hands out a pointer to the local message above, which must stay alive for as
    // long as blocks are drawn with it.
    w.reply_target = [&](std::string_view guid) { return guid == "G1" ? &target : nullptr; };
    auto m = message(2, at(1, 9), "the answer");
    m.reply_to = "G1";
    m.history.edit().edited_at = at(1, 9);
    // The three attachments cover the three states, each with its own wording. The second has
    // neither type nor size, so it prints as unknown type with the size left out.
    model::Attachment gone{"b.pdf", "application/pdf", std::nullopt, 2'000, false, model::AttachmentState::missing};
    model::Attachment left{"c.mov", std::nullopt, std::nullopt, 0, false, model::AttachmentState::left_out};
    model::Attachment here{"d.txt", "text/plain", "/nowhere/d.txt", 10, false, model::AttachmentState::present};
    m.attachments = {gone, left, here};
    m.reactions.edit() = {{"Loved", std::nullopt, "Ben", at(1, 9), false}, {"Reacted", std::string("🎉"), "", at(1, 9), true}};
    block(m);
    auto lines = all_lines(layout);
    const std::vector<std::string> expected = {
        "Reply to #00001: “the question”",
        "the answer",
        "Edited once",
        "[Attachment not in this copy: b.pdf · application/pdf · 2 KB]",
        "[Attachment left out when loading: c.mov · unknown type]",
        "[Attachment: d.txt · text/plain · 10 bytes]",
        "Loved by Label of Ben · Reacted  by Me",  // the emoji is drawn as a picture
    };
    // The day heading and the header make up the two extra lines in front.
    ASSERT_EQ(lines.size(), 2 + expected.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), expected);
    EXPECT_EQ(ops_of<Op::Emoji>(layout.pages[0]).size(), 1u);
    w.reply_target = [](std::string_view) { return nullptr; };
    block(m);
    // The second block falls on the same day and so has no day heading. Its header follows the
    // first block's nine lines at index 9, and the reply note comes at index 10.
    EXPECT_EQ(all_lines(layout)[2 + expected.size() + 1], "Reply to a message that is not in this export");
}

// Outside texts holding direction marks (a file or sender name) turn only themselves, as the
// bidirectional algorithm orders them, never the line's own fields after them; the marks draw nothing.
TEST_F(PdfMessageBlock, DirectionMarksInOutsideTextsStayInsideThem) {
    struct Case {
        const char* name;
        model::Message m;
        std::string expected;
    };
    auto with_attachment = message(1, at(1, 9), "");
    // U+202E makes the characters after it run right to left, so gpj.exe is drawn as exe.jpg. The
    // type and size after the name must keep their normal order.
    with_attachment.attachments = {
        {"\u202Egpj.exe", "application/x-msdownload", std::nullopt, 2'000, false, model::AttachmentState::missing}};
    auto with_reactions = message(2, at(1, 9), "");
    // The callback puts its own words before the name, so only Ben is turned, into neB, and the
    // second reaction stays as it was.
    with_reactions.reactions.edit() = {{"Loved", std::nullopt, "\u202EBen", at(1, 9), false},
                                       {"Liked", std::nullopt, "", at(1, 9), true}};
    const Case cases[] = {
        {"attachment", with_attachment, "[Attachment not in this copy: exe.jpg · application/x-msdownload · 2 KB]"},
        {"reactions", with_reactions, "Loved by Label of neB · Liked by Me"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        layout.pages.clear();
        layout.new_page();
        block(c.m);
        auto lines = all_lines(layout);
        ASSERT_FALSE(lines.empty());
        // The headings aren't reset between these cases, so the number of lines differs; the line
        // under test is the last one in both.
        EXPECT_EQ(lines.back(), c.expected);
    }
}

TEST_F(PdfMessageBlock, CallsAndEventsAreOneLineEach) {
    auto call = message(4, at(1, 9), "Outgoing voice call, 2 min");
    call.kind = model::MessageKind::call;
    // The reaction and the attachment are there to show that a call's single line leaves them out.
    call.reactions.edit() = {{"Loved", std::nullopt, "Ben", at(1, 9), false}};
    call.attachments = {{"x.jpg", "image/jpeg", std::nullopt, 5, false, model::AttachmentState::missing}};
    auto event = message(5, at(1, 10), "Anna named the conversation");
    event.kind = model::MessageKind::event;
    block(call);
    block(event);
    options.message_numbers = false;
    block(event);
    auto lines = all_lines(layout);
    // A call gets the word Call before its text, an event does not. Both use the short clock time,
    // and turning numbers off removes just the number and its separator.
    EXPECT_EQ(lines, (std::vector<std::string>{"Day 2024-05-01", "#00004 · 09:05:07 · Call · Outgoing voice call, 2 min",
                                               "#00005 · 10:05:07 · Anna named the conversation",
                                               "10:05:07 · Anna named the conversation"}));
    EXPECT_TRUE(ops_of<Op::Image>(layout.pages[0]).empty());
}

TEST_F(PdfMessageBlock, SideBarOnlyWhenTheBlockStaysOnOnePage) {
    auto mine = message(1, at(1, 9), "short");
    mine.is_from_me = true;
    block(mine);
    auto bars = ops_of<Op::Rect>(layout.pages[0]);
    ASSERT_EQ(bars.size(), 2u);  // the day rule, then the bar
    const RectOp& bar = bars[1];
    EXPECT_FLOAT_EQ(bar.x, layout.left + 2);
    EXPECT_FLOAT_EQ(bar.w, 2);
    EXPECT_EQ(bar.color, blue);
    // The bar ends 2 pt above the cursor left by the block, and it also starts 2 pt below the
    // block's top.
    EXPECT_FLOAT_EQ(bar.y, layout.y + 2);
    const float top = bar.y + bar.h + 2;  // the block's top, 2 pt above the bar
    EXPECT_GT(top, layout.y);
    std::string long_text;
    // A hundred and twenty lines can't fit on one page, so this block gets no bar at all. It
    // shares its day with the first message, so no day rule is added and page one keeps its two
    // rectangles.
    for (int i = 0; i < 120; ++i) long_text += "a long message line\n";
    block(message(2, at(1, 10), long_text));
    ASSERT_GE(layout.pages.size(), 2u);
    for (std::size_t p = 1; p < layout.pages.size(); ++p) EXPECT_TRUE(ops_of<Op::Rect>(layout.pages[p]).empty());
    EXPECT_EQ(ops_of<Op::Rect>(layout.pages[0]).size(), 2u);
}

std::string png_file(const tk_test::TempDir& dir, const std::string& name, int w, int h) {
    // Three bytes per pixel, all mid grey; the row length given to the writer must match, hence w
    // * 3.
    std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3, 128);
    auto path = dir / name;
    stbi_write_png(path.c_str(), w, h, 3, px.data(), w * 3);
    return path.string();
}

TEST_F(PdfMessageBlock, PicturesAreConvertedOnceFitAndDrawn) {
    tk_test::TempDir photos;
    const std::string big = png_file(photos, "big.png", 4000, 3000);
    const std::string small = png_file(photos, "small.png", 100, 50);
    const std::string broken = photos.write("broken.png", "not a picture").string();
    auto with = [](std::string path, std::string type = "image/png") {
        auto m = message(1, at(1, 9), "");
        m.attachments = {{"p", type, path, 10, false, model::AttachmentState::present}};
        return m;
    };
    block(with(big));
    block(with(small));
    // The same path again draws a third picture but adds no entry to the image map, which is keyed
    // by path.
    block(with(big));
    block(with(broken));
    block(with(small, "image"));  // not an image type
    options.include_images = false;
    block(with(small));
    ASSERT_EQ(layout.images.size(), 2u);
    // The 4000 × 3000 picture is stored scaled by 0.16 to 640 × 480 pixels, then drawn at 200 ×
    // 150 pt, keeping its 4:3 shape.
    EXPECT_EQ(layout.images.at(big).width, 640u);
    EXPECT_EQ(layout.images.at(big).height, 480u);
    std::vector<ImageOp> images;
    for (const Page& p : layout.pages) {
        auto on_page = ops_of<Op::Image>(p);
        images.insert(images.end(), on_page.begin(), on_page.end());
    }
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0].path, big);
    EXPECT_FLOAT_EQ(images[0].w, 200);
    EXPECT_FLOAT_EQ(images[0].h, 150);
    EXPECT_FLOAT_EQ(images[0].x, layout.left + 10);
    EXPECT_EQ(images[1].path, small);
    // A picture smaller than the limit is not enlarged: 100 × 50 pixels become 100 × 50 pt.
    EXPECT_FLOAT_EQ(images[1].w, 100);
    EXPECT_FLOAT_EQ(images[1].h, 50);
    EXPECT_EQ(images[2].path, big);
    auto lines = all_lines(layout);
    // Six blocks were drawn, and the one typed "image" reads differently, which leaves five. The
    // text line appears whether or not a picture follows, even for the broken file and with images
    // turned off.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Attachment: p · image/png · 10 bytes]"), 5);
}

}  // namespace
