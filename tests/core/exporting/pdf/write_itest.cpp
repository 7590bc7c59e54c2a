// A whole PDF written by `write`, read back with qpdf, pdfinfo and pdftotext.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "exporting/pdf/pages.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "temp_dir.hpp"
#include "tool_output.hpp"

namespace {

using namespace tk_core::exporting::pdf;
namespace model = tk_core::model;
using tk_core::time::UtcTime;

// Times are cut from their RFC 3339 text: 2024-05-01T09:00:00Z gives "Day 2024-05-01" from its
// first 10 characters and the clock 09:00:00 from the 8 at offset 11. Tests below search for these
// exact forms.
BlockWords words() {
    BlockWords w;
    w.time = [](const UtcTime& t) { return t.to_rfc3339(); };
    w.day = [](const UtcTime& t) { return "Day " + t.to_rfc3339().substr(0, 10); };
    w.clock = [](const UtcTime& t) { return t.to_rfc3339().substr(11, 8); };
    w.sender = [](const model::Message& m) { return m.is_from_me ? std::string("Me") : m.sender_label.str(); };
    w.reactor = [](std::string_view name) { return std::string(name); };
    w.history = [](const model::Message&) { return std::vector<std::string>{}; };
    w.section = [](std::string_view) { return std::string("Messages (iMessage and SMS)"); };
    w.reply_target = [](std::string_view) { return nullptr; };
    w.number = [](const model::Message& m) { return m.number; };
    return w;
}

// Numbers run one above the index, with 50 messages to a day: 120 messages fill May 1 and 2 and
// put 20 on May 3. The date is dereferenced unchecked, so n must stay within May, at most 1550.
std::vector<model::Message> messages(std::size_t n) {
    std::vector<model::Message> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i].number = i + 1;
        out[i].date = *UtcTime::from_civil(2024, 5, 1 + int(i / 50), 9, 0, 0);
        // Indexes 0, 7, 14 and so on get 300 letters glued to their number, one long unbroken word
        // for the layout to deal with.
        out[i].text = "Message text number " + std::to_string(i + 1) + (i % 7 == 0 ? std::string(300, 'x') : "");
        out[i].sender_label = "Anna";
        out[i].is_from_me = i % 2;
    }
    return out;
}

// Cover, integrity record and declaration are filled in here; tests that want message pages alone
// reset() them. The export ID also goes into the name of the scratch folder, which the failure
// test below relies on.
Document document(const std::vector<model::Message>& msgs) {
    Document d;
    d.export_id = "0A1B2C3D";
    d.info = {{"Anna"}, "Message export", *UtcTime::from_civil(2024, 5, 9, 10, 0, 0)};
    d.cover = CoverRows{{"Export ID", "0A1B2C3D"}};
    d.conversation = "Anna";
    d.messages = msgs;
    d.block_words = words();
    d.integrity = IntegrityFacts{{}, std::string(64, 'c'), msgs.size(), 1, msgs.size(), "0A1B2C3D"};
    d.declaration = DeclarationFacts{"May 9, 2024", 1, "Messages", msgs.size(), "0A1B2C3D"};
    d.footer = {"Message export", "Anna", "0A1B2C3D", "TK", 1};
    return d;
}

