// PDF files written by `render`, judged by outside tools: qpdf, pdffonts, pdftotext, pdfimages, pdfinfo.
#include "exporting/pdf/render.hpp"

#include <gtest/gtest.h>

#include <hb.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "platform/process.hpp"
#include "temp_dir.hpp"
#include "tool_output.hpp"

namespace {

using namespace tk_core::exporting::pdf;
namespace pdf = tk_core::exporting::pdf;
using tk_core::time::UtcTime;

// Loaded on the first call and shared by all tests here, so every layout and every render works
// from the same list.
const FontList& fonts() {
    static const FontList list = load_fonts();
    return list;
}

const TextStyle body{10, dark, body_font};

class PdfRender : public testing::Test {
protected:
    // Declared before the layout, which takes this directory's path when it is constructed.
    tk_test::TempDir dir;
    Layout layout{fonts(), dir.path(), 612, 792};
    // The fixed time lets the document information test compare the creation date exactly.
    RenderJob job{{}, "Messages", *UtcTime::from_civil(2024, 5, 1, 10, 20, 30)};

    // Renders the layout into a file and gives its path.
    std::string write() {
        auto bytes = render(fonts(), layout, job, layout.page_w, layout.page_h);
        // If rendering fails, the test is marked as failed but goes on with an empty file, because
        // a fatal assertion cannot be used in a function that returns a value.
        EXPECT_TRUE(bytes.has_value());
        std::string path = (dir.path() / "out.pdf").string();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a tool opens it. Each call overwrites the same out.pdf.
        std::ofstream(path, std::ios::binary) << bytes.value_or("");
        return path;
    }

    std::string object(const std::string& path, int n) {
        return tk_test::tool_output("qpdf", {"--show-object=" + std::to_string(n), path});
    }
    // Asks qpdf for the stream's data with its filters undone, so that compressed page contents
    // and character maps can be searched as plain text.
    std::string stream(const std::string& path, int n) {
        return tk_test::tool_output("qpdf", {"--show-object=" + std::to_string(n), "--filtered-stream-data", path});
    }

