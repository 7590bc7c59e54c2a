// The CSV and text files of small jobs, byte for byte.
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "exporting/csv.hpp"
#include "exporting/text.hpp"
#include "export_fixture.hpp"
#include "temp_dir.hpp"

namespace tk_core::exporting {
namespace {

using tk_test::utc;

const std::string csv_header =
    "number,conversation,timestamp,timestamp_utc,direction,sender,sender_handle,service,text,edited_at,unsent_at,"
    "reply_to_number,reactions,attachments,attachment_status,attachment_files,message_guid,call_type,call_direction,"
    "call_missed,call_answered,call_duration_s,call_outcome_code_as_stored,calls_recorded_together,"
    "call_has_message_as_stored,source_copy,not_in_newer_copy,other_copies_differ,reply_to_message_guid,"
    "in_recently_deleted,deleted_at,recovered_at,unsent_time_is_last_change,unsent_parts,deleted_parts,edit_history\n";

ExportJob small_job() {
    ExportJob job;
    job.zone = platform::Zone::utc();
    job.options.time_mode = TimeMode::utc;
    job.options.my_name = "Sam";
    job.options.labels = {{"+1", "Mum"}};
    job.chats = {tk_test::chat(1, "Anna, \"A\"")};
    job.export_id = "AB12CD34";
    job.generated = utc(2024, 3, 1, 9);

    auto a = tk_test::message("g1", 1, utc(2024, 3, 1, 8, 0, 0, 250'000'000), "SMS", "a, \"b\"\r\nc\n\n=1+1");
    a.sender_handle = "+1";
    a.edited_at = utc(2024, 3, 1, 8, 5);
    a.reply_to = "elsewhere";
    a.reactions = {tk_test::reaction("Loved", "+1"), tk_test::reaction("Emoji", "x", "👍", true)};
    a.attachments = {tk_test::attachment("a.jpg", "/s/a.jpg", model::AttachmentState::present),
                     tk_test::attachment("b.png", "/s/b.png", model::AttachmentState::missing),
                     tk_test::attachment("c.mov", "/s/c.mov", model::AttachmentState::present)};
    a.history.in_recently_deleted = true;
    a.history.part_count = 2;
    a.history.deleted_parts = {{std::nullopt, 0, std::nullopt}};
    a.history.versions = {{"yesterday", "old", 1, std::nullopt}};
    a.number = 1;

    auto b = tk_test::message("g2", 1, utc(2024, 3, 2, 10), "iMessage", "hi");
    b.is_from_me = true;
    b.reply_to = "g1";
    b.number = 2;

    auto c = tk_test::message("g3", 1, utc(2024, 3, 2, 11), "Phone", "Outgoing call, 1 minute");
    c.kind = model::MessageKind::call;
    c.call.emplace();
    c.call->duration_s = 59.5;
    c.call->recorded_together = 0;
    c.call->media = model::CallMedia::voice;
    c.number = 3;
    auto d = c;
    d.guid = "g4";
    d.number = 4;
    d.call->duration_s = 60.5;
    d.call->outcome_code = -2;
    d.call->recorded_together = 2;
    d.call->direction = model::CallDirection::incoming;
    d.call->missed = false;
    d.call->answered = true;
    d.call->has_message = false;
    job.messages = {a, b, c, d};
    for (const auto& m : job.messages) job.number_by_guid[m.guid] = m.number;
    job.stats.included = 4;
    return job;
}

TEST(CsvWriter, GoldenFile) {
    tk_test::TempDir dir;
    const auto job = small_job();
    ASSERT_TRUE(csv::write(job, dir / "x.csv", {{"/s/a.jpg", "Attachments/00001-1-a.jpg"}}));
    EXPECT_EQ(files::read_file(dir / "x.csv").value(),
              "\xEF\xBB\xBF" + csv_header +
                  "1,\"Anna, \"\"A\"\"\",2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00.250+00:00,received,Mum,+1,SMS,"
                  "\"a, \"\"b\"\"\r\nc\n\n=1+1\",2024-03-01 08:05:00 +00:00,,,Loved by Mum; Reacted 👍 by Sam,"
                  "a.jpg | b.png | c.mov,present | missing | present,Attachments/00001-1-a.jpg,g1,,,,,,,,,,,,elsewhere,"
                  "yes,,,,,part 1: (not decoded),part 2 (time as stored: yesterday): old\n"
                  "2,\"Anna, \"\"A\"\"\",2024-03-02 10:00:00 +00:00,2024-03-02T10:00:00+00:00,sent,Sam,,iMessage,hi,,,1,"
                  ",,,,g2,,,,,,,,,,,,g1,,,,,,,\n"
                  "3,\"Anna, \"\"A\"\"\",2024-03-02 11:00:00 +00:00,2024-03-02T11:00:00+00:00,received,Anna,+15551234,"
                  "Phone,\"Outgoing call, 1 minute\",,,,,,,,g3,voice,,,,60,,0,,,,,,,,,,,,\n"
                  "4,\"Anna, \"\"A\"\"\",2024-03-02 11:00:00 +00:00,2024-03-02T11:00:00+00:00,received,Anna,+15551234,"
                  "Phone,\"Outgoing call, 1 minute\",,,,,,,,g4,voice,incoming,no,yes,60,-2,2,no,,,,,,,,,,,\n");

    ExportJob empty;
    ASSERT_TRUE(csv::write(empty, dir / "e.csv", {}));
    EXPECT_EQ(files::read_file(dir / "e.csv").value(), "\xEF\xBB\xBF" + csv_header);

    auto failed = csv::write(empty, dir / "no/such/folder.csv", {});
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("No such file or directory"), std::string::npos);
}

TEST(TextWriter, GoldenFile) {
    auto job = small_job();
    job.options.include_reactions = true;
    EXPECT_EQ(text::render(job),
              "Message export\n"
              "Anna, \"A\"\n"
              "Exported 2024-03-01 09:00:00 +00:00 by Threadkeep 0.1.0 (export AB12CD34)\n"
              "Times: UTC (offset +00:00)\n"
              "4 messages\n"
              "\n"
              "\n"
              "— Friday, March 1, 2024 —\n"
              "#00001 [2024-03-01 08:00:00 +00:00] Mum (SMS, edited 2024-03-01 08:05:00 +00:00, in Recently Deleted, "
              "reply to a message not in this export):\n"
              "    a, \"b\"\n"
              "    c\n"
              "    \n"
              "    =1+1\n"
              "    [In Recently Deleted (no deletion time recorded)]\n"
              "    [Part 1 of 2 deleted (content stored but not decoded)]\n"
              "    [Version history recorded by the app (1 version, oldest first):]\n"
              "    [1. time as stored: yesterday: \u201Cold\u201D]\n"
              "    [Attachment: a.jpg]\n"
              "    [Attachment: b.png (file not in this copy)]\n"
              "    [Attachment: c.mov]\n"
              "    (Loved by Mum)\n"
              "    (Reacted 👍 by Sam)\n"
              "\n"
              "— Saturday, March 2, 2024 —\n"
              "#00002 [2024-03-02 10:00:00 +00:00] Sam (iMessage, reply to #00001):\n"
              "    hi\n"
              "#00003 [2024-03-02 11:00:00 +00:00] Call: Outgoing call, 1 minute\n"
              "#00004 [2024-03-02 11:00:00 +00:00] Call: Outgoing call, 1 minute\n");

    // Sections of a mixed export ordered by source; numbers off; comparison rows on one line.
    ExportJob mixed;
    mixed.zone = platform::Zone::utc();
    mixed.options.time_mode = TimeMode::utc;
    mixed.options.order = ExportOrder::by_source;
    mixed.options.message_numbers = false;
    mixed.options.show_service = false;
    mixed.mixed = true;
    mixed.apps = {"Messages", "WhatsApp"};
    mixed.chats = {tk_test::chat(1, "A"), tk_test::chat(2, "B"), tk_test::chat(3, "C")};
    mixed.export_id = "X";
    mixed.comparison = compare::Comparison{};
    mixed.comparison->earlier.export_id = "E";
    auto m1 = tk_test::message("a", 1, utc(2024, 3, 1, 8), "SMS", "");
    auto m2 = tk_test::message("b", 2, utc(2024, 3, 1, 9), "WhatsApp", "w");
    m2.kind = model::MessageKind::event;
    mixed.messages = {m1, m2};
    const std::string out = text::render(mixed);
    EXPECT_NE(out.find("3 conversations\n"), std::string::npos);
    EXPECT_NE(out.find("Order: By source: Messages (iMessage and SMS), then WhatsApp, each part"), std::string::npos);
    EXPECT_NE(out.find("Compared with: Export E (generated ), 0 messages; 0 also in this export, 0 not in it; 0 from "
                       "that export not found now; 0 with different text now\n"),
              std::string::npos);
    EXPECT_TRUE(out.ends_with("\n==== Messages (iMessage and SMS) ====\n\n— Friday, March 1, 2024 —\n"
                              "[2024-03-01 08:00:00 +00:00] Anna:\n"
                              "\n==== WhatsApp ====\n\n— Friday, March 1, 2024 —\n"
                              "[2024-03-01 09:00:00 +00:00] w\n"))
        << out;
}

}  // namespace
}  // namespace tk_core::exporting