TEST(PdfWrite, WholeDocumentReadsBackInOrderWithFootersOnEveryPage) {
    tk_test::TempDir dir;
    auto msgs = messages(120);
    std::vector<std::pair<std::string, float>> phases;
    auto pages = write(document(msgs), dir.path(), dir / "out.pdf",
                       [&](std::string_view p, float f) { phases.emplace_back(p, f); });
    ASSERT_TRUE(pages) << pages.error().message();
    const std::string path = (dir / "out.pdf").string();
    tk_test::tool_output("qpdf", {"--check", path});
    std::string info = tk_test::tool_output("pdfinfo", {path});
    EXPECT_TRUE(std::regex_search(info, std::regex("\nPages: +" + std::to_string(*pages) + "\n"))) << info;
    std::string text = tk_test::tool_output("pdftotext", {"-enc", "UTF-8", path, "-"});
    std::size_t at = 0;
    for (const auto& m : msgs) {
        std::string first_words = m.text.substr(0, m.text.find('x'));
        while (!first_words.empty() && first_words.back() == ' ') first_words.pop_back();
        std::size_t found = text.find(first_words + (m.text.size() > first_words.size() ? "" : "\n"), at);
        ASSERT_NE(found, std::string::npos) << m.number;
        at = found;
    }
    // pdftotext ends a page with a form feed, so getline yields one page at a time. Pieces without
    // text are not counted, so a blank page would show as a mismatch with *pages after the loop.
    std::istringstream in(text);
    std::uint64_t page = 0;
    for (std::string one; std::getline(in, one, '\f');) {
        if (one.find_first_not_of(" \n") == std::string::npos) continue;
        ++page;
        // Stamp and page number may come out in separate columns or lines; with white space
        // collapsed they can be searched as one string.
        one = std::regex_replace(one, std::regex("\\s+"), " ");
        char stamp[32];
        // Page 7 of 12 must read "TK000007 Page 7 of 12", from the prefix and first number in
        // document()'s footer. Six digits are a minimum width, and 32 bytes hold even the longest
        // 64-bit number.
        std::snprintf(stamp, sizeof stamp, "TK%06llu", static_cast<unsigned long long>(page));
        EXPECT_NE(one.find(std::string(stamp) + " Page " + std::to_string(page) + " of " + std::to_string(*pages)),
                  std::string::npos)
            << page;
    }
    EXPECT_EQ(page, *pages);
    EXPECT_NE(text.find("Integrity record"), std::string::npos);
    EXPECT_NE(text.find("Declaration (template)"), std::string::npos);
    // The scratch folder is gone.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_FALSE(e.path().filename().string().starts_with("tk-pdf-")) << e.path();
    }
    ASSERT_GE(phases.size(), 3u);
    EXPECT_EQ(phases.front(), (std::pair<std::string, float>{"Laying out pages", 0.0f}));
    EXPECT_EQ(phases[1], (std::pair<std::string, float>{"Laying out message 1 of 120", 0.0f}));
    EXPECT_EQ(phases.back(), (std::pair<std::string, float>{"Embedding fonts and images", 0.85f}));
}

// Reports come at message 1 and again 400 messages on, so 401 is the smallest count with a second
// one.
TEST(PdfWrite, ProgressEveryFourHundredMessages) {
    tk_test::TempDir dir;
    auto msgs = messages(401);
    Document d = document(msgs);
    d.cover.reset();
    d.integrity.reset();
    d.declaration.reset();
    std::vector<std::pair<std::string, float>> phases;
    ASSERT_TRUE(write(d, dir.path(), dir / "out.pdf", [&](std::string_view p, float f) { phases.emplace_back(p, f); }));
    ASSERT_EQ(phases.size(), 4u);
    EXPECT_EQ(phases[1], (std::pair<std::string, float>{"Laying out message 1 of 401", 0.0f}));
    EXPECT_EQ(phases[2].first, "Laying out message 401 of 401");
    // When number 401 starts, 400 are done, and layout fills the first 0.8 of the scale: 400 / 401
    // * 0.8 is about 0.798.
    EXPECT_FLOAT_EQ(phases[2].second, 400.0f / 401.0f * 0.8f);
}

TEST(PdfWrite, EmptyExportWithoutCoverIsOneNotePage) {
    tk_test::TempDir dir;
    std::vector<model::Message> none;
    Document d = document(none);
    d.cover.reset();
    d.integrity.reset();
    d.declaration.reset();
    auto pages = write(d, dir.path(), dir / "out.pdf", [](std::string_view, float) {});
    ASSERT_TRUE(pages);
    EXPECT_EQ(*pages, 1u);
    std::string text = tk_test::tool_output("pdftotext", {"-enc", "UTF-8", (dir / "out.pdf").string(), "-"});
    EXPECT_NE(text.find("No messages matched the selected conversations and filters."), std::string::npos);
}

