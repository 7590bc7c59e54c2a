// The CSV and text files of small jobs, byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "common/files.hpp"
#include "exporting/csv.hpp"
#include "exporting/text.hpp"
#include "export_fixture.hpp"
#include "../../fuzz/export_writers_input.hpp"
#include "fuzz_findings.hpp"
#include "temp_dir.hpp"

namespace tk_core::exporting {
namespace {

using tk_test::utc;

// The 36 columns in order, shared by the tests so that a change of column is made in one place.
// Every expected record needs 35 separating commas: in a plain text message, eight commas after
// the text lead to the guid in column 17, and 19 more close the record.
const std::string csv_header =
    "number,conversation,timestamp,timestamp_utc,direction,sender,sender_handle,service,text,edited_at,unsent_at,"
    "reply_to_number,reactions,attachments,attachment_status,attachment_files,message_guid,call_type,call_direction,"
    "call_missed,call_answered,call_duration_s,call_outcome_code_as_stored,calls_recorded_together,"
    "call_has_message_as_stored,source_copy,not_in_newer_copy,other_copies_differ,reply_to_message_guid,"
    "in_recently_deleted,deleted_at,recovered_at,unsent_time_is_last_change,unsent_parts,deleted_parts,edit_history\n";

// Four messages that between them fill most of the columns. The CSV and the text golden tests both
// use this job, so a change here has to be carried into both expected outputs.
ExportJob small_job() {
    ExportJob job;
    job.zone = platform::Zone::utc();
    job.options.time_mode = TimeMode::utc;
    job.options.my_name = "Sam";
    job.options.labels = {{"+1", "Mum"}};
    // The comma and the quotes in the title force the conversation cell to be quoted in every
    // record, with its inner quotes doubled.
    job.chats = {tk_test::chat(1, "Anna, \"A\"")};
    job.export_id = "AB12CD34";
    job.generated = utc(2024, 3, 1, 9);

    // The quarter second shows in timestamp_utc alone. The text mixes both kinds of line break,
    // has an empty line and ends in something a spreadsheet might take for a formula; the CSV
    // keeps these bytes unchanged apart from doubling the quotes.
    auto a = tk_test::message("g1", 1, utc(2024, 3, 1, 8, 0, 0, 250'000'000), "SMS", "a, \"b\"\r\nc\n\n=1+1");
    a.sender_handle = "+1";
    a.history.edit().edited_at = utc(2024, 3, 1, 8, 5);
    // No message of the job has this guid. The CSV leaves reply_to_number empty and keeps the guid
    // in its own column, and the text says the message is not in the export.
    a.reply_to = "elsewhere";
    // The first reaction is named through the label for +1. The last argument of the second marks
    // it as the user's own, so it reads "by Sam" and the "x" is not used.
    a.reactions.edit() = {tk_test::reaction("Loved", "+1"), tk_test::reaction("Emoji", "x", "👍", true)};
    // The states must stay in step with the names in the CSV: two lists, each joined with " | ",
    // in the same order.
    a.attachments = {tk_test::attachment("a.jpg", "/s/a.jpg", model::AttachmentState::present),
                     tk_test::attachment("b.png", "/s/b.png", model::AttachmentState::missing),
                     tk_test::attachment("c.mov", "/s/c.mov", model::AttachmentState::present)};
    a.history.edit().in_recently_deleted = true;
    // Lets the text writer say "Part 1 of 2". The CSV cell gives the part number without a total.
    a.part_count = 2;
    a.history.edit().deleted_parts = {{std::nullopt, 0, std::nullopt}};
    // The time could not be read as a time, so it is kept as stored text. Part index 1 becomes
    // "part 2" in the CSV.
    a.history.edit().versions = {{"yesterday", "old", 1, std::nullopt}};
    a.number = 1;

    auto b = tk_test::message("g2", 1, utc(2024, 3, 2, 10), "iMessage", "hi");
    b.is_from_me = true;
    // The guid of the first message, so this reply resolves to number 1.
    b.reply_to = "g1";
    b.number = 2;

    auto c = tk_test::message("g3", 1, utc(2024, 3, 2, 11), "Phone", "Outgoing call, 1 minute");
    c.kind = model::MessageKind::call;
    c.call.emplace();
    // Halves are rounded to the even neighbour: 59.5 becomes 60, and the 60.5 of the next call
    // becomes 60 too, not 61.
    c.call->duration_s = 59.5;
    // Zero is a recorded value and must be written as 0, not as an empty cell.
    c.call->recorded_together = 0;
    c.call->media = model::CallMedia::voice;
    c.number = 3;
    // Copied from the call above, so it has the same time, text and medium. What follows sets the
    // fields the first call leaves unset.
    auto d = c;
    d.guid = "g4";
    d.number = 4;
    d.call->duration_s = 60.5;
    d.call->outcome_code = -2;
    d.call->recorded_together = 2;
    d.call->direction = model::CallDirection::incoming;
    // Set to false, this reads "no". The call before it has no value here and gets an empty cell,
    // so a reader can tell "not missed" from "not recorded".
    d.call->missed = false;
    d.call->answered = true;
    d.call->has_message = false;
    job.messages = {a, b, c, d};
    // Replies find their number through this map, so it has to be filled once the numbers are
    // final. Without it the second message's reply would look like one to a message outside the
    // export.
    for (const auto& m : job.messages) job.number_by_guid[m.guid] = m.number;
    job.stats.included = 4;
    return job;
}

TEST(CsvWriter, GoldenFile) {
    tk_test::TempDir dir;
    const auto job = small_job();
    // Maps where an attachment was read from to the file it was exported as. Just a.jpg has an
    // entry, so attachment_files lists one file even though c.mov is present too.
    ASSERT_TRUE(csv::write(job, dir / "x.csv", {{"/s/a.jpg", "Attachments/00001-1-a.jpg"}}));
    // The file starts with the UTF-8 byte order mark, which tells spreadsheet programs the
    // encoding. Records end in a bare line feed, while the carriage return inside the first
    // message's text is kept.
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

    // A job without messages still gives a valid table: the mark and the header, with no record
    // after them.
    ExportJob empty;
    ASSERT_TRUE(csv::write(empty, dir / "e.csv", {}));
    EXPECT_EQ(files::read_file(dir / "e.csv").value(), "\xEF\xBB\xBF" + csv_header);

    // A folder that does not exist must come back as an error holding the system's own reason,
    // since that is what helps a user who chose a bad place.
    auto failed = csv::write(empty, dir / "no/such/folder.csv", {});
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("No such file or directory"), std::string::npos);
}

// The records after the header, for one job per case.
std::string csv_records(const ExportJob& job, const csv::AttachmentMap& files = {}) {
    tk_test::TempDir dir;
    // ASSERT macros need a function returning void, so a failure is returned as text. It then
    // shows up as the actual value in the caller's comparison.
    if (!csv::write(job, dir / "x.csv", files)) return "write failed";
    const std::string all = files::read_file(dir / "x.csv").value();
    const std::string head = "\xEF\xBB\xBF" + csv_header;
    // Gives back the whole file in this case, so a changed header can be seen in the failure and
    // does not get cut at the wrong place.
    if (!all.starts_with(head)) return "no header: " + all;
    return all.substr(head.size());
}

// A job of the given messages in UTC, numbered in order.
ExportJob job_of(std::vector<model::Message> messages) {
    ExportJob job;
    job.zone = platform::Zone::utc();
    job.options.time_mode = TimeMode::utc;
    job.options.my_name = "Sam";
    // Chat 1 is the one most cases put their messages in. A case that needs other chats replaces
    // this list after the call.
    job.chats = {tk_test::chat(1, "Anna")};
    std::uint64_t n = 0;
    // Numbers run from 1 and overwrite any number a message came with. A case that wants a
    // different one has to set it on the finished job.
    for (auto& m : messages) m.number = ++n;
    job.messages = std::move(messages);
    // Many cases give all their messages the guid "g", and the map then holds the last one's
    // number. That does no harm there because none of those messages is a reply.
    for (const auto& m : job.messages) job.number_by_guid[m.guid] = m.number;
    return job;
}

// Records are compared as whole strings, so a value that slips into a neighbouring column fails
// even when the value itself is right.
TEST(CsvWriter, RecordsOfEachKindOfValue) {
    using model::Message;
    const auto at = utc(2024, 3, 1, 8);
    // The quote comes after 9000 plain characters, so it must still be found and doubled at the
    // very end of a long field, and the opening quote must still stand at its start.
    const std::string long_text = std::string(9000, 'x') + "\"";
    struct Case {
        const char* name;
        // A function, so a case's job is built when the case runs, and inside the scope of its
        // trace. The lambdas refer to at and long_text above, which outlive the table.
        std::function<ExportJob()> job;
        std::string records;
    };
    const Case cases[] = {
        {"texts: multi-byte, quotes, line breaks, specials at every position, longer than the buffer",
         [&] {
             std::vector<Message> ms;
             // The characters that force quoting stand at byte 7, 8, 15 and 0 of their texts,
             // around the 8 and 16 byte marks where a scan in blocks could miss one. A lone quote
             // becomes four, two around it and two for itself. The stray byte \xF0 announces a
             // longer character, yet the comma after it must still be seen and the byte kept.
             // Spaces at the ends stay and need no quotes.
             for (const char* t : {"Grüße, 😀 \"ok\"", "日本語テキスト", "\"", "\r", "abcdefg,", "abcdefgh,",
                                   "abcdefghijklmno\n", ",abcdefghijklmnop", "é\xF0,", " =SUM(A1) "})
                 ms.push_back(tk_test::message("g", 1, at, "SMS", t));
             ms.push_back(tk_test::message("g", 1, at, "SMS", long_text));
             return job_of(ms);
         },
         "1,Anna,2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00+00:00,received,Anna,+15551234,SMS,"
         "\"Grüße, 😀 \"\"ok\"\"\",,,,,,,,g,,,,,,,,,,,,,,,,,,,\n"
         "2,Anna,2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00+00:00,received,Anna,+15551234,SMS,日本語テキスト,,,,,,,,g,,,,,,,,,,,,,,,,,,,\n"
         "3,Anna,2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00+00:00,received,Anna,+15551234,SMS,\"\"\"\",,,,,,,,g,,,,,,,,,,,,,,,,,,,\n"
         "4,Anna,2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00+00:00,received,Anna,+15551234,SMS,\"\r\",,,,,,,,g,,,,,,,,,,,,,,,,,,,\n"
         "5,Anna,2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00+00:00,received,Anna,+15551234,SMS,\"abcdefg,\",,,,,,,,g,,,,,,,,,,,,,,,,,,,\n"
         "6,Anna,2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00+00:00,received,Anna,+15551234,SMS,\"abcdefgh,\",,,,,,,,g,,,,,,,,,,,,,,,,,,,\n"
         "7,Anna,2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00+00:00,received,Anna,+15551234,SMS,\"abcdefghijklmno\n\",,,,,,,,g,,,,,,,,,,,,,,,,,,,\n"
         "8,Anna,2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00+00:00,received,Anna,+15551234,SMS,\",abcdefghijklmnop\",,,,,,,,g,,,,,,,,,,,,,,,,,,,\n"
         "9,Anna,2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00+00:00,received,Anna,+15551234,SMS,\"é\xF0,\",,,,,,,,g,,,,,,,,,,,,,,,,,,,\n"
         "10,Anna,2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00+00:00,received,Anna,+15551234,SMS, =SUM(A1) ,,,,,,,,g,,,,,,,,,,,,,,,,,,,\n"
         "11,Anna,2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00+00:00,received,Anna,+15551234,SMS,\"" +
             std::string(9000, 'x') + "\"\"\",,,,,,,,g,,,,,,,,,,,,,,,,,,,\n"},
        {"UTC times: fractions of 3, 6 and 9 digits, before 1970, years outside four digits, out of order",
         [&] {
             std::vector<Message> ms;
             // The fraction is written in groups of three digits, as few as hold the value:
             // 250'000'000 ns is .250, 1'000 ns is .000001, and the third has all nine. A whole
             // second has no fraction. Seconds before 1970 count down while the fraction counts
             // up, so -1 s and 500'000'000 ns is 23:59:59.500 on 1969-12-31. Years outside four
             // digits carry a sign.
             for (const auto& t : {utc(2024, 3, 1, 8, 0, 0, 250'000'000), utc(2024, 3, 1, 8, 0, 0, 1'000),
                                   utc(2024, 3, 1, 23, 59, 59, 999'999'999), *time::UtcTime::from_unix(-1, 500'000'000),
                                   utc(10000, 1, 1), utc(-1, 12, 31, 23, 59, 59), utc(2024, 2, 29, 0, 0, 1)})
                 ms.push_back(tk_test::message("g", 1, t, "SMS", "t"));
             // Puts a time from another century between the timestamps of two rows. The formatted
             // date of one value must not be carried over to the next.
             ms[2].history.edit().edited_at = utc(1999, 12, 31, 23, 59, 59);
             return job_of(ms);
         },
         "1,Anna,2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00.250+00:00,received,Anna,+15551234,SMS,t,,,,,,,,g,,,,,,,,,,,,,,,,,,,\n"
         "2,Anna,2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00.000001+00:00,received,Anna,+15551234,SMS,t,,,,,,,,g,,,,,,,,,,,,,,,,,,,\n"
         "3,Anna,2024-03-01 23:59:59 +00:00,2024-03-01T23:59:59.999999999+00:00,received,Anna,+15551234,SMS,t,1999-12-31 23:59:59 +00:00,,,,,,,g,,,,,,,,,,,,,,,,,,,\n"
         "4,Anna,1969-12-31 23:59:59 +00:00,1969-12-31T23:59:59.500+00:00,received,Anna,+15551234,SMS,t,,,,,,,,g,,,,,,,,,,,,,,,,,,,\n"
         "5,Anna,+10000-01-01 00:00:00 +00:00,+10000-01-01T00:00:00+00:00,received,Anna,+15551234,SMS,t,,,,,,,,g,,,,,,,,,,,,,,,,,,,\n"
         "6,Anna,-0001-12-31 23:59:59 +00:00,-0001-12-31T23:59:59+00:00,received,Anna,+15551234,SMS,t,,,,,,,,g,,,,,,,,,,,,,,,,,,,\n"
         "7,Anna,2024-02-29 00:00:01 +00:00,2024-02-29T00:00:01+00:00,received,Anna,+15551234,SMS,t,,,,,,,,g,,,,,,,,,,,,,,,,,,,\n"},
        {"local times: offsets that change within a day, at midnight, back in time, without seconds, "
         "offsets of whole seconds",
         [&] {
             std::vector<Message> ms;
             // Berlin goes from +01:00 to +02:00 at 01:00 UTC on 2024-03-31, so one second
             // separates 01:59:59 from 03:00:00. In October the clock goes from 02:59:59 back to
             // 02:00:00, and the offset is what tells the two apart. The pair around 23:00 UTC on
             // March 1 crosses local midnight while the UTC date stays the same. The second time
             // column remains in UTC throughout.
             for (const auto& t : {utc(2024, 3, 31, 0, 59, 59), utc(2024, 3, 31, 1), utc(2024, 10, 27, 0, 59, 59),
                                   utc(2024, 10, 27, 1), utc(2024, 3, 1, 22, 59, 59), utc(2024, 3, 1, 23),
                                   utc(2023, 7, 1, 12)})
                 ms.push_back(tk_test::message("g", 1, t, "SMS", "t"));
             // A winter time in a summer row: 12:00 UTC reads 14:00 +02:00, and the edit at 00:00
             // UTC reads 01:00 +01:00. The offset has to be worked out per value, not per row.
             ms[6].history.edit().edited_at = utc(2024, 3, 2);
             auto job = job_of(ms);
             job.options.time_mode = TimeMode::local;
             // Replaces the UTC zone that job_of set. A named zone keeps the case independent of
             // TZ and of the machine's setting.
             job.zone = platform::Zone::named("Europe/Berlin").value();
             return job;
         },
         "1,Anna,2024-03-31 01:59:59 +01:00,2024-03-31T00:59:59+00:00,received,Anna,+15551234,SMS,t,,,,,,,,g,,,,,,,,,,,,,,,,,,,\n"
         "2,Anna,2024-03-31 03:00:00 +02:00,2024-03-31T01:00:00+00:00,received,Anna,+15551234,SMS,t,,,,,,,,g,,,,,,,,,,,,,,,,,,,\n"
         "3,Anna,2024-10-27 02:59:59 +02:00,2024-10-27T00:59:59+00:00,received,Anna,+15551234,SMS,t,,,,,,,,g,,,,,,,,,,,,,,,,,,,\n"
         "4,Anna,2024-10-27 02:00:00 +01:00,2024-10-27T01:00:00+00:00,received,Anna,+15551234,SMS,t,,,,,,,,g,,,,,,,,,,,,,,,,,,,\n"
         "5,Anna,2024-03-01 23:59:59 +01:00,2024-03-01T22:59:59+00:00,received,Anna,+15551234,SMS,t,,,,,,,,g,,,,,,,,,,,,,,,,,,,\n"
         "6,Anna,2024-03-02 00:00:00 +01:00,2024-03-01T23:00:00+00:00,received,Anna,+15551234,SMS,t,,,,,,,,g,,,,,,,,,,,,,,,,,,,\n"
         "7,Anna,2023-07-01 14:00:00 +02:00,2023-07-01T12:00:00+00:00,received,Anna,+15551234,SMS,t,2024-03-02 01:00:00 +01:00,,,,,,,g,,,,,,,,,,,,,,,,,,,\n"},
        {"local times: negative offsets, minutes only",
         [&] {
             std::vector<Message> ms;
             // New York moves to summer time at 07:00 UTC on 2024-03-10, so these two times are
             // one second apart and read 01:59 -05:00 and 03:00 -04:00.
             for (const auto& t : {utc(2024, 3, 10, 6, 59, 59), utc(2024, 3, 10, 7), utc(1970, 6, 1, 12)})
                 ms.push_back(tk_test::message("g", 1, t, "SMS", "t"));
             auto job = job_of(ms);
             job.options.time_mode = TimeMode::local;
             // Seconds are cut off, not rounded: 06:59:59 UTC gives 01:59 and not 02:00, a time
             // that did not exist that day. The option does not reach timestamp_utc, which keeps
             // its seconds.
             job.options.show_seconds = false;
             job.zone = platform::Zone::named("America/New_York").value();
             return job;
         },
         "1,Anna,2024-03-10 01:59 -05:00,2024-03-10T06:59:59+00:00,received,Anna,+15551234,SMS,t,,,,,,,,g,,,,,,,,,,,,,,,,,,,\n"
         "2,Anna,2024-03-10 03:00 -04:00,2024-03-10T07:00:00+00:00,received,Anna,+15551234,SMS,t,,,,,,,,g,,,,,,,,,,,,,,,,,,,\n"
         "3,Anna,1970-06-01 08:00 -04:00,1970-06-01T12:00:00+00:00,received,Anna,+15551234,SMS,t,,,,,,,,g,,,,,,,,,,,,,,,,,,,\n"},
        {"local times: an offset of minutes and seconds",
         [&] {
             // The offset in Monrovia at that date was 44 minutes and 30 seconds behind UTC. The
             // time uses all of it, 12:00:00 - 00:44:30 = 11:15:30, while the printed offset has
             // room for minutes and reads -00:44.
             auto job = job_of({tk_test::message("g", 1, utc(1970, 6, 1, 12), "SMS", "t")});
             job.options.time_mode = TimeMode::local;
             job.zone = platform::Zone::named("Africa/Monrovia").value();
             return job;
         },
         "1,Anna,1970-06-01 11:15:30 -00:44,1970-06-01T12:00:00+00:00,received,Anna,+15551234,SMS,t,,,,,,,,g,,,,,,,,,,,,,,,,,,,\n"},
        {"conversations and senders: a repeated id, an unknown chat, labels blank and set, from me with a handle, "
         "no handle, the largest number, reactions",
         [&] {
             // The second argument is the chat's id. Nothing in the job has the id 9, so that
             // message gets an empty conversation cell and is still written.
             std::vector<Message> ms = {tk_test::message("a", 2, at), tk_test::message("b", 9, at),
                                        tk_test::message("c", 1, at), tk_test::message("d", 1, at),
                                        tk_test::message("e", 1, at)};
             // The label for +1 is blank, so the name falls back to the one set on the next line,
             // whose comma then forces quotes.
             ms[0].sender_handle = "+1";
             ms[0].sender_label = "Anna, A.";
             ms[1].sender_handle = "+2";
             // The message still has the default handle, but for the user's own messages the
             // handle cell is left empty.
             ms[2].is_from_me = true;
             // The name remains known without a handle, so just the handle cell is empty.
             ms[3].sender_handle.reset();
             // People who react are named like senders: "Me" becomes Sam, +2 becomes Bob through
             // its label, and "x", which has no label, stays as it is.
             ms[4].reactions.edit() = {tk_test::reaction("Loved", "Me"), tk_test::reaction("Liked", "+2"),
                                tk_test::reaction("Emoji", "x", "🎉")};
             ms[4].reply_to = "a";
             auto job = job_of(ms);
             // Two chats share the id 2, and the later title is the one expected. Replaces the
             // list from job_of, so Anna has to be named again.
             job.chats = {tk_test::chat(1, "Anna"), tk_test::chat(2, "Old"), tk_test::chat(2, "New, Title")};
             job.options.labels = {{"+1", "  "}, {"+2", "Bob"}};
             // The largest 64-bit unsigned number, 18446744073709551615. Written through a signed
             // type it would come out as -1.
             job.messages.edit()[0].number = std::numeric_limits<std::uint64_t>::max();
             // job_of recorded this message as 1. The map has to follow the change, because the
             // last message's reply takes its number from here.
             job.number_by_guid["a"] = job.messages[0].number;
             return job;
         },
         "18446744073709551615,\"New, Title\",2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00+00:00,received,\"Anna, A.\",+1,iMessage,hello,,,,,,,,a,,,,,,,,,,,,,,,,,,,\n"
         "2,,2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00+00:00,received,Bob,+2,iMessage,hello,,,,,,,,b,,,,,,,,,,,,,,,,,,,\n"
         "3,Anna,2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00+00:00,sent,Sam,,iMessage,hello,,,,,,,,c,,,,,,,,,,,,,,,,,,,\n"
         "4,Anna,2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00+00:00,received,Anna,,iMessage,hello,,,,,,,,d,,,,,,,,,,,,,,,,,,,\n"
         "5,Anna,2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00+00:00,received,Anna,+15551234,iMessage,hello,,,18446744073709551615,Loved by Sam; Liked by Bob; Reacted 🎉 by x,,,,e,,,,,,,,,,,,a,,,,,,,\n"},
        {"a chat between two others on one's phone, the phone owner's messages too: no direction; the user's "
         "own chat beside it keeps its directions",
         [&] {
             // Two messages go to the chat between others and two to the user's own chat, so the
             // table shows that the rule is applied per chat and not to the whole export.
             std::vector<Message> ms = {tk_test::message("a", 2, at), tk_test::message("b", 2, at),
                                        tk_test::message("c", 1, at), tk_test::message("d", 1, at)};
             ms[0].sender_label = "Ruvik";
             ms[0].sender_handle = "+3";
             ms[1].sender_label = "Halvie";
             ms[1].sender_handle = "+4";
             // In the user's own chat this still gives "sent" and the user's name.
             ms[3].is_from_me = true;
             auto job = job_of(ms);
             auto between = tk_test::chat(2, "Ruvik and Halvie");
             between.participants = {{"+3", "iMessage", "Ruvik"}, {"+4", "iMessage", "Halvie"}};
             between.is_group = true;
             between.between_others = "Ruvik";
             // In a chat the user took no part in, "received" would be a false statement, so the
             // direction cell stays empty for both people.
             between.without_user = true;
             job.chats = {tk_test::chat(1, "Anna"), between};
             return job;
         },
         "1,Ruvik and Halvie,2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00+00:00,,Ruvik,+3,iMessage,hello,,,,,,,,a,,,,,,,,,,,,,,,,,,,\n"
         "2,Ruvik and Halvie,2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00+00:00,,Halvie,+4,iMessage,hello,,,,,,,,b,,,,,,,,,,,,,,,,,,,\n"
         "3,Anna,2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00+00:00,received,Anna,+15551234,iMessage,hello,,,,,,,,c,,,,,,,,,,,,,,,,,,,\n"
         "4,Anna,2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00+00:00,sent,Sam,,iMessage,hello,,,,,,,,d,,,,,,,,,,,,,,,,,,,\n"},
        {"history: every column",
         [&] {
             auto m = tk_test::message("g", 1, at, "iMessage", "t");
             auto& h = m.history.edit();
             // A copy is written as its name, the word "taken" and the time, the same way in each
             // column that names one.
             h.not_in_newer_copy = model::CopyRef{"Pull 3", utc(2024, 5, 1, 10)};
             // Notes about one copy are joined with "; " and the copies with " | ". A copy without
             // notes is still listed, so its entry ends in a colon and a space.
             h.copy_notes = {{"Pull 1", utc(2024, 2, 1), {"text differs", "no attachment"}}, {"Mac", utc(2024, 2, 2), {}}};
             // A deletion time alone makes in_recently_deleted read "yes"; the flag is not set in
             // this case.
             h.deleted_at = utc(2024, 3, 5);
             h.recovered_at = utc(2024, 3, 6);
             h.unsent_time_is_last_change = true;
             // Indexes from 0 become part numbers from 1, so the cell reads "1 | 3".
             h.unsent_parts = {0, 2};
             // One entry with text and time, and one with neither. The quotes in the first make
             // the whole cell quoted, with the second entry inside the same quotes.
             h.deleted_parts = {{"gone, \"really\"", 1, utc(2024, 3, 7)}, {std::nullopt, 3, std::nullopt}};
             // The second version has no time and no text and is still listed, as "(no time)" and
             // "(not decoded)", so that its existence is not lost.
             h.versions = {{std::nullopt, "first", 0, utc(2024, 3, 1, 8, 1)}, {std::nullopt, std::nullopt, 0, std::nullopt}};
             m.history.edit().unsent_at = utc(2024, 3, 8);
             // Belongs to the message and not to its history: it names the copy the message was
             // taken from.
             m.source_copy = model::CopyRef{"Pull 2", utc(2024, 4, 1, 10)};
             return job_of({m});
         },
         "1,Anna,2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00+00:00,received,Anna,+15551234,iMessage,t,,2024-03-08 00:00:00 +00:00,,,,,,g,,,,,,,,,Pull 2 taken 2024-04-01 10:00:00 +00:00,Pull 3 taken 2024-05-01 10:00:00 +00:00,Pull 1 taken 2024-02-01 00:00:00 +00:00: text differs; no attachment | Mac taken 2024-02-02 00:00:00 +00:00: ,,yes,2024-03-05 00:00:00 +00:00,2024-03-06 00:00:00 +00:00,yes,1 | 3,\"part 2 deleted 2024-03-07 00:00:00 +00:00: gone, \"\"really\"\" | part 4: (not decoded)\",part 1 2024-03-01 08:01:00 +00:00: first | part 1 (no time): (not decoded)\n"},
        {"calls: rounding half to even, signs, huge and not-a-number durations, extreme codes and counts",
         [&] {
             std::vector<Message> ms;
             // Expected in order: 2, -2, 0, 100000000000000000000, 0 and 1. The halves go to the
             // even neighbour. -0.4 must not be written as "-0", 1e20 is beyond a 64-bit integer
             // and must be written in full, and not-a-number becomes 0. The last value is barely
             // over a half, so it rounds up where 0.5 would not.
             for (const double d : {2.5, -1.5, -0.4, 1e20, std::nan(""), 0.5000001}) {
                 auto m = tk_test::message("g", 1, at, "Phone", "Call");
                 m.kind = model::MessageKind::call;
                 m.call.emplace();
                 m.call->duration_s = d;
                 ms.push_back(m);
             }
             ms[0].call->media = model::CallMedia::video;
             // Goes into call_direction. The general direction column still reads "received",
             // because that one looks at is_from_me.
             ms[0].call->direction = model::CallDirection::outgoing;
             ms[0].call->missed = true;
             // The smallest signed 64-bit value, whose sign cannot simply be flipped before
             // printing, since the positive number does not fit. The count on the next line is the
             // largest unsigned one.
             ms[0].call->outcome_code = std::numeric_limits<std::int64_t>::min();
             ms[0].call->recorded_together = std::numeric_limits<std::uint64_t>::max();
             ms[0].call->has_message = true;
             return job_of(ms);
         },
         "1,Anna,2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00+00:00,received,Anna,+15551234,Phone,Call,,,,,,,,g,video,outgoing,yes,,2,-9223372036854775808,18446744073709551615,yes,,,,,,,,,,,\n"
         "2,Anna,2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00+00:00,received,Anna,+15551234,Phone,Call,,,,,,,,g,,,,,-2,,1,,,,,,,,,,,,\n"
         "3,Anna,2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00+00:00,received,Anna,+15551234,Phone,Call,,,,,,,,g,,,,,0,,1,,,,,,,,,,,,\n"
         "4,Anna,2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00+00:00,received,Anna,+15551234,Phone,Call,,,,,,,,g,,,,,100000000000000000000,,1,,,,,,,,,,,,\n"
         "5,Anna,2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00+00:00,received,Anna,+15551234,Phone,Call,,,,,,,,g,,,,,0,,1,,,,,,,,,,,,\n"
         "6,Anna,2024-03-01 08:00:00 +00:00,2024-03-01T08:00:00+00:00,received,Anna,+15551234,Phone,Call,,,,,,,,g,,,,,1,,1,,,,,,,,,,,,\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The name traced above tells which case failed; the records alone look much alike.
        EXPECT_EQ(csv_records(c.job()), c.records);
    }
}

TEST(TextWriter, GoldenFile) {
    auto job = small_job();
    // Set openly so that the two reaction lines in the expected text do not depend on the option's
    // default.
    job.options.include_reactions = true;
    // Text lines are indented by four spaces, and an empty line inside a message keeps its indent,
    // so it cannot be taken for the gap before a new day. The carriage return is dropped here,
    // unlike in the CSV. A day heading comes just when the day changes, so the last three messages
    // share one. Calls stand on a single line, with "Call:" in the place of a sender.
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
    // Set up by hand instead of with job_of, because this job needs several chats and two apps,
    // and its messages stay without numbers.
    mixed.zone = platform::Zone::utc();
    mixed.options.time_mode = TimeMode::utc;
    mixed.options.order = ExportOrder::by_source;
    // Without numbers a line begins with the bracket of its time.
    mixed.options.message_numbers = false;
    mixed.options.show_service = false;
    mixed.mixed = true;
    mixed.apps = {"Messages", "WhatsApp"};
    // Three chats but two messages: the header counts the chats of the job, not just those that
    // have a message in it.
    mixed.chats = {tk_test::chat(1, "A"), tk_test::chat(2, "B"), tk_test::chat(3, "C")};
    mixed.export_id = "X";
    // An empty comparison, so the counts in the header are all 0 and the time the earlier export
    // was made is blank between its brackets.
    mixed.comparison = compare::Comparison{};
    mixed.comparison->earlier.export_id = "E";
    // Has no text, so the line below its heading is the mark that the message is new since export
    // E.
    auto m1 = tk_test::message("a", 1, utc(2024, 3, 1, 8), "SMS", "");
    auto m2 = tk_test::message("b", 2, utc(2024, 3, 1, 9), "WhatsApp", "w");
    // An event stands on one line without a sender, and it gets no such mark, as the end of the
    // output shows.
    m2.kind = model::MessageKind::event;
    mixed.messages = {m1, m2};
    const std::string out = text::render(mixed);
    EXPECT_NE(out.find("3 conversations\n"), std::string::npos);
    EXPECT_NE(out.find("Order: By source: Messages (iMessage and SMS), then WhatsApp, each part"), std::string::npos);
    // The comparison's value has line breaks in it. The header gives each row a single line, so
    // they are turned into "; ".
    EXPECT_NE(out.find("Compared with: Export E (generated ), 0 messages; 0 also in this export, 0 not in it; 0 from "
                       "that export not found now; 0 with different text now\n"),
              std::string::npos);
    // The day heading is repeated under the second section although the day is the same, so each
    // section can be read alone. The whole output is printed on failure, because a failed
    // ends_with would otherwise show nothing of it.
    EXPECT_TRUE(out.ends_with("\n==== Messages (iMessage and SMS) ====\n\n— Friday, March 1, 2024 —\n"
                              "[2024-03-01 08:00:00 +00:00] Anna:\n"
                              "    [New since export E]\n"
                              "\n==== WhatsApp ====\n\n— Friday, March 1, 2024 —\n"
                              "[2024-03-01 09:00:00 +00:00] w\n"))
        << out;
}

// The message stream after the header block.
std::string text_stream(const ExportJob& job) {
    const std::string all = text::render(job);
    const auto at = all.find("\n\n");  // the header ends with the count of messages and a blank line
    // Skips the two line breaks it found. A third one follows in the output, the blank line that
    // stands before a day heading, which is why the expected streams begin with a line break. If
    // the header has no blank line the whole text is returned, so the failure shows it.
    return at == std::string::npos ? all : all.substr(at + 2);
}

TEST(TextWriter, MessageLinesOfEachKind) {
    using model::Message;
    struct Case {
        const char* name;
        std::function<ExportJob()> job;
        std::string stream;
    };
    const Case cases[] = {
        {"local days: a change at local midnight that UTC does not see, offset changes, a day that comes back",
         [] {
             // The first two times are both March 1 in UTC, but the second is midnight of March 2
             // in Berlin and needs a heading. The third and fourth have different offsets and
             // still share March 31. The last goes back to March 2 and gets that heading a second
             // time, as messages are written in the order given and not sorted.
             std::vector<Message> ms;
             for (const auto& t : {utc(2024, 3, 1, 22, 59, 59), utc(2024, 3, 1, 23), utc(2024, 3, 30, 23),
                                   utc(2024, 3, 31, 1), utc(2024, 3, 1, 23, 30)})
                 ms.push_back(tk_test::message("g", 1, t, "SMS", "t"));
             auto job = job_of(ms);
             job.options.time_mode = TimeMode::local;
             job.zone = platform::Zone::named("Europe/Berlin").value();
             return job;
         },
         "\n"
         "— Friday, March 1, 2024 —\n"
         "#00001 [2024-03-01 23:59:59 +01:00] Anna (SMS):\n"
         "    t\n"
         "\n"
         "— Saturday, March 2, 2024 —\n"
         "#00002 [2024-03-02 00:00:00 +01:00] Anna (SMS):\n"
         "    t\n"
         "\n"
         "— Sunday, March 31, 2024 —\n"
         "#00003 [2024-03-31 00:00:00 +01:00] Anna (SMS):\n"
         "    t\n"
         "#00004 [2024-03-31 03:00:00 +02:00] Anna (SMS):\n"
         "    t\n"
         "\n"
         "— Saturday, March 2, 2024 —\n"
         "#00005 [2024-03-02 00:30:00 +01:00] Anna (SMS):\n"
         "    t\n"},
        {"numbers of six digits, replies to them, unsent, events and calls, texts with line breaks and "
         "multi-byte characters, attachments left out",
         [] {
             // The line break that ends the first text adds no empty line below it, while the
             // empty line within the second text is kept.
             std::vector<Message> ms = {tk_test::message("a", 1, utc(2024, 3, 1, 8), "iMessage", "a\r\nb\n"),
                                        tk_test::message("b", 1, utc(2024, 3, 1, 9), "iMessage", "Grüße 😀\n\nx"),
                                        tk_test::message("c", 1, utc(2024, 3, 1, 10), "iMessage", "joined"),
                                        tk_test::message("d", 1, utc(2024, 3, 1, 11), "Phone", "Missed call"),
                                        tk_test::message("e", 1, utc(2024, 3, 1, 12), "iMessage", "")};
             ms[1].reply_to = "a";
             // The text is still printed, since unsending is a fact about the message and its
             // content was stored. The note goes into the heading line, before the reply.
             ms[1].history.edit().unsent_at = utc(2024, 3, 1, 9, 1);
             ms[2].kind = model::MessageKind::event;
             ms[3].kind = model::MessageKind::call;
             // Left out at loading is not the same as missing from the copy, and the note in
             // brackets has to say which it was.
             ms[4].attachments = {tk_test::attachment("p.jpg", "/p.jpg", model::AttachmentState::left_out)};
             ms[4].is_from_me = true;
             auto job = job_of(ms);
             job.options.show_service = true;
             // Six digits are printed whole, where shorter numbers are padded to five.
             job.messages.edit()[0].number = 123456;
             // Changed together with the number above. Otherwise the reply in the second message
             // would still point to #00001.
             job.number_by_guid["a"] = 123456;
             return job;
         },
         "\n"
         "— Friday, March 1, 2024 —\n"
         "#123456 [2024-03-01 08:00:00 +00:00] Anna (iMessage):\n"
         "    a\n"
         "    b\n"
         "#00002 [2024-03-01 09:00:00 +00:00] Anna (iMessage, unsent 2024-03-01 09:01:00 +00:00, reply to #123456):\n"
         "    Grüße 😀\n"
         "    \n"
         "    x\n"
         "#00003 [2024-03-01 10:00:00 +00:00] joined\n"
         "#00004 [2024-03-01 11:00:00 +00:00] Call: Missed call\n"
         "#00005 [2024-03-01 12:00:00 +00:00] Sam (iMessage):\n"
         "    [Attachment: p.jpg (left out when loading)]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Builds the job and renders it in one step, so a failure shows the stream after the
        // header, which is the part the case is about.
        EXPECT_EQ(text_stream(c.job()), c.stream);
    }
}

// The other text tests look at what render returns. This one checks that a file put down piece by
// piece holds the same bytes, with nothing lost or repeated where the pieces meet.
TEST(TextWriter, FileHoldsTheRenderedTextAcrossManyWrites) {
    tk_test::TempDir dir;
    std::vector<model::Message> ms;
    ms.reserve(12'000);
    // 12,000 texts of 200 characters are 2,400,000 bytes before any heading. The letter changes
    // from message to message, so a piece that is dropped or written twice shifts the content and
    // is noticed.
    for (unsigned i = 0; i < 12'000; ++i)
        ms.push_back(tk_test::message("g", 1, utc(2024, 1, 1).plus(i * 600).value(), "SMS",
                                      std::string(200, static_cast<char>('a' + i % 26))));
    const auto job = job_of(std::move(ms));
    ASSERT_TRUE(text::write(job, dir / "x.txt"));
    const std::string written = files::read_file(dir / "x.txt").value();
    // Guards the test itself: the file has to be over 2,097,152 bytes. If the messages were made
    // shorter, the comparison below could pass without needing many writes.
    EXPECT_GT(written.size(), std::size_t{2} << 20);
    // A plain comparison inside EXPECT_TRUE, because EXPECT_EQ would print both texts on failure,
    // and each is more than two megabytes long.
    EXPECT_TRUE(written == text::render(job));

    // The text writer has to report a folder that does not exist in the same way as the CSV writer
    // does.
    auto failed = text::write(job, dir / "no/such/folder.txt");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("No such file or directory"), std::string::npos);
}

// The fuzz target's seeds (fields of the jobs above) and the inputs it once failed on.
TEST(CsvWriter, KeptFuzzInputsParseBackToTheirFields) {
    tk_test::TempDir dir;
    // No value back from the check means the input passed; otherwise the failure shows what it
    // returned. The inputs share one temporary folder, and the finding's name tells which one
    // failed.
    for (const auto& f : tk_test::fuzz_findings("export_writers_fuzz"))
        EXPECT_EQ(fuzz::export_writers(f.bytes, dir.path()), std::nullopt) << f.name;
}

}  // namespace
}  // namespace tk_core::exporting
