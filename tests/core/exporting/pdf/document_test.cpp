// What the PDF of a prepared export prints, taken from the job.
#include "exporting/pdf/document.hpp"

#include <gtest/gtest.h>

#include "../export_fixture.hpp"

namespace tk_core::exporting::pdf {
namespace {

using tk_test::utc;

// Keeps the order of the rows, which the tests below compare as well as the labels themselves.
std::vector<std::string> labels_of(const CoverRows& rows) {
    std::vector<std::string> out;
    for (const auto& [label, value] : rows) out.push_back(label);
    return out;
}

// A row that is not there gives "(absent)", so a comparison fails with a readable text. If a label
// came twice, the first row would win.
std::string value_of(const CoverRows& rows, std::string_view label) {
    for (const auto& [l, v] : rows) {
        if (l == label) return v;
    }
    return "(absent)";
}

// A job with two chats of two apps, two sources and three messages.
ExportJob two_app_job() {
    ExportJob job;
    job.chats = {tk_test::chat(1, "Anna Smith", "iMessage", 0), tk_test::chat(2, "Ben", "WhatsApp", 1)};
    job.messages = {tk_test::message("g1", 1, utc(2024, 3, 1, 8), "iMessage", "first"),
                    tk_test::message("g2", 2, utc(2024, 3, 1, 9), "WhatsApp", "second"),
                    tk_test::message("g3", 1, utc(2024, 3, 2, 9), "iMessage", "third")};
    // Numbers run 41, 42, 43 rather than from 1, so code that takes a message's number for its
    // position in the list gives a wrong answer here. Writing goes through edit(), which hands out
    // messages that may be changed.
    for (std::size_t i = 0; i < job.messages.size(); ++i) job.messages.edit()[i].number = 41 + i;
    // Has to follow the numbering above, because it copies each number into the index by guid. The
    // two must agree for a reply target to be found.
    for (const auto& m : job.messages) job.number_by_guid[m.guid] = m.number;
    job.sources.resize(2);
    job.sources[0].label = "chat.db";
    // Two files in the first source and one in the second, so the integrity page's single list can
    // be checked for order across sources.
    job.sources[0].files = {{"chat.db", 3, std::string(64, 'a')}, {"chat.db-wal", 5, std::string(64, 'b')}};
    job.sources[1].label = "ChatStorage.sqlite";
    job.sources[1].files = {{"ChatStorage.sqlite", 7, std::string(64, 'c')}};
    job.apps = {"Messages", "WhatsApp"};
    job.mixed = true;
    job.export_id = "0A1B2C3D";
    job.generated = utc(2024, 3, 5, 12);
    job.stats.included = 3;
    // Times in UTC keep the expected texts the same whatever time zone the test runs in.
    job.options.time_mode = TimeMode::utc;
    job.options.order = ExportOrder::by_source;
    return job;
}

TEST(PdfDocument, CoverRowsComeInTheirOrderEachWhenItsConditionHolds) {
    struct Case {
        const char* name;
        // Works on a job made fresh for each case, so one case's changes do not reach the next.
        std::function<void(ExportJob&)> change;
        std::vector<std::string> first;  // the labels before the source rows
    };
    const Case cases[] = {
        {"two apps, two chats", [](ExportJob&) {},
         {"Participants", "Conversations", "Order", "Messages shown", "Filters", "Counts", "Times"}},
        {"one chat of one app",
         [](ExportJob& j) {
             // Leaves one chat of one app, and the Conversations and Order rows both go.
             j.chats.resize(1);
             j.mixed = false;
         },
         {"Participants", "Messages shown", "Filters", "Counts", "Times"}},
        {"people and a comparison",
         [](ExportJob& j) {
             // Picking people adds "People selected", and having a comparison, even an empty one,
             // adds both "Compared with" and "Numbering".
             j.options.people = {{"Anna", {"+1555"}, false}};
             j.comparison = compare::Comparison{};
         },
         {"Participants", "People selected", "Conversations", "Order", "Compared with", "Numbering", "Messages shown",
          "Filters", "Counts", "Times"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExportJob job = two_app_job();
        c.change(job);
        const auto labels = labels_of(cover_rows(job));
        // Keeps the lines below in range: they take the first labels by count and the last two by
        // position. The source rows in between are not compared.
        ASSERT_GE(labels.size(), c.first.size() + 2);
        EXPECT_EQ(std::vector<std::string>(labels.begin(), labels.begin() + c.first.size()), c.first);
        EXPECT_EQ(labels[labels.size() - 2], "Generated");
        EXPECT_EQ(labels.back(), "Export ID");
    }
}

TEST(PdfDocument, CoverValuesSayWhatTheExportHolds) {
    ExportJob job = two_app_job();
    // The three picks cover the three endings of a line: several handles with the flag off read
    // "(same number or email)", the flag on reads "(combined by the person exporting)" even with a
    // single handle, and one handle with the flag off gets no remark.
    job.options.people = {{"Anna", {"+1555", "anna@example.com"}, false}, {"Ben", {"+1666"}, true}, {"Cy", {"+1777"}, false}};
    job.options.include_group_chats = true;
    auto rows = cover_rows(job);
    EXPECT_EQ(value_of(rows, "People selected"),
              "Anna: +1555, anna@example.com (same number or email)\nBen: +1666 (combined by the person exporting)\n"
              "Cy: +1777\nTheir one-to-one conversations and the group conversations they are in.");
    EXPECT_EQ(value_of(rows, "Conversations"), "Anna Smith (iMessage)\nBen (WhatsApp)");
    // Runs from g1, on March 1 at 08:00, to g3, on March 2 at 09:00.
    EXPECT_EQ(value_of(rows, "Messages shown"), "2024-03-01 08:00:00 +00:00 to 2024-03-02 09:00:00 +00:00");
    EXPECT_EQ(value_of(rows, "Generated"), "2024-03-05 12:00:00 +00:00 by Threadkeep 0.1.0");
    EXPECT_EQ(value_of(rows, "Export ID"), "0A1B2C3D");

    // The index by guid is emptied together with the messages, so it does not point to numbers
    // that are no longer in the job.
    job.messages = {};
    job.number_by_guid.clear();
    job.options.include_group_chats = false;
    rows = cover_rows(job);
    EXPECT_EQ(value_of(rows, "Messages shown"), "No messages matched the filters");
    EXPECT_TRUE(value_of(rows, "People selected").ends_with("\nTheir one-to-one conversations."));

    // Someone only in a chat between two others was picked for it: the line says what reached it.
    job.chats[1].between_others = "Ruvik";
    job.chats[1].is_group = true;
    // The clause about chats between two others follows with group chats on or off; the setting
    // only decides whether the group conversations are named before it.
    for (const bool groups : {false, true}) {
        SCOPED_TRACE(groups);
        job.options.include_group_chats = groups;
        EXPECT_TRUE(value_of(cover_rows(job), "People selected")
                        .ends_with(std::string("\nTheir one-to-one conversations") +
                                   (groups ? " and the group conversations they are in" : "") +
                                   "; for someone with no one-to-one conversation, the chats between two others they "
                                   "are in."));
    }
}

TEST(PdfDocument, PagesFollowTheOptions) {
    ExportJob job = two_app_job();
    Document d = document_of(job);
    EXPECT_EQ(d.page.width, letter.width);
    EXPECT_TRUE(d.cover);
    EXPECT_EQ(d.conversation, "2 conversations");
    EXPECT_EQ(d.info.chats, (std::vector<std::string>{"Anna Smith", "Ben"}));
    EXPECT_TRUE(d.block_options.app_sections);
    // Without a comparison in the job this is a null pointer, so code that draws it has to test it
    // first.
    EXPECT_EQ(d.comparison, nullptr);
    ASSERT_TRUE(d.integrity);
    // The files of all sources are put into one list in source order: positions 0 and 1 come from
    // chat.db and its source, position 2 from the second source. Each entry carries its own
    // source's label and hashing time.
    ASSERT_EQ(d.integrity->files.size(), 3u);
    EXPECT_EQ(d.integrity->files[1].file, "chat.db-wal");
    EXPECT_EQ(d.integrity->files[1].source_label, "chat.db");
    EXPECT_EQ(d.integrity->files[2].sha256, std::string(64, 'c'));
    EXPECT_EQ(d.integrity->files[2].hashed_when, job.hashed_when(job.sources[1]));
    EXPECT_EQ(d.integrity->content_hash, job.content_hash());
    // First and last are the numbers the messages carry, 41 and 43, not a count from 1 to 3.
    EXPECT_EQ(d.integrity->first_number, 41u);
    EXPECT_EQ(d.integrity->last_number, 43u);
    EXPECT_FALSE(d.declaration);
    EXPECT_EQ(d.footer.stamp_prefix, "");

    job.options.page_size = PageSize::a4;
    job.options.cover_page = false;
    job.options.integrity_page = false;
    job.options.declaration_page = true;
    job.options.order = ExportOrder::timeline;
    job.options.bates_prefix = "ABC";
    job.options.bates_start = 7;
    job.comparison = compare::Comparison{};
    // The options are read when the document is built, so it is built again after the changes.
    // Each switch flipped above shows in one part of the result.
    d = document_of(job);
    EXPECT_EQ(d.page.width, a4.width);
    EXPECT_FALSE(d.cover);
    EXPECT_FALSE(d.integrity);
    // The job still holds two apps; timeline order alone is enough to turn off the sections by
    // app.
    EXPECT_FALSE(d.block_options.app_sections);
    // The document points at the job's own comparison and holds no copy, so the job has to outlive
    // the document.
    EXPECT_EQ(d.comparison, &*job.comparison);
    ASSERT_TRUE(d.declaration);
    EXPECT_EQ(d.declaration->source_count, 2u);
    // The day comes from the time the job was generated, March 5 at 12:00, in the job's time mode.
    EXPECT_EQ(d.declaration->day, "Tuesday, March 5, 2024");
    EXPECT_EQ(d.footer.stamp_prefix, "ABC");
    EXPECT_EQ(d.footer.stamp_start, 7u);
}

TEST(PdfDocument, WordsComeFromTheJob) {
    ExportJob job = two_app_job();
    job.options.my_name = "Dana";
    // One label is keyed by a handle and the other by a name, as both are used for lookups:
    // senders below by the first, a reactor by the second.
    job.options.labels = {{"+15551234", "Anna S."}, {"Ben", "Benjamin"}};
    const Document d = document_of(job);
    const BlockWords& w = d.block_words;
    // A copy, so the message in the job stays a received one and both sides can be asked about.
    model::Message mine = job.messages[0];
    mine.is_from_me = true;
    EXPECT_EQ(w.sender(job.messages[0]), "Anna S.");
    EXPECT_EQ(w.sender(mine), "Dana");
    EXPECT_EQ(w.reactor("Ben"), "Benjamin");
    // A reactor recorded as "Me" is the account holder, so the name set in the options is shown.
    EXPECT_EQ(w.reactor("Me"), "Dana");
    EXPECT_EQ(w.time(job.messages[0].date), "2024-03-01 08:00:00 +00:00");
    EXPECT_EQ(w.day(job.messages[0].date), "Friday, March 1, 2024");
    EXPECT_EQ(w.clock(job.messages[0].date), "08:00:00");
    EXPECT_EQ(w.section("WhatsApp"), "WhatsApp");
    // The heading depends on the service asked about and not on the job's chats: SMS and FaceTime
    // get theirs although this job has neither.
    EXPECT_EQ(w.section("SMS"), "Messages (iMessage and SMS)");
    EXPECT_EQ(w.section("FaceTime"), "Phone and FaceTime calls");
    // Reply targets are found by their number in the export, which need not start at 1.
    ASSERT_NE(w.reply_target("g3"), nullptr);
    // g3 carries number 43 and is the third message, so its text shows that the number was turned
    // into the right position.
    EXPECT_EQ(w.reply_target("g3")->text, "third");
    EXPECT_EQ(w.reply_target("g1")->number, 41u);
    // A guid that is not in the export gives null, so a caller has to check before it quotes the
    // message.
    EXPECT_EQ(w.reply_target("elsewhere"), nullptr);
}

}  // namespace
}  // namespace tk_core::exporting::pdf
