/*
 * Checks the sentences an ExportJob puts on an export's cover and beside its messages, character
 * for character. The tests fill a job in memory, set the options that steer one piece of wording,
 * and call the job's methods or the free function history_lines. The zone and the home folder can
 * come from environment variables, so the tests that depend on them hold a ScopedEnv while the
 * value is read. Several tests change one job step by step, so a later expectation rests on the
 * settings made above it and the order of the statements matters.
 */
#include "exporting/job.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "export_fixture.hpp"
#include "macpull/record.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace tk_core::exporting {
namespace {

using tk_test::utc;

// Builds a job whose zone was read while TZ held the given value. The variable's guard ends with
// this function, so a caller's later formatting rests on the zone kept in job.zone and not on the
// environment.
ExportJob local_job(const char* tz) {
    tk_test::ScopedEnv env("TZ", tz);
    ExportJob job;
    // This has to run while env is alive. Read after it, the zone would be whatever the machine
    // running the tests uses, and the expected offsets would fail elsewhere.
    job.zone = platform::Zone::local();
    return job;
}

// One instant goes through the three formatters together, because they must agree on the zone: a
// time that falls on the previous local day has to get that day's heading too.
TEST(Wording, TimesInTheLocalZoneOrUtc) {
    struct Case {
        // Goes into TZ as it stands; a leading colon is accepted, as the Berlin rows show.
        const char* tz;
        time::UtcTime t;
        // In UTC mode the expected strings ignore tz. Turning seconds off shortens the time and
        // the clock, while the offset stays.
        bool utc_mode, seconds;
        const char* time;
        const char* day;
        const char* clock;
    };
    // The third row crosses a day, a month and a year at once: 2024-01-01 03:04:05 UTC less five
    // hours is 2023-12-31 22:04:05, a Sunday. The Kolkata and St. John's rows have offsets with a
    // half hour, 03:35:07 + 05:30 = 09:05:07 and 12:00 - 03:30 = 08:30, which would come out wrong
    // if offsets were handled in whole hours.
    const Case cases[] = {
        {"America/New_York", utc(2024, 7, 1, 12), false, true, "2024-07-01 08:00:00 -04:00", "Monday, July 1, 2024",
         "08:00:00"},
        {"America/New_York", utc(2024, 7, 1, 12), false, false, "2024-07-01 08:00 -04:00", "Monday, July 1, 2024",
         "08:00"},
        {"America/New_York", utc(2024, 1, 1, 3, 4, 5), false, true, "2023-12-31 22:04:05 -05:00",
         "Sunday, December 31, 2023", "22:04:05"},
        {"America/New_York", utc(2024, 7, 1, 12), true, true, "2024-07-01 12:00:00 +00:00", "Monday, July 1, 2024",
         "12:00:00"},
        {"Asia/Kolkata", utc(2024, 3, 1, 3, 35, 7), false, true, "2024-03-01 09:05:07 +05:30", "Friday, March 1, 2024",
         "09:05:07"},
        // Either side of the change to summer time in Berlin (2024-03-31 01:00 UTC).
        {":Europe/Berlin", utc(2024, 3, 31, 0, 59, 59), false, true, "2024-03-31 01:59:59 +01:00",
         "Sunday, March 31, 2024", "01:59:59"},
        {":Europe/Berlin", utc(2024, 3, 31, 1), false, true, "2024-03-31 03:00:00 +02:00", "Sunday, March 31, 2024",
         "03:00:00"},
        {"America/St_Johns", utc(2024, 1, 1, 12), false, true, "2024-01-01 08:30:00 -03:30", "Monday, January 1, 2024",
         "08:30:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        auto job = local_job(c.tz);
        // The job keeps its New York zone in the fourth row even though the mode is UTC, so this
        // shows that the mode takes precedence over the zone: 12:00 stays 12:00 with offset
        // +00:00.
        job.options.time_mode = c.utc_mode ? TimeMode::utc : TimeMode::local;
        job.options.show_seconds = c.seconds;
        EXPECT_EQ(job.fmt_time(c.t), c.time);
        EXPECT_EQ(job.fmt_day(c.t), c.day);
        EXPECT_EQ(job.fmt_clock(c.t), c.clock);
    }
}

TEST(Wording, TimeZoneDescription) {
    ExportJob job;
    // No zone is set on this job, and UTC mode needs none: the description is a fixed sentence.
    job.options.time_mode = TimeMode::utc;
    EXPECT_EQ(job.tz_description(), "UTC (offset +00:00)");
    job.options.time_mode = TimeMode::local;
    {
        // The job was made before TZ changed and its zone is not assigned here, so the name in the
        // sentence comes from the setting in force when tz_description runs. The leading colon is
        // dropped from the name.
        tk_test::ScopedEnv tz("TZ", ":Europe/Berlin");
        EXPECT_EQ(job.tz_description(), "This computer's time zone (Europe/Berlin), offset shown on every timestamp");
    }
    {
        // A lone colon falls back to the link /etc/localtime, or the offset when it names no zone.
        tk_test::ScopedEnv tz("TZ", ":");
        // What a lone colon leads to depends on the machine, so the expected name is asked of the
        // platform instead of being written down. The test then holds on machines with and without
        // a named zone.
        const auto name = platform::configured_zone_name();
        const std::string expected = name ? *name : std::string("+00:00");
        // When no name is found the sentence shows an offset. Fixing the zone to UTC makes that
        // offset +00:00 on every machine, which is what the expected string falls back to.
        job.zone = platform::Zone::utc();
        EXPECT_EQ(job.tz_description(),
                  "This computer's time zone (" + expected + "), offset shown on every timestamp");
    }
}

// The same message is changed step by step to walk down the order of precedence: my_name for the
// user's own messages, then a label set for the handle, then the sender's label stored with the
// message.
TEST(Wording, Labels) {
    ExportJob job;
    job.options.my_name = "Sam";
    // Keys may be handles or names. The blank values, spaces in one and nothing in the other, must
    // count as no label at all, and the entry for "Me" must not override my_name.
    job.options.labels = {{"+1", "Mum"}, {"+2", "  "}, {"Anna", "Annie"}, {"Bo", ""}, {"Me", "Other"}};
    auto m = tk_test::message("g", 1, utc(2024, 1, 1));
    m.sender_label = "Label";
    m.sender_handle = "+1";
    // The label set for +1 wins over the "Label" stored in the message.
    EXPECT_EQ(job.label_for(m), "Mum");
    m.sender_handle = "+2";
    // The label for +2 is two spaces. Used as it is, it would leave the message with no visible
    // sender, so the stored label is expected.
    EXPECT_EQ(job.label_for(m), "Label");
    m.sender_handle.reset();
    EXPECT_EQ(job.label_for(m), "Label");
    // The handle is already gone at this point, so the user's name has to come from is_from_me
    // alone.
    m.is_from_me = true;
    EXPECT_EQ(job.label_for(m), "Sam");
    // "Me" is how the user appears where there is only a name to go by. It yields my_name although
    // the label table holds "Other" for the same key.
    EXPECT_EQ(job.label_for_name("Me"), "Sam");
    EXPECT_EQ(job.label_for_name("Anna"), "Annie");
    EXPECT_EQ(job.label_for_name("Bo"), "Bo");  // a blank label falls back to the name
    EXPECT_EQ(job.label_for_name("Cy"), "Cy");
}

TEST(Wording, OrderAndComparison) {
    ExportJob job;
    job.apps = {"Messages", "Calls"};
    // Two apps are listed, but the job is not marked as mixed, so there is no order to describe
    // and the result is empty. The apps list alone does not switch the sentence on.
    EXPECT_FALSE(job.order_description());
    job.mixed = true;
    job.options.order = ExportOrder::timeline;
    EXPECT_EQ(job.order_description(),
              "One timeline: Messages (iMessage and SMS), Phone and FaceTime calls interleaved by each entry's recorded "
              "timestamp. Each entry is labelled with the app it came from.");
    job.options.order = ExportOrder::by_source;
    EXPECT_EQ(job.order_description(),
              "By source: Messages (iMessage and SMS), then Phone and FaceTime calls, each part in time order. "
              "Numbering runs through the whole document.");

    // Without a comparison the list is empty, so the cover gets no heading for it. The indexing
    // further down is valid just because a comparison has been set by then.
    EXPECT_TRUE(job.comparison_lines().empty());
    compare::Comparison c;
    // These facts give the first row: the id, the time the earlier export was made as stored text,
    // and its message count.
    c.earlier.export_id = "AB12CD34";
    c.earlier.generated = "2024-01-01 10:00:00 +00:00";
    c.earlier.count = 10;
    c.earlier.last_number = 42;
    // The number that a supplement continues from is one past this: 42 gives 43, padded to five
    // digits as #00043.
    c.earlier.facts.last_number = 42;
    c.in_both = 8;
    c.new_count = 3;
    // The wording needs just how many entries these lists hold, so default entries are enough: one
    // is gone and two have changed.
    c.gone.resize(1);
    c.changed.resize(2);
    job.comparison = c;
    // The ledger is built from the local comparison here. The job holds its own copy of that
    // comparison, and the later steps change the copy, so they build the ledger again from
    // job.comparison.
    job.ledger = ledger::Ledger::known_runs(&c.earlier, {});
    // A supplement turns the second row into one labelled "Supplement"; a full export has a
    // "Numbering" row in the same place.
    job.options.supplemental = true;
    EXPECT_EQ(job.comparison_lines(),
              (Rows{{"Compared with",
                     "Export AB12CD34 (generated 2024-01-01 10:00:00 +00:00), 10 messages\n8 also in this export, 3 not "
                     "in it\n1 from that export not found now\n2 with different text now"},
                    {"Supplement", "Only messages that were not in export AB12CD34. Numbering continues from it at "
                                   "#00043."}}));
    // Just the number in facts is raised, while last_number beside it stays 42, so the result of
    // 1234568 shows which of the two counts. A number wider than five digits is written whole, not
    // cut.
    job.comparison->earlier.facts.last_number = 1234567;
    job.ledger = ledger::Ledger::known_runs(&job.comparison->earlier, {});
    EXPECT_TRUE(job.comparison_lines()[1].value.ends_with("#1234568."));

    // Another run of the saved export, recorded: a supplement names them all, and numbers past them;
    // a full export says its numbers are its own.
    ledger::Run other;
    other.folder = "/gone/run 2";
    other.export_id = "EF56AB78";
    // This is higher than the 1234567 of the compared export. The supplement must number past the
    // highest of the runs, here 2000000 + 1, or two messages in the series could carry the same
    // number.
    other.last_number = 2000000;
    job.options.series = {other};
    // Built again with the series, because the ledger above was given no other runs.
    job.ledger = ledger::Ledger::known_runs(&job.comparison->earlier, job.options.series);
    EXPECT_EQ(job.comparison_lines()[1].value,
              "Only messages that were not in export AB12CD34 or any other run of this saved export. Numbering "
              "continues past all of them at #2000001.");
    // The runs are still known to the job, but a full export starts from #00001 again, so the row
    // has to warn that its numbers do not match those of the earlier exports.
    job.options.supplemental = false;
    EXPECT_EQ(job.comparison_lines()[1],
              (Row{"Numbering", "The numbers in this export are its own, from #00001; they are not the numbers that "
                                "export AB12CD34 or the other runs gave its messages."}));
    // With no other run in the series, the sentence names the compared export alone.
    job.options.series.clear();
    EXPECT_EQ(job.comparison_lines()[1].value,
              "The numbers in this export are its own, from #00001; they are not the numbers that export AB12CD34 "
              "gave its messages.");
    // A count of one takes the singular. The line break at the end of the expected start matters:
    // without it, "1 messages" would pass as well.
    job.comparison->earlier.count = 1;
    EXPECT_TRUE(job.comparison_lines()[0].value.starts_with("Export AB12CD34 (generated 2024-01-01 10:00:00 +00:00), 1 "
                                                            "message\n"));
    // An export that itself continued others names them by id. The expected line ends straight
    // after E0, so the folder stored beside the id must not appear.
    job.comparison->earlier.continues = {{"E0", "/x"}};
    EXPECT_TRUE(job.comparison_lines()[0].value.starts_with("Export AB12CD34 (generated 2024-01-01 10:00:00 +00:00), 1 "
                                                            "message, and the exports it continues: E0\n"));
}

// Wraps a source with everything else left at its default, so a test states just the facts that
// should add or change a row.
SourceSnapshot snapshot(library::Source source) {
    SourceSnapshot s;
    s.source = std::move(source);
    return s;
}

// Takes one snapshot per kind of source and compares the rows in order, labels included. The cases
// vary the device ids option and the optional facts, since a row appears just when its fact is
// known.
TEST(Wording, SourceDescriptions) {
    tk_test::TempDir dir;
    // The home folder is moved into the temporary folder, so the call history path below it counts
    // as this computer's own without touching the real one.
    tk_test::ScopedEnv home("TK_TEST_HOME", dir.path().string());
    const auto own_calls = dir / "Library/Application Support/CallHistoryDB/CallHistory.storedata";
    macpull::MacPull record;
    record.pulled_at = utc(2024, 2, 2);
    // This record beside chat.db is what makes that file a copy made by the app. Without it the
    // same path would read as a database file selected by the user.
    dir.write("maccopy/mac-pull.json", macpull::record_text(record));

    // The origin of a copy's time decides its label: a file date reads "File last changed" or
    // "Backup files dated", a pull reads "Copied from". A file date is no proof of when the copy
    // was made, so the two must not be mixed up.
    const auto modified = library::TakenAt{utc(2024, 2, 1), library::TakenAtOrigin::modified};
    const auto pulled = library::TakenAt{utc(2024, 2, 2), library::TakenAtOrigin::pulled};
    library::DeviceInfo phone{"iPhone 15", "17.2", "Anna's iPhone", "UDID1", "SER1"};

    struct Case {
        const char* name;
        SourceSnapshot s;
        // Becomes include_device_ids, which decides whether folders, serial numbers and other
        // identifiers are shown.
        bool ids;
        Rows rows;
    };
    std::vector<Case> cases;
    cases.push_back({"mac library", snapshot(library::MacLibrary{"/Users/a/Library/Messages"}), false,
                     {{"Source", "Messages library on this computer"}}});
    cases.push_back({"mac library with ids", snapshot(library::MacLibrary{"/Users/a/Library/Messages"}), true,
                     {{"Source", "Messages library on this computer"}, {"Location", "/Users/a/Library/Messages"}}});
    {
        auto s = snapshot(library::ChatDbFile{"/x/y/chat.db"});
        // Ids are off here, so the file is given by its name, chat.db, without its folder. The
        // call history case with ids on expects the whole path.
        s.copy_time = modified;
        cases.push_back({"chat.db file", s, false,
                         {{"Source", "Messages database file selected by the user"},
                          {"File", "chat.db"},
                          {"File last changed", "2024-02-01 00:00:00 +00:00"}}});
    }
    {
        auto s = snapshot(library::CallHistory{own_calls});
        // The earliest call brings the remark that a Mac keeps recent calls only. The iPhone calls
        // case further down has such a date as well and must not get that remark.
        s.first_call_at = utc(2023, 5, 1);
        cases.push_back({"own call history", s, false,
                         {{"Source", "Phone and FaceTime call history on this computer"},
                          {"Earliest call in the file", "2023-05-01 00:00:00 +00:00. A Mac keeps recent calls only, so "
                                                        "earlier calls may not appear here."}}});
    }
    cases.push_back({"other call history", snapshot(library::CallHistory{"/c/calls.db"}), true,
                     {{"Source", "Call history file selected by the user"}, {"File", "/c/calls.db"}}});
    {
        auto s = snapshot(library::ChatDbFile{dir / "maccopy/chat.db"});
        s.copy_time = pulled;
        // Leaving the contacts out at loading affects how people are named in the export, so it
        // has to appear as a gap in coverage.
        s.load.contacts = false;
        cases.push_back({"copy of this computer", s, false,
                         {{"Source", "Messages on this computer, copied by this app"},
                          {"Copied from this computer", "2024-02-02 00:00:00 +00:00"},
                          {"Coverage", "The phone's contact names were left out when this copy was loaded, so people "
                                       "it would have named appear by number or address."}}});
    }
    {
        auto s = snapshot(library::WhatsappFile{"/w/ChatStorage.sqlite"});
        cases.push_back({"whatsapp file", s, false,
                         {{"Source", "WhatsApp database file selected by the user"},
                          {"File", "ChatStorage.sqlite"},
                          {"Coverage", "This file may hold only part of the WhatsApp history, and no photos or videos: "
                                       "a database from a Mac or another linked device usually holds less than the "
                                       "phone. Messages not shown here may exist on the phone. This app cannot say where "
                                       "the file came from."}}});
    }
    {
        // The fullest case. It fixes the order of the rows: device and owner first, then the
        // source and its limits, and the identifiers after them because they are optional.
        auto s = snapshot(library::IphoneBackup{"/b/UDID1", phone});
        s.copy_time = pulled;
        s.device.label = "Anna's iPhone";
        // False marks somebody other than the user, so the row gives the name and handles and says
        // on whose word it rests. The calls case below passes true and gets a sentence about the
        // person exporting.
        s.owner = devices::Owner{false, "Anna", {"+1", "a@x"}};
        backup::PullInfo pull;
        pull.saved_id = "P1";
        pull.verified_at = utc(2024, 2, 3);
        // Called directly on a job without messages, describe_source writes this note in full. The
        // next test goes through source_description, which leaves the note out when no attachment
        // is missing.
        pull.mode = backup::BackupMode::messages_only;
        s.pull = pull;
        // A second, separate gap: the pull did not copy the attachments, and loading left them out
        // too. Both Coverage rows are expected, at different places.
        s.load.attachments = false;
        cases.push_back(
            {"pulled phone with ids", s, true,
             {{"Device", "Anna's iPhone"},
              {"Whose device", "Anna, as stated by the person exporting (+1, a@x)"},
              {"Source", "Messages on an iPhone, read through a local USB backup made by this app"},
              {"Copied from the iPhone", "2024-02-02 00:00:00 +00:00"},
              {"Saved pull", "P1, kept in this app's store since it was copied. Every file was checked against the "
                             "SHA-256 recorded when it was saved (2024-02-03 00:00:00 +00:00)."},
              {"Coverage", "Messages-only copy: photos and other attachments were not copied from the iPhone. They are "
                           "listed as not in this copy and may still be on the phone."},
              {"Phone model", "iPhone 15"},
              {"iOS version", "17.2"},
              {"Phone name", "Anna's iPhone"},
              {"Phone serial number", "SER1"},
              {"Phone UDID", "UDID1"},
              {"Backup folder", "/b/UDID1"},
              {"Coverage", "Attachments were left out when this copy was loaded. They are listed, but this export does "
                           "not contain or show the files."}}});
    }
    {
        auto s = snapshot(library::IphoneCalls{"/b/x", std::nullopt});
        s.copy_time = modified;
        // Holds when the backup was unlocked and how many files were decrypted. It also changes
        // the source row to say "encrypted"; the voicemail case has no marker and reads
        // "unencrypted".
        s.decrypted = encrypted::Marker{utc(2024, 2, 4), 12};
        s.first_call_at = utc(2020, 1, 1);
        s.device.label = "My iPhone";
        s.owner = devices::Owner{true, "Me", {}};
        cases.push_back(
            {"decrypted backup, calls", s, false,
             {{"Device", "My iPhone"},
              {"Whose device", "The person exporting; their messages read \u201CMe\u201D"},
              {"Source", "Phone and FaceTime calls on an iPhone, read from an encrypted iPhone backup folder selected by "
                         "the user"},
              {"Backup files dated", "2024-02-01 00:00:00 +00:00 (file date; this backup folder was not made by this "
                                     "app)"},
              {"Encryption", "The backup was encrypted. It was unlocked on this computer with its backup password "
                             "(2024-02-04 00:00:00 +00:00), and only the message, contact, call, voicemail and "
                             "attachment files (12 files) were decrypted."},
              {"Earliest call in the file", "2020-01-01 00:00:00 +00:00"}}});
    }
    cases.push_back({"plain voicemail backup", snapshot(library::IphoneVoicemail{"/b/v", std::nullopt}), false,
                     {{"Source", "Voicemail on an iPhone (audio files and the iPhone's own transcripts), read from an "
                                 "unencrypted iPhone backup folder selected by the user"}}});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExportJob job;
        // UTC keeps the expected timestamps independent of the machine's zone.
        job.options.time_mode = TimeMode::utc;
        job.options.include_device_ids = c.ids;
        Rows rows;
        // Rows are appended to the vector passed in, so every case starts with an empty one.
        job.describe_source(c.s, rows);
        EXPECT_EQ(rows, c.rows);
    }
}

// A pull of messages only may hold its photos all the same: the cover says they were not copied
// only where an attachment this export lists from that copy is missing, and says "some" where
// others of that copy are there.
TEST(Wording, MessagesOnlyNoteOnlyWhereTheCopyLacksAnAttachment) {
    // Builds the expected note with or without "some ", so the two wordings cannot drift apart in
    // the table.
    const auto note = [](std::string_view some) {
        return fmt::format("Messages-only copy: {}photos and other attachments were not copied from the iPhone. They "
                           "are listed as not in this copy and may still be on the phone.",
                           some);
    };
    using model::AttachmentState;
    const auto there = tk_test::attachment("a.jpg", "/b/P/a");
    const auto gone = tk_test::attachment("b.jpg", std::nullopt, AttachmentState::missing);
    struct Case {
        const char* name;
        std::vector<model::Attachment> ours;    // in the pulled copy's conversation
        std::vector<model::Attachment> theirs;  // in another copy's conversation
        std::string said;                       // the note, or "" for none
    };
    // The last row is the one that needs care: a photo is missing from the export, but from the
    // other copy, so the pulled phone must not be blamed for it. The row before it has both kinds
    // in the pulled copy and therefore expects "some".
    const Case cases[] = {
        {"its photo is there", {there}, {}, ""},
        {"no attachment at all", {}, {}, ""},
        {"its photo is missing", {gone}, {}, note("")},
        {"one of its photos is missing", {there, gone}, {}, note("some ")},
        {"another copy's photo is missing", {there}, {gone}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExportJob job;
        job.options.time_mode = TimeMode::utc;
        auto pulled = snapshot(library::IphoneBackup{"/b/P", std::nullopt});
        backup::PullInfo pull;
        pull.mode = backup::BackupMode::messages_only;
        pulled.pull = pull;
        job.sources = {snapshot(library::MacLibrary{"/m"}), pulled};
        // Says which number the chats use for each entry of job.sources. The pulled phone is
        // second in the list but carries number 3, so treating that number as a position in the
        // list would look past its end.
        job.source_indexes = {0, 3};
        // Ties chat 1 to the Mac library and chat 2 to the phone. An attachment is traced from its
        // message to the chat, and from there to the copy.
        job.chats = {tk_test::chat(1, "Mac", "iMessage", 0), tk_test::chat(2, "Phone", "iMessage", 3)};
        auto theirs = tk_test::message("m", 1, utc(2024, 1, 5));
        theirs.attachments = c.theirs;
        auto ours = tk_test::message("p", 2, utc(2024, 1, 6));
        ours.attachments = c.ours;
        job.messages = {theirs, ours};
        // Stays empty when no row carries the note, which is what the cases without one expect.
        std::string said;
        for (const auto& r : job.source_description())
            if (r.value.starts_with("Messages-only")) said = r.value;
        EXPECT_EQ(said, c.said);
    }
}

TEST(Wording, SeveralSourcesAreNumbered) {
    ExportJob job;
    job.options.time_mode = TimeMode::utc;
    // Model, name and operating system of the computer. The system is shown in both halves of this
    // test, the model and name just once device ids are on.
    job.host = {"ThinkPad", "box", "Debian GNU/Linux 12 (bookworm)"};
    auto a = snapshot(library::MacLibrary{"/m"});
    auto b = snapshot(library::ChatDbFile{"/x/chat.db"});
    b.copy_time = {utc(2024, 2, 1), library::TakenAtOrigin::modified};
    // Does not appear among the rows; hashed_when uses it below.
    b.opened_at = utc(2024, 3, 1);
    job.sources = {a, b};
    // With two sources every label gets the source's number, and what follows it starts in lower
    // case: "File" becomes "Source 2 file". The computer's row belongs to no source and stays
    // unnumbered.
    EXPECT_EQ(job.source_description(),
              (Rows{{"Source 1", "Messages library on this computer"},
                    {"Source 2", "Messages database file selected by the user"},
                    {"Source 2 file", "chat.db"},
                    {"Source 2 file last changed", "2024-02-01 00:00:00 +00:00"},
                    {"Computer OS", "Debian GNU/Linux 12 (bookworm)"}}));
    EXPECT_EQ(job.source_summary(), "Messages library on this computer; Messages database file selected by the user");
    EXPECT_EQ(job.hashed_when(b), "hashed when the app opened this copy, 2024-03-01 00:00:00 +00:00");
    job.options.include_device_ids = true;
    // A single source needs no number, so its labels go back to the plain form.
    job.sources = {a};
    EXPECT_EQ(job.source_description(), (Rows{{"Source", "Messages library on this computer"},
                                              {"Location", "/m"},
                                              {"Computer model", "ThinkPad"},
                                              {"Computer name", "box"},
                                              {"Computer OS", "Debian GNU/Linux 12 (bookworm)"}}));
}

// Two messages cover the lines between them: the first has nearly every fact set, the second the
// wordings that depend on a fact being absent or on a different one being set.
TEST(Wording, HistoryLines) {
    // The caller supplies the time format. A plain date keeps the lines short and shows that no
    // line formats times by itself.
    const auto fmt = [](const time::UtcTime& t) { return t.format("%Y-%m-%d"); };
    auto m = tk_test::message("g", 1, utc(2024, 1, 1), "iMessage", "");
    // The reference stays in use after edit() is called again below, so that call must hand out
    // the same history. If it did not, the facts set later through h would be missing from the
    // lines.
    auto& h = m.history.edit();
    // The text is the copy's name, which is printed after the time; with logged_from set, as in
    // the second message, the name is left out.
    h.not_in_newer_copy = model::CopyRef{"Not in the newer copy of today", utc(2024, 1, 2)};
    h.copy_notes = {{"March copy", utc(2024, 1, 3), {"text differs", "no reactions"}}};
    h.in_recently_deleted = true;
    // Set fourth but expected first: the order of the lines is fixed and does not follow the
    // assignments.
    h.text_cut = true;
    h.recovered_at = utc(2024, 1, 4);
    m.history.edit().unsent_at = utc(2024, 1, 5);
    // Adds a line of its own, since the time shown for the unsending is then an inference and not
    // a recorded fact.
    h.unsent_time_is_last_change = true;
    m.part_count = 3;
    // Parts are counted from 0 in the data and from 1 in the text, so index 1 of 3 reads "Part 2
    // of 3".
    h.unsent_parts = {1};
    h.last_change_at = utc(2024, 1, 6);
    // A part without text and a part with empty text get the same wording, since an empty pair of
    // quotes would suggest that the deleted part held nothing.
    h.deleted_parts = {{"one", 0, utc(2024, 1, 7)}, {std::nullopt, 1, std::nullopt}, {"", 2, std::nullopt}};
    // The three entries cover a parsed time, a time kept as stored text and no time at all. The
    // entry with no text says so instead of being dropped, which keeps the numbers in step with
    // the count in the heading.
    h.versions = {{std::nullopt, "first", 0, utc(2024, 1, 8)}, {"yesterday", std::nullopt, 1, std::nullopt},
                  {std::nullopt, "x", 0, std::nullopt}};
    EXPECT_EQ(history_lines(m, fmt),
              (std::vector<std::string>{
                  "The stored text was cut short; only its readable start is shown",
                  "Not in the newer copy taken 2024-01-02: Not in the newer copy of today",
                  "The copy taken 2024-01-03 (March copy) text differs; no reactions",
                  "In Recently Deleted (no deletion time recorded)",
                  "Recorded as restored from Recently Deleted 2024-01-04",
                  "Unsent: no content is stored for this message",
                  "The unsend time is the message's last-change time; no separate unsend time was recorded",
                  "Part 2 of 3 unsent; the rest of the message was kept (last change recorded 2024-01-06)",
                  "Part 1 of 3 deleted 2024-01-07: \u201Cone\u201D",
                  "Part 2 of 3 deleted (content stored but not decoded)",
                  "Part 3 of 3 deleted (content stored but not decoded)",
                  "Version history recorded by the app (3 versions, oldest first):",
                  "  1. part 1 of 3, 2024-01-08: \u201Cfirst\u201D",
                  "  2. part 2 of 3, time as stored: yesterday: (text stored but not decoded)",
                  "  3. part 1 of 3, no time recorded: \u201Cx\u201D",
              }));

    auto n = tk_test::message("h", 1, utc(2024, 1, 1));
    n.history.edit().not_in_newer_copy = model::CopyRef{"gone", utc(2024, 1, 2)};
    // Changes the first line: the message is now one kept in the change log, so it names the pull
    // it came from as well as the one that lacks it.
    n.history.edit().logged_from = utc(2024, 1, 1);
    // A deletion time is enough for the Recently Deleted line; the flag is not set here.
    n.history.edit().deleted_at = utc(2024, 1, 3);
    // No part count is given to this message, so its lines say "Part 1" without a total, and the
    // version line names no part.
    n.history.edit().deleted_parts = {{std::nullopt, 0, std::nullopt}};
    n.history.edit().versions = {{std::nullopt, "v", 0, std::nullopt}};
    EXPECT_EQ(history_lines(n, fmt),
              (std::vector<std::string>{
                  "No longer in the pull taken 2024-01-02. Kept in the change log from the pull taken 2024-01-01",
                  "In Recently Deleted: deleted 2024-01-03",
                  "Part 1 deleted (content stored but not decoded)",
                  "Version history recorded by the app (1 version, oldest first):",
                  "  1. no time recorded: \u201Cv\u201D",
              }));
}

}  // namespace
}  // namespace tk_core::exporting
