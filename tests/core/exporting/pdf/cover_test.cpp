/*
 * Checks the text and the drawing of the PDF's cover page. Most tests call one function that
 * builds a row's value, for participants, conversations, filters or counts, and compare the whole
 * multi-line string, so the order of lines and the wording are both fixed. Labels, the time format
 * and the naming of copies are passed in, which lets the tests supply plain ones. The last test
 * hands finished rows to cover() and reads the drawing operations back from the Layout's pages.
 */
#include "exporting/pdf/cover.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace tk_core::exporting::pdf;
namespace pdf = tk_core::exporting::pdf;
namespace filter = tk_core::filter;
namespace model = tk_core::model;
using tk_core::time::UtcTime;

// Fields not set here, such as source and without_user, keep their defaults; tests that need them
// set them afterwards.
model::ChatSummary chat(std::string title, std::vector<model::Participant> people, std::string service = "iMessage") {
    model::ChatSummary c;
    c.title = std::move(title);
    c.service = std::move(service);
    c.participants = std::move(people);
    return c;
}

TEST(PdfCover, ParticipantsShowLabelsNamesHandlesAndMergeRepeats) {
    const model::Participant anna{"+15550001", "iMessage", std::string("Anna Smith")};
    const model::Participant ben{"ben@example.com", "iMessage", std::nullopt};
    const model::Participant cleo{"+15550003", "SMS", std::string("Cleo")};
    // Labels are looked up by handle and win over the name the participant carries: +15550003 is
    // listed as "Aunt Cleo", not "Cleo".
    const std::unordered_map<std::string, std::string> labels{{"+15550003", "Aunt Cleo"}};
    // Anna's chat with Ben on Anna's phone: the account holder takes no part in it.
    auto between = chat("Anna Smith and Ben", {anna, ben});
    // With this flag the chat gives no reason to list the account holder. That line goes only when
    // every chat is of this kind: adding one chat of the user's brings it back, and an empty list
    // of chats keeps it.
    between.without_user = true;
    struct Case {
        const char* name;
        std::vector<model::ChatSummary> chats;
        bool show_handles;
        std::string expected;
    };
    // People are listed in the order they are first met, and a repeat is dropped wherever it
    // comes, next to the first or further on. Hiding handles cannot hide Ben's address: he has
    // neither name nor label, so the handle is all there is to call him by.
    const Case cases[] = {
        {"handles shown", {chat("A", {anna, ben, cleo})}, true,
         "Me (the account holder)\nAnna Smith  +15550001 (iMessage)\nben@example.com (iMessage)\nAunt Cleo  +15550003 (SMS)"},
        {"handles hidden", {chat("A", {anna, ben, cleo})}, false,
         "Me (the account holder)\nAnna Smith (iMessage)\nben@example.com (iMessage)\nAunt Cleo (SMS)"},
        {"same person in two chats, adjacent", {chat("A", {ben, anna}), chat("B", {anna})}, true,
         "Me (the account holder)\nben@example.com (iMessage)\nAnna Smith  +15550001 (iMessage)"},
        {"same person in two chats, apart", {chat("A", {anna, ben}), chat("B", {anna})}, true,
         "Me (the account holder)\nAnna Smith  +15550001 (iMessage)\nben@example.com (iMessage)"},
        {"copies of one chat", {chat("A", {anna}), chat("A", {ben}), chat("A", {anna}), chat("A", {anna})}, false,
         "Me (the account holder)\nAnna Smith (iMessage)\nben@example.com (iMessage)"},
        {"no chats", {}, true, "Me (the account holder)"},
        {"a chat between others", {between}, false, "Anna Smith (iMessage)\nben@example.com (iMessage)"},
        {"one between others, one the user's", {between, chat("C", {cleo})}, false,
         "Me (the account holder)\nAnna Smith (iMessage)\nben@example.com (iMessage)\nAunt Cleo (SMS)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(participants_value("Me", c.chats, labels, c.show_handles), c.expected);
    }
}

TEST(PdfCover, ConversationsCarryTheirServiceWhenAsked) {
    std::vector<model::ChatSummary> chats{chat("Anna", {}), chat("Family", {}, "WhatsApp")};
    EXPECT_EQ(conversations_value(chats, false), "Anna\nFamily");
    EXPECT_EQ(conversations_value(chats, true), "Anna (iMessage)\nFamily (WhatsApp)");
}

// Copies of one conversation name their copy where they would read alike; what still reads alike is
// listed once.
TEST(PdfCover, ConversationsThatReadAlikeNameTheirCopy) {
    std::vector<model::ChatSummary> chats{chat("Anna", {}), chat("Anna", {}), chat("Anna", {}), chat("Anna", {}, "SMS"),
                                          chat("Family", {})};
    // Gives the five chats the sources 0, 0, 1, 2, 3. The first two then agree in title, service
    // and copy, the third differs from them only in its copy, and the last two already differ in
    // service or title.
    for (std::size_t i = 0; i < chats.size(); ++i) chats[i].source = i < 2 ? 0 : i - 1;
    const CopyText copy_of = [](const model::ChatSummary& c) { return c.source == 0 ? "iPhone, copy taken 2024-03-01"
                                                                                     : "Ruvik's iPhone, copy taken 2024-02-01"; };
    // Five chats give four lines. The first two merge because even the copy's text does not tell
    // them apart, and the third is told apart by it. "Anna (SMS)" and "Family" read differently
    // from the rest without it, so no copy is named there.
    EXPECT_EQ(conversations_value(chats, true, copy_of),
              "Anna (iMessage) · iPhone, copy taken 2024-03-01\n"
              "Anna (iMessage) · Ruvik's iPhone, copy taken 2024-02-01\n"
              "Anna (SMS)\n"
              "Family (iMessage)");
}

TEST(PdfCover, FiltersGiveOneLinePerConditionInOrder) {
    // The expected lines are built with this same function, so the test depends on where the times
    // go and not on how they are written.
    const TimeText fmt_time = [](const UtcTime& t) { return t.to_rfc3339(); };
    const UtcTime t1 = *UtcTime::from_civil(2024, 1, 2, 3, 4, 5);
    filter::Filter everything;
    everything.start = t1;
    everything.end = t1;
    everything.direction = filter::Direction::received;
    everything.senders = {"+1555", "a@b.c"};
    everything.services = {"SMS", "iMessage"};
    everything.keyword = "dinner";
    everything.only_with_attachments = true;
    everything.deleted = filter::DeletedFilter::only;
    everything.unsent = filter::DeletedFilter::exclude;
    everything.not_in_newer = filter::DeletedFilter::only;
    everything.calls = filter::CallsFilter::exclude;
    // A range with no start is written with the word "start" in its place: "Dates: start to" and
    // then the end.
    filter::Filter end_only;
    end_only.end = t1;
    filter::Filter opposites;
    opposites.direction = filter::Direction::sent;
    opposites.deleted = filter::DeletedFilter::exclude;
    opposites.unsent = filter::DeletedFilter::only;
    opposites.not_in_newer = filter::DeletedFilter::exclude;
    opposites.calls = filter::CallsFilter::only;
    // An empty keyword counts as no condition, which is why the expected text below has no
    // "Containing the text" line.
    opposites.keyword = "";
    struct Case {
        const char* name;
        filter::Filter filter;
        std::string expected;
        // Has a default so that only the cases about a supplement need to name it. It changes the
        // sentence used when there are no conditions; a filter with a condition reads the same
        // either way.
        bool supplement = false;
    };
    const std::string t = fmt_time(t1);
    const Case cases[] = {
        {"nothing", filter::Filter{}, "None. Every message in the selected conversations is included."},
        // A supplement leaves out what earlier exports hold, so not every message is in it.
        {"nothing in a supplement", filter::Filter{},
         "None. Every message in the selected conversations that is not in an earlier export is included (see "
         "Supplement).",
         true},
        {"end only in a supplement", end_only, "Dates: start to " + t, true},
        {"end only", end_only, "Dates: start to " + t},
        {"every condition",
         everything,
         "Dates: " + t + " to " + t +
             "\nOnly messages received\nOnly from: +1555, a@b.c\nServices: SMS, iMessage\nContaining the text "
             "\"dinner\"\nOnly messages with attachments\nOnly messages in Recently Deleted\nUnsent messages left "
             "out\nOnly messages missing from a newer copy of the same phone\nCalls left out"},
        {"the other choices",
         opposites,
         "Only messages sent by the account holder\nMessages in Recently Deleted left out\nOnly unsent messages\n"
         "Messages missing from a newer copy of the same phone left out\nOnly calls: a call log, no messages"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(filters_value(c.filter, fmt_time, c.supplement), c.expected);
    }
}

TEST(PdfCover, CountsAddLinesOnlyForCountsThatAreNotZero) {
    // The fields are filled with 1 to 17 in the order they are declared, so each number in the
    // expected text names the field it came from. A field added in the middle of the struct shifts
    // the numbers after it and breaks this test.
    filter::FilterStats few;
    few.included = 12;
    filter::FilterStats all{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    // The first three lines are printed even when their counts are zero. The later lines, and the
    // "left out when loading" part of the attachments line, appear only for a count above zero.
    EXPECT_EQ(counts_value(few, 0),
              "12 messages included, 0 excluded by the filters above\n0 attachments (0 not in this copy)\n"
              "0 reactions, 0 edited, 0 unsent");
    // The loaded count, 1, is not printed. The 5 appears twice for different reasons: as the
    // attachments not in this copy, and as the second argument, the further copies found in other
    // sources.
    EXPECT_EQ(counts_value(all, 5),
              "2 messages included, 3 excluded by the filters above\n4 attachments (5 not in this copy, 6 left out "
              "when loading)\n7 reactions, 8 edited, 9 unsent\n10 calls\n11 in Recently Deleted, included and marked\n"
              "12 recorded as restored from Recently Deleted\n13 with earlier versions recorded\n14 partly unsent\n"
              "15 with a part deleted on its own\n16 not in a newer copy of the same phone (shown from an older copy "
              "or the change log)\n17 held differently in another copy (the differences are listed on each "
              "message)\n5 further copies of messages already shown were found in other sources and not repeated "
              "(same message ID)");
    filter::FilterStats ones;
    // One of each checks the singular wording, which in the last line changes the verb as well: "1
    // further copy of a message already shown was found".
    ones.included = ones.attachments = ones.reactions = ones.calls = 1;
    EXPECT_EQ(counts_value(ones, 1),
              "1 message included, 0 excluded by the filters above\n1 attachment (0 not in this copy)\n"
              "1 reaction, 0 edited, 0 unsent\n1 call\n1 further copy of a message already shown was found in other "
              "sources and not repeated (same message ID)");
}

TEST(PdfCover, DrawsTitleRowsAndNoteAndRunsOntoFurtherPages) {
    static const FontList fonts = load_fonts();
    // 612 by 792 points is US Letter, 8.5 by 11 inches at 72 points to the inch.
    Layout l(fonts, "/tmp", 612, 792);
    // Eighty lines in a single value are more than one page holds, so the break has to fall inside
    // a row and not just between two rows.
    std::string long_value;
    for (int i = 0; i < 80; ++i) long_value += "participant " + std::to_string(i) + "\n";
    cover(l, "Message export", "Anna", {{"Participants", long_value}, {"Export ID", "0A1B2C3D"}});
    ASSERT_EQ(l.pages.size(), 2u);
    std::vector<std::string> first;
    for (const Op& op : l.pages[0]) {
        // Operations of other kinds are passed over, so the checks below depend on the order of
        // the texts and not on what is drawn between them.
        if (const auto* t = std::get_if<Op::Text>(&op.v)) first.push_back(t->run.text);
    }
    ASSERT_GE(first.size(), 4u);
    EXPECT_EQ(first[0], "Message export");
    EXPECT_EQ(first[1], "Anna");
    EXPECT_EQ(first[2], "Participants");
    // Looks at the very first operation of the page, not the first text found, so nothing may be
    // drawn ahead of the title.
    const auto* title = std::get_if<Op::Text>(&l.pages[0][0].v);
    EXPECT_FLOAT_EQ(title->run.size, 22);
    EXPECT_EQ(title->run.font, strong_font);
    std::vector<std::string> last;
    for (const Op& op : l.pages[1]) {
        if (const auto* t = std::get_if<Op::Text>(&op.v)) last.push_back(t->run.text);
    }
    // The row after the long value has to carry on where that value ended, on the second page.
    EXPECT_NE(std::find(last.begin(), last.end(), "0A1B2C3D"), last.end());
    // The closing note comes after the rows, so its last words are the last text of the last page.
    EXPECT_EQ(last.back(), "SHA256-MANIFEST.txt.");
}

}  // namespace