    // Starts a new page on every call, so two calls give a document of two pages.
    void page_of_text(std::string_view text, TextStyle style = body) {
        layout.new_page();
        layout.para(text, style, layout.left, layout.content_width(), 14);
    }
};

TEST_F(PdfRender, ObjectsAreNumberedAndOrderedAsFixed) {
    page_of_text("First page");
    page_of_text("Second page");
    std::string path = write();
    EXPECT_NE(tk_test::tool_output("qpdf", {"--check", path}).find("No syntax or stream encoding errors"), std::string::npos);
    // Catalog, page tree and information take 1 to 3. The one font in use takes the next five, 4
    // to 8, and each page then takes a pair: the page itself and its content, so 9 and 10, then 11
    // and 12. Other tests here rely on these numbers.
    const std::pair<int, std::string> expected[] = {
        {1, "/Type /Catalog"},        {2, "/Type /Pages"},         {3, "/Title"},
        {4, "/Subtype /Type0"},       {5, "/Subtype /CIDFontType2"}, {6, "/Type /FontDescriptor"},
        {7, "/Length1"},              {8, "/Length"},              {9, "/Type /Page"},
        {10, "/Filter /FlateDecode"}, {11, "/Type /Page"},         {12, "/Filter /FlateDecode"},
    };
    for (const auto& [n, fragment] : expected) {
        SCOPED_TRACE(n);
        EXPECT_NE(object(path, n).find(fragment), std::string::npos) << object(path, n);
    }
    EXPECT_NE(object(path, 9).find("/Contents 10 0 R"), std::string::npos);
    EXPECT_NE(object(path, 2).find("/Kids [ 9 0 R 11 0 R ]"), std::string::npos) << object(path, 2);
    // Object 8 is the font's map from character codes to Unicode, which the text mapping tests
    // below read by that number.
    EXPECT_NE(stream(path, 8).find("/CMapName /Custom"), std::string::npos);

    // Order in the file: the font, each page's content before the page, then tree, catalog, information.
    std::string xref = tk_test::tool_output("qpdf", {"--show-xref", path});
    // An object that the table does not list reads as offset 0, so any but the first in the
    // expected order fails the comparison with the one before it.
    std::map<int, long> offset;
    std::regex entry(R"((\d+)/0: uncompressed; offset = (\d+))");
    for (std::sregex_iterator it(xref.begin(), xref.end(), entry), end; it != end; ++it) {
        offset[std::stoi((*it)[1])] = std::stol((*it)[2]);
    }
    // Numbers and positions differ on purpose: content 10 is written before page 9, and the page
    // tree, number 2, follows the pages it lists.
    std::vector<int> file_order{4, 5, 6, 7, 8, 10, 9, 12, 11, 2, 1, 3};
    for (std::size_t i = 1; i < file_order.size(); ++i) {
        EXPECT_LT(offset[file_order[i - 1]], offset[file_order[i]]) << file_order[i];
    }
}

TEST_F(PdfRender, EveryFontIsEmbeddedSubsetAndMappedToUnicode) {
    page_of_text("Body text مرحبا 日本語");
    page_of_text("Strong", TextStyle{10, dark, strong_font});
    std::string out = tk_test::tool_output("pdffonts", {write()});
    // The last letter of each tag follows the font's id: A is 0, B is 1, C is 2 and E is 4. D is
    // left out because no emoji is drawn here.
    const char* names[] = {"TKAAAA+IBMPlexSans", "TKAAAB+IBMPlexSans-SemiBold", "TKAAAC+DejaVuSans",
                           "TKAAAE+DroidSansFallback"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // The plus sign in the name is escaped to match literally. The three "yes" columns of
        // pdffonts are embedded, subset and mapped to Unicode.
        std::regex row(std::regex_replace(name, std::regex(R"(\+)"), R"(\+)") +
                       R"(\s+CID TrueType\s+Identity-H\s+yes\s+yes\s+yes)");
        EXPECT_TRUE(std::regex_search(out, row)) << out;
    }
    // Two header lines and one line for each of the four fonts, so an additional font fails the
    // test too.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2 + 4) << out;
}

TEST_F(PdfRender, UnusedFontsGetNoObjects) {
    page_of_text("Only body text");
    std::string path = write();
    EXPECT_NE(object(path, 9).find("/Font << /F0 4 0 R >>"), std::string::npos) << object(path, 9);
    EXPECT_EQ(tk_test::tool_output("pdffonts", {path}).find("SemiBold"), std::string::npos);
}

TEST_F(PdfRender, TextExtractsAsItWasGiven) {
    // Covers composed accents, letter pairs that fonts often join into one glyph, several scripts,
    // both directions and punctuation outside ASCII. Each line must come back as the characters
    // that went in, whatever glyphs drew them.
    const std::vector<std::string> lines = {
        "Crème brûlée, naïve café, Ærøskøbing, Łódź",
        "office affluent fjord",
        "Привет, как дела?",
        "Καλημέρα κόσμε",
        "مرحبا بالعالم",
        "שלום עולם",
        "日本語のテキストと中文",
        "Übermäßig 1€ & 5% — “quoted”",
    };
    layout.new_page();
    for (const auto& l : lines) layout.para(l, body, layout.left, layout.content_width(), 14);
    std::string text = tk_test::tool_output("pdftotext", {"-enc", "UTF-8", write(), "-"});
    std::istringstream in(text);
    std::vector<std::string> got;
    for (std::string l; std::getline(in, l);) {
        // pdftotext marks right-to-left lines with embedding controls (U+202A..U+202E).
        l = std::regex_replace(l, std::regex("\xE2\x80[\xAA-\xAE]"), "");
        // pdftotext ends a page with a form feed, which arrives here as a line of its own and is
        // no part of the text.
        if (!l.empty() && l != "\f") got.push_back(l);
    }
    EXPECT_EQ(got, lines);
}

// Runs that a direction override drew against their letters read in stored order, without the
// controls; an emoji inside them reads once; right-to-left letters read as before. (Hebrew forced
// left to right is marked the same way, but pdftotext turns right-to-left letters around even there.)
TEST_F(PdfRender, TurnedRunsExtractInStoredOrder) {
    const std::vector<std::pair<std::string, std::string>> lines = {
        {"invoice\u202Egpj.exe and 12:01", "invoicegpj.exe and 12:01"},
        {"left \u202Eright \U0001F600 end", "left right \U0001F600 end"},
        {"שלום עולם", "שלום עולם"},
    };
    layout.new_page();
    for (const auto& l : lines) layout.para(l.first, body, layout.left, layout.content_width(), 14);
    const std::string path = write();
    EXPECT_NE(tk_test::tool_output("qpdf", {"--check", path}).find("No syntax or stream encoding errors"), std::string::npos);
    std::istringstream in(tk_test::tool_output("pdftotext", {"-enc", "UTF-8", path, "-"}));
    std::vector<std::string> got;
    for (std::string l; std::getline(in, l);) {
        // pdftotext marks right-to-left lines with embedding controls (U+202A..U+202E).
        l = std::regex_replace(l, std::regex("\xE2\x80[\xAA-\xAE]"), "");
        if (!l.empty() && l != "\f") got.push_back(l);
    }
    std::vector<std::string> want;
    for (const auto& l : lines) want.push_back(l.second);
    EXPECT_EQ(got, want);
}

TEST_F(PdfRender, UncoveredCharactersMapToNoText) {
    page_of_text("a\U0010FFFDb");
    std::string map = stream(write(), 8);
    EXPECT_EQ(map.find("<0000> <0"), std::string::npos) << map;
    // The letter "a" in the map, as hexadecimal UTF-16, shows that the covered characters around
    // the uncovered one keep their text.
    EXPECT_NE(map.find("<0061>"), std::string::npos) << map;
}

TEST_F(PdfRender, GlyphMapsToTheFirstNonEmptyTextItWasDrawnWith) {
    layout.new_page();
    pdf::Run first{{}, {}, 10, dark, 1000, body_font};
    first.push_glyph(500, 30, "x");
    // Glyph 31 is first drawn without text and gets "y" only in the second line. The map must hold
    // 0079 for it, so an empty text may not settle the entry, while glyph 30 keeps "x", 0078.
    first.push_glyph(500, 31, "");
    pdf::Run later{{}, {}, 10, dark, 500, body_font};
    later.push_glyph(500, 31, "y");
    layout.draw_line({first}, 54, 700);
    layout.draw_line({later}, 54, 680);
    std::string map = stream(write(), 8);
    EXPECT_NE(map.find("<0078>"), std::string::npos) << map;
    EXPECT_NE(map.find("<0079>"), std::string::npos) << map;
}

TEST_F(PdfRender, ShaperAdvancesBecomeAdjustmentsAboveHalfAUnit) {
    auto font = Font::load(body_font);
    hb_codepoint_t a = 0;
    hb_font_get_nominal_glyph(font->hb_font(), 'A', &a);
    auto gid = static_cast<std::uint16_t>(a);
    const float adv = font->advance(gid);
    layout.new_page();
    pdf::Run run{{}, {}, 10, dark, 0, body_font};
    // The same glyph three times: at the font's own advance, 0.4 units short and 0.6 units short.
    // Only the last is more than half a unit off.
    for (float advance : {adv, adv - 0.4f, adv - 0.6f}) run.push_glyph(advance, gid, "A");
    layout.draw_line({run}, 54, 700);
    std::string content = stream(write(), 10);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(content, m, std::regex(R"(\[(.*)\] TJ)"))) << content;
    // All three glyphs share code 0001, and only the third is followed by a number. TJ subtracts
    // its numbers, in thousandths of the font size, so a positive 0.6 shortens the advance. The
    // pattern also takes 0.59 and on, as the float subtraction may land just below 0.6.
    EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(R"(<0001> <0001> <0001> 0\.(6|59)\d*)"))) << m[1];
    EXPECT_NE(content.find("BT\n0.08 0.08 0.1 rg\n/F0 10 Tf\n1 0 0 1 54 700 Tm\n["), std::string::npos) << content;
}

