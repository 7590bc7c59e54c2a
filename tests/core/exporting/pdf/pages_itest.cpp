// The pages after the messages and the running footer, read back from the PDF with pdftotext.
#include "exporting/pdf/pages.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "exporting/pdf/render.hpp"
#include "platform/process.hpp"
#include "temp_dir.hpp"
#include "tool_output.hpp"

namespace {

using namespace tk_core::exporting::pdf;
namespace pdf = tk_core::exporting::pdf;
using tk_core::time::UtcTime;

// Shared by the layouts and by the renderer, which need the same list because runs refer to fonts
// by their index in it.
const FontList& fonts() {
    static const FontList list = load_fonts();
    return list;
}

template <typename T>
std::vector<T> ops_of(const Page& page) {
    std::vector<T> out;
    for (const Op& op : page) {
        if (const auto* t = std::get_if<T>(&op.v)) out.push_back(*t);
    }
    return out;
}

// Holds a letter-size layout that tests fill directly, then render to a file and read back as
// text. It starts without pages, so a test calls new_page before drawing.
class PdfPages : public testing::Test {
protected:
    tk_test::TempDir dir;
    Layout layout{fonts(), dir.path(), letter.width, letter.height};

    // The text of each page, as pdftotext reads the rendered file, whitespace runs made single spaces.
    std::vector<std::string> page_texts() {
        auto bytes = render(fonts(), layout, RenderJob{{}, "Messages", *UtcTime::from_civil(2024, 5, 1, 10, 20, 30)},
                            layout.page_w, layout.page_h);
        // An ASSERT can't be used in a function that returns a value, so a failed render is
        // recorded here and the code goes on with empty bytes.
        EXPECT_TRUE(bytes.has_value());
        std::string path = (dir.path() / "out.pdf").string();
        // The unnamed stream closes at the end of this statement, so the file is complete before
        // the tools open it.
        std::ofstream(path, std::ios::binary) << bytes.value_or("");
        tk_test::tool_output("qpdf", {"--check", path});
        std::string text = tk_test::tool_output("pdftotext", {"-enc", "UTF-8", path, "-"});
        std::vector<std::string> pages;
        std::istringstream in(text);
        // pdftotext ends each page with a form feed, so splitting there gives one entry per page
        // and no empty one after the last.
        for (std::string page; std::getline(in, page, '\f');) {
            // Line breaks become spaces too, which lets an expected sentence match even where the
            // page wraps it. A page's text usually ends in one space for the same reason.
            pages.push_back(std::regex_replace(page, std::regex("\\s+"), " "));
        }
        return pages;
    }
};

TEST_F(PdfPages, FooterNumbersEveryPageWithOrWithoutStamps) {
    struct Case {
        const char* name;
        std::string prefix;
        std::uint64_t start;
        std::vector<std::string> right;
    };
    // A stamp is the prefix and a six-digit number that rises by one per page from the start
    // value. An empty prefix turns stamps off, although a start of 7 is still given.
    const Case cases[] = {
        {"stamps", "ABC", 7, {"ABC000007 Page 1 of 3", "ABC000008 Page 2 of 3", "ABC000009 Page 3 of 3"}},
        {"no prefix", "", 7, {"Page 1 of 3", "Page 2 of 3", "Page 3 of 3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        layout.pages.clear();
        // All pages must exist before the footers are drawn, since each one states the total.
        for (int i = 0; i < 3; ++i) layout.new_page();
        footers(layout, {"Messages", "Anna", "0A1B2C3D", c.prefix, c.start});
        auto pages = page_texts();
        ASSERT_EQ(pages.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NE(pages[i].find("Messages · Anna · Export 0A1B2C3D"), std::string::npos) << pages[i];
            EXPECT_NE(pages[i].find(c.right[i]), std::string::npos) << pages[i];
            // Without a prefix no padded number may appear. With one, three pages from 7 stop at
            // 9, so a stamp in the tens such as ABC000010 would mean miscounting.
            EXPECT_EQ(pages[i].find(c.prefix.empty() ? "000007" : "ABC00001"), std::string::npos);
        }
        for (const Page& p : layout.pages) {
            auto rects = ops_of<Op::Rect>(p);
            ASSERT_EQ(rects.size(), 1u);
            // The rule lies 44 pt above the paper's edge and spans the 504 pt between the side
            // margins.
            EXPECT_FLOAT_EQ(rects[0].y, 44);
            EXPECT_FLOAT_EQ(rects[0].h, 0.5f);
            EXPECT_FLOAT_EQ(rects[0].w, 612 - 108);
        }
    }
}

TEST_F(PdfPages, LongTitleIsCutBeforeThePageNumber) {
    layout.new_page();
    // The sixty wide letters alone overfill the line, so the cut falls among them and the tail is
    // lost whole.
    footers(layout, {std::string(60, 'W') + " and a long tail", "Conversation", "0A1B2C3D", "STAMP", 1});
    auto texts = ops_of<Op::Text>(layout.pages[0]);
    ASSERT_EQ(texts.size(), 2u);
    const TextOp& left = texts[0];
    const TextOp& right = texts[1];
    EXPECT_FLOAT_EQ(left.x, 54);
    EXPECT_FLOAT_EQ(right.x + right.run.width, 612 - 54);
    // The title must stop at least 20 pt before the right-hand text. The next check allows less
    // than 40 pt, so cutting far more than needed would show up.
    EXPECT_LE(left.x + left.run.width, right.x - 20);
    EXPECT_GT(left.x + left.run.width, right.x - 40);  // cut a glyph at a time, not more
    // Text and glyphs must be shortened together: one W is left for each glyph still in the run.
    EXPECT_EQ(left.run.text, std::string(left.run.glyphs.size(), 'W'));
    auto pages = page_texts();
    EXPECT_NE(pages[0].find("STAMP000001 Page 1 of 1"), std::string::npos);
}

TEST(PdfPageStamp, CountsInSixtyFourBits) {
    // The number is the start plus the page index, 7 + 2 = 9, padded to six digits. Longer numbers
    // are printed in full.
    EXPECT_EQ(page_stamp("X", 7, 2), "X000009");
    EXPECT_EQ(page_stamp("", 0, 0), "000000");
    EXPECT_EQ(page_stamp("X", 4'294'967'295, 1), "X4294967296");
    // Adding 3 to the largest 64-bit value stays at that value; wrapping round would give a small
    // number already used by another page.
    EXPECT_EQ(page_stamp("X", 18'446'744'073'709'551'615u, 3), "X18446744073709551615");
}

TEST(PdfConversationLabel, NamesNoneOneOrHowMany) {
    EXPECT_EQ(conversation_label({}), "No conversation");
    EXPECT_EQ(conversation_label({"Anna"}), "Anna");
    // From two conversations on, the names give way to a count, which keeps the label short.
    EXPECT_EQ(conversation_label({"Anna", "Ben", "Cleo"}), "3 conversations");
}

TEST_F(PdfPages, IntegrityRecordListsEveryHash) {
    const std::string h1(64, 'a'), h2(64, 'b'), content(64, 'c');
    layout.new_page();
    integrity_record(layout, {{{"chat.db", 1'234'567, h1, "hashed when the app opened this copy, 2024-05-01 10:00:00 +00:00", "Messages on this Mac"},
                               {"Manifest.db", 99, h2, "hashed when the app opened this copy", "Anna's iPhone"}},
                              content,
                              42,
                              1,
                              42,
                              "0A1B2C3D"});
    auto pages = page_texts();
    // The record opens a page of its own after the one already there, so it is read from index 1.
    ASSERT_EQ(pages.size(), 2u);
    const std::string& p = pages[1];
    // Each phrase is searched for separately, so their order on the page isn't checked. Sizes
    // print without separators: 1,234,567 reads 1234567.
    const std::vector<std::string> wanted = {
        "Integrity record",
        "Source file chat.db",
        "SHA-256 " + h1,
        "1234567 bytes, hashed when the app opened this copy, 2024-05-01 10:00:00 +00:00 (Messages on this Mac)",
        "Source file Manifest.db",
        "SHA-256 " + h2,
        "99 bytes, hashed when the app opened this copy (Anna's iPhone)",
        "Content hash SHA-256 " + content,
        "42 included, numbered #00001 to #00042",
        "Export ID 0A1B2C3D",
        "On this computer: sha256sum \"<file name>\"",
    };
    for (const std::string& want : wanted) {
        EXPECT_NE(p.find(want), std::string::npos) << want << "\n in: " << p;
    }
}

TEST_F(PdfPages, DeclarationNamesTheSourcesAndMovesSignatureLinesWhole) {
    struct Case {
        const char* name;
        std::size_t sources;
        std::string sentence;
    };
    // The choice between "source was" and "sources were" follows the count, not the description,
    // which is the same in both cases. Its first letter turns lower case because it stands inside
    // a sentence.
    const Case cases[] = {
        {"one source", 1, "The source was: messages on Anna's Mac."},
        {"two sources", 2, "The sources were: messages on Anna's Mac."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        layout.pages.clear();
        layout.new_page();
        declaration(layout, {"Wednesday, May 1, 2024", c.sources, "Messages on Anna's Mac", 12, "0A1B2C3D"});
        auto pages = page_texts();
        ASSERT_EQ(pages.size(), 2u);
        EXPECT_NE(pages[1].find("1. On Wednesday, May 1, 2024, I exported the text messages shown in this document using "
                                "Threadkeep version 0.1.0. " + c.sentence),
                  std::string::npos)
            << pages[1];
        EXPECT_NE(pages[1].find("2. The export contains 12 messages"), std::string::npos);
        EXPECT_NE(pages[1].find("The export ID is 0A1B2C3D."), std::string::npos);
        EXPECT_NE(pages[1].find("Signature Printed name Date and place"), std::string::npos);
    }
    // However far the statements reach down, every line to sign on keeps 14 pt above the bottom margin and
    // has its label right below it on the same page.
    for (int words = 0; words < 400; words += 9) {
        layout.pages.clear();
        layout.new_page();
        std::string summary;
        // Nine more words per round lengthen the first statement step by step, so the lines to
        // sign on land at many different heights, including close to a page break.
        for (int i = 0; i < words; ++i) summary += "source ";
        declaration(layout, {"Wednesday, May 1, 2024", 1, summary, 1, "0A1B2C3D"});
        int lines = 0;
        for (const Page& page : layout.pages) {
            auto texts = ops_of<Op::Text>(page);
            for (const auto& r : ops_of<Op::Rect>(page)) {
                // A width of 260 pt marks a line to sign on; other rectangles are skipped.
                if (r.w != 260) continue;
                ++lines;
                // The hundredth of a point allows for rounding in float sums.
                EXPECT_GE(r.y, layout.bottom + 14 - 0.01f) << words;
                EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const TextOp& t) {
                    // The label must start at the left margin with its baseline less than 14 pt
                    // below the line. Only this page's texts are searched, so a label pushed to
                    // the next page counts as missing.
                    return t.x == layout.left && t.y < r.y && t.y > r.y - 14;
                })) << words;
            }
        }
        // One line each for signature, printed name, and date and place, none lost or repeated at
        // a break.
        EXPECT_EQ(lines, 3);
    }
}

TEST_F(PdfPages, ComparisonPrintsAtMostFourHundredOfEachList) {
    struct Case {
        const char* name;
        std::size_t gone;
        bool closing_note;
    };
    // The limit itself is still complete: 400 entries are all printed and need no note, 401 lose
    // the last one and do.
    const Case cases[] = {{"401 gone", 401, true}, {"400 gone", 400, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tk_core::exporting::compare::Comparison cmp;
        cmp.earlier.export_id = "EARLIER1";
        // The full stop ends each number, so a search for "gone 1." can't match "gone 10." by
        // accident.
        for (std::size_t i = 1; i <= c.gone; ++i) cmp.gone.push_back({i, "2024-05-01T10:00:00+00:00", fmt::format("gone {}.", i), "EARLIER1"});
        // This entry has a present number, 7, and so prints both numbers; the next has none and
        // shows just the earlier one.
        cmp.changed.push_back({402, 7, "2024-05-02T10:00:00+00:00", "was this", "is that", ""});
        // A message an export of the series behind it held is named by that export.
        cmp.changed.push_back({403, std::nullopt, "2024-05-03T10:00:00+00:00", "old words", "new words", "EARLIER0"});
        layout.pages.clear();
        layout.new_page();
        comparison_pages(layout, cmp);
        std::string all;
        for (const auto& p : page_texts()) all += p;
        EXPECT_NE(all.find("Changes since export EARLIER1"), std::string::npos);
        // The heading gives the full count, 401 in the first case, even though 400 entries are
        // printed.
        EXPECT_NE(all.find(fmt::format("Not found now ({})", c.gone)), std::string::npos);
        EXPECT_NE(all.find("Earlier #00001 · 2024-05-01T10:00:00+00:00 UTC gone 1."), std::string::npos);
        EXPECT_NE(all.find("gone 400."), std::string::npos);
        EXPECT_EQ(all.find("gone 401."), std::string::npos);
        EXPECT_NE(all.find("Text changed (2) Earlier #00402, now #00007 · 2024-05-02T10:00:00+00:00 UTC Then: was "
                           "this Now: is that Export EARLIER0 #00403 · 2024-05-03T10:00:00+00:00 UTC Then: old words Now: new "
                           "words"),
                  std::string::npos);
        // Comparing the search result with the flag covers both directions: the note must be there
        // in one case and absent in the other.
        EXPECT_EQ(all.find("Only the first 400 of each list are printed here; the full list is in the comparison CSV "
                           "next to this file.") != std::string::npos,
                  c.closing_note);
    }
}

TEST_F(PdfPages, NoMessagesNoteStandsAlone) {
    layout.new_page();
    no_messages_note(layout);
    footers(layout, {"Messages", "No conversation", "0A1B2C3D", "", 1});
    auto pages = page_texts();
    // The note goes on the current page and opens no new one, so it shares that page with the
    // footer.
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0], "No messages matched the selected conversations and filters. Messages · No conversation · "
                        "Export 0A1B2C3D Page 1 of 1 ");
}

TEST(PdfScratchFolder, PrivateExclusiveAndRemovedWithItsContent) {
    tk_test::TempDir dir;
    std::filesystem::path made;
    {
        auto folder = ScratchFolder::create(dir.path(), 4242, "0A1B2C3D");
        ASSERT_TRUE(folder) << folder.error().message();
        // The path is copied out of the inner block so that it can still be checked once the
        // folder object is gone.
        made = folder->path();
        EXPECT_EQ(made, dir / "tk-pdf-4242-0A1B2C3D");
        struct stat st{};
        // lstat looks at the entry itself, so a link to a directory would not pass as one.
        ASSERT_EQ(::lstat(made.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // A file inside makes the removal prove itself on a folder that isn't empty.
        std::ofstream(made / "img0.jpg") << "x";
        // The name depends on the number and the export id, so the same pair collides while the
        // first folder exists. The second request fails instead of sharing it.
        auto again = ScratchFolder::create(dir.path(), 4242, "0A1B2C3D");
        EXPECT_FALSE(again);
    }
    // Leaving the block destroyed the owner, which took the folder and the picture in it along.
    EXPECT_FALSE(std::filesystem::exists(made));
    // A link planted under the name is refused and left alone, and what it points at is untouched.
    std::filesystem::create_directory(dir / "target");
    std::filesystem::create_directory_symlink(dir / "target", dir / "tk-pdf-1-X");
    EXPECT_FALSE(ScratchFolder::create(dir.path(), 1, "X"));
    // A refused request must not clean up under that name, since the entry there isn't its own.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "tk-pdf-1-X"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "target"));
}

}  // namespace