TEST(PdfWrite, FailuresNameTheirCauseAndLeaveNoScratchFolder) {
    tk_test::TempDir dir;
    std::vector<model::Message> none;
    // The target's folder does not exist. The emptiness check must come before the next step,
    // which makes a folder in dir itself.
    auto bad_target = write(document(none), dir.path(), dir / "missing" / "out.pdf", [](std::string_view, float) {});
    ASSERT_FALSE(bad_target);
    EXPECT_NE(bad_target.error().message().find("missing/out.pdf"), std::string::npos) << bad_target.error().message();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // Takes the scratch folder's name in advance: this process's id, then the export ID from
    // document(). write must refuse a folder that already exists and leave no PDF.
    std::filesystem::create_directory(dir / fmt::format("tk-pdf-{}-0A1B2C3D", tk_core::platform::current_pid()));
    auto taken = write(document(none), dir.path(), dir / "out.pdf", [](std::string_view, float) {});
    ASSERT_FALSE(taken);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.pdf"));
}

}  // namespace

namespace {

// The PDF's text as pdftotext reads it.
std::string written_text(const Document& d) {
    tk_test::TempDir dir;
    auto pages = write(d, dir.path(), dir / "out.pdf", [](std::string_view, float) {});
    // EXPECT, since ASSERT's bare return does not compile in a function that returns a value.
    // error() is read only when there is no page count.
    EXPECT_TRUE(pages) << (pages ? "" : pages.error().message());
    return tk_test::tool_output("pdftotext", {"-enc", "UTF-8", (dir / "out.pdf").string(), "-"});
}

TEST(PdfWrite, EmojiDrawnAsPicturesStillReadAsText) {
    const std::string texts[] = {
        "\U0001F600",                                  // one emoji, the whole message
        "\u2764\uFE0F \U0001F44D\U0001F3FD",            // variation selector; skin tone
        "\U0001F468\u200D\U0001F469\u200D\U0001F467",   // a family joined into one picture
        "\U0001F1F3\U0001F1F4 1\uFE0F\u20E3",            // a flag; a keycap
        "see you \U0001F642!",                          // among words
    };
    std::vector<model::Message> msgs = messages(std::size(texts));
    for (std::size_t i = 0; i < msgs.size(); ++i) msgs[i].text = texts[i];
    const std::string text = written_text(document(msgs));
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        // The newlines demand the message alone on its line with its full sequence of code points;
        // a lost joiner, skin tone or variation selector breaks the match.
        EXPECT_NE(text.find("\n" + t + "\n"), std::string::npos) << text;
    }
}

// A sender sets their own name; direction marks in it must not turn the time beside it around.
TEST(PdfWrite, DirectionMarksInANameLeaveTheTimeBesideItAlone) {
    // Right-to-left override, embedding and isolate, then a right-to-left mark with a
    // left-to-right override. The names close none of them, so their effect could run on into the
    // text that follows.
    const std::string names[] = {"Bob \u202E", "\u202Eevil", "\u202Bname", "\u2067Bob", "\u200F\u202Dx"};
    std::vector<model::Message> msgs = messages(std::size(names));
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        msgs[i].sender_label = names[i];
        // messages() marks every other message as sent, and words() prints those as "Me", which
        // would hide the name under test.
        msgs[i].is_from_me = false;
        msgs[i].date = *UtcTime::from_civil(2024, 5, 1, 10, 5, int(i));
    }
    const std::string text = written_text(document(msgs));
    // The marks as UTF-8, since std::regex on a std::string compares bytes: U+061C, then U+200E,
    // U+200F and U+202A to U+202E, then U+2066 to U+2069.
    const std::regex mark("\xD8\x9C|\xE2\x80[\x8E\x8F\xAA-\xAE]|\xE2\x81[\xA6-\xA9]");
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        SCOPED_TRACE(i);
        // For i = 2 this is "#00003 · 2024-05-01T10:05:02Z". The seconds have room for one digit,
        // so the list of names must not grow beyond ten.
        const std::string meta = fmt::format("#{:05} \u00B7 2024-05-01T10:05:0{}Z", i + 1, i);
        const std::size_t at = text.find(meta);
        ASSERT_NE(at, std::string::npos) << text;
        // On the first line rfind gives npos, and npos + 1 wraps to 0, the start of the text.
        const std::size_t line = text.rfind('\n', at) + 1;
        const std::string header = text.substr(line, text.find('\n', at) - line);
        EXPECT_FALSE(std::regex_search(header, mark)) << header;
    }
}

}  // namespace