std::string photo() {
    std::ifstream in(std::string(TK_TEST_DATA_DIR) + "/pdf/photo.jpg", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(PdfRender, OnePictureObjectServesEveryPage) {
    // Put into the map directly, in place of a conversion; the key is the path that the image
    // operation names.
    layout.images["/a/photo.heic"] = Picture{photo(), 32, 24};
    for (int page = 0; page < 3; ++page) {
        layout.new_page();
        // The second page leaves the photo out, so its resources must not list it either.
        if (page != 1) append(layout.pages.back(), Op::Image{"/a/photo.heic", 54, 500, 64, 48});
        append(layout.pages.back(), Op::Image{"/not/converted.png", 54, 400, 64, 48});
    }
    std::string path = write();
    std::string list = tk_test::tool_output("pdfimages", {"-list", path});
    // Captures the page and the object number. The "jpeg" column shows that the photo is stored as
    // JPEG data, not unpacked into pixels.
    std::regex row(R"(\n\s+(\d)\s+\d+\s+image\s+32\s+24\s+rgb\s+3\s+8\s+jpeg\s+no\s+(\d+)\s+0)");
    std::vector<std::pair<std::string, std::string>> uses;
    for (std::sregex_iterator it(list.begin(), list.end(), row), end; it != end; ++it) {
        uses.emplace_back((*it)[1], (*it)[2]);
    }
    EXPECT_EQ(uses, (std::vector<std::pair<std::string, std::string>>{{"1", "4"}, {"3", "4"}})) << list;
    // The photo is object 4 (no text, so no fonts); pages 5, 7, 9 with contents 6, 8, 10.
    EXPECT_NE(object(path, 5).find("/XObject << /I4 4 0 R >>"), std::string::npos) << object(path, 5);
    EXPECT_NE(object(path, 7).find("/XObject << >>"), std::string::npos) << object(path, 7);
    EXPECT_NE(object(path, 9).find("/XObject << /I4 4 0 R >>"), std::string::npos) << object(path, 9);
    std::string content = stream(path, 6);
    // The matrix scales the unit square, in which PDF draws an image, to 64 by 48 points at (54,
    // 500). A thin grey frame of the same rectangle follows, outside the saved state of the image.
    EXPECT_NE(content.find("q\n64 0 0 48 54 500 cm\n/I4 Do\nQ\nq\n0.8 0.8 0.82 RG\n0.5 w\n54 500 64 48 re\nS\nQ"),
              std::string::npos)
        << content;
    EXPECT_EQ(content.find("400"), std::string::npos) << "a picture never converted is not drawn";
}

TEST_F(PdfRender, EmojiBecomeMaskedImagesOncePerGlyph) {
    // The face appears twice and the heart once, the latter asking for its emoji form with U+FE0F.
    page_of_text("\U0001F600 hi \U0001F600 \u2764\uFE0F");
    append(layout.pages.back(), Op::Emoji{54, 300, 10, 10, 0, {}});  // no bitmap: nothing drawn
    std::string path = write();
    std::string list = tk_test::tool_output("pdfimages", {"-list", path});
    std::regex image(R"(\n\s+1\s+\d+\s+image\s+(\d+)\s+(\d+)\s+rgb\s+3\s+8\s+image)");
    // Transparency is kept in a separate grey image, so each colour image needs a matching mask
    // row.
    std::regex smask(R"(\n\s+1\s+\d+\s+smask\s+(\d+)\s+(\d+)\s+gray\s+1\s+8\s+image)");
    auto count = [&](const std::regex& r) {
        return std::distance(std::sregex_iterator(list.begin(), list.end(), r), std::sregex_iterator());
    };
    EXPECT_EQ(count(image), 3) << list;  // the grinning face twice, the heart once
    EXPECT_EQ(count(smask), 3) << list;
    EXPECT_NE(tk_test::tool_output("qpdf", {"--check", path}).find("No syntax or stream encoding errors"), std::string::npos);
    std::string text = tk_test::tool_output("pdftotext", {"-enc", "UTF-8", path, "-"});
    EXPECT_NE(text.find("hi"), std::string::npos);
}

TEST_F(PdfRender, DocumentInformationNamesTitleConversationsAndProduct) {
    struct Case {
        std::vector<std::string> chats;
        std::string title;
        std::string want;
    };
    // No conversation, one and several each word the title differently. The last case has a
    // backslash and parentheses, which are special inside PDF strings, and letters outside ASCII.
    const Case cases[] = {
        {{}, "Messages", "Messages - No conversation"},
        {{"Ana Lima"}, "Export", "Export - Ana Lima"},
        {{"a", "b", "c"}, "Export", "Export - 3 conversations"},
        {{"Grüße (family)"}, "Chat \\ log", "Chat \\ log - Grüße (family)"},
    };
    layout.new_page();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        job.chats = c.chats;
        job.title = c.title;
        // The same one-page layout is rendered again for each case; only the job changes between
        // the calls.
        std::string info = tk_test::tool_output("pdfinfo", {"-isodates", write()});
        auto field = [&](const std::string& name) {
            std::smatch m;
            // A field that pdfinfo does not print gives an empty string, which then fails the
            // comparison. The newline in front is optional so that the first line of the output
            // can match too.
            return std::regex_search(info, m, std::regex("\n?" + name + R"(:\s+([^\n]*)\n)")) ? m[1].str() : "";
        };
        EXPECT_EQ(field("Title"), c.want);
        EXPECT_EQ(field("Creator"), "Threadkeep 0.1.0");
        EXPECT_EQ(field("Producer"), "Threadkeep 0.1.0");
        EXPECT_EQ(field("CreationDate"), "2024-05-01T10:20:30Z");
    }
}

}  // namespace
