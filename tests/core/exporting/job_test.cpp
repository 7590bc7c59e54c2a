/*
 * Checks how an export job is made from a store, a filter and options: which messages it keeps,
 * their order and numbers, what it refuses, and what its hash, id, file name, CSV, text and PDF
 * values say. Tests fill a fake store, make a job and often compare guid#number strings, which
 * show selection, order and numbering at once. For comparisons and supplements, a small earlier
 * export is first written to a temporary folder that the options name. Where a result depends on
 * the clock or time zone, the test overwrites those fields after the job is made.
 */
#include "exporting/job.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/hashing.hpp"
#include "exporting/csv.hpp"
#include "exporting/pdf/document.hpp"
#include "exporting/text.hpp"
#include "export_fixture.hpp"
#include "platform/platform.hpp"
#include "temp_dir.hpp"

namespace tk_core::exporting {
namespace {

using tk_test::message;
using tk_test::utc;

std::vector<std::string> guids(const ExportJob& job) {
    std::vector<std::string> out;
    // The number is asked of the job's list because the message may not carry it: message() sets
    // none, yet the first one kept prints as m0#1.
    for (const auto& m : job.messages) out.push_back(m.guid.str() + "#" + std::to_string(job.messages.number_of(m)));
    return out;
}

// An earlier export in dir/{folder}: the CSV and its manifest, which begins with `head`.
void write_earlier(tk_test::TempDir& dir, const std::string& csv, const std::string& folder = "earlier",
                   const std::string& head = "Threadkeep 0.1.0 export E\n") {
    // The manifest hash is computed from this same text, so file and manifest agree whatever rows
    // a test passes.
    dir.write(folder + "/x.csv", csv);
    dir.write(folder + "/SHA256-MANIFEST.txt", head + "\nExported files (verify with: shasum -a 256 <file>):\n  " +
                                                   hashing::sha256_hex(csv) + "  x.csv\n");
}

// An export in dir/{folder} with id `id` that continues the one in dir/{continued} (id E).
void write_continuing(tk_test::TempDir& dir, const std::string& csv, const std::string& folder,
                      const std::string& id, const std::string& continued) {
    // The record ties this export to the one before it by id and folder. That link lets a
    // supplement of this export also leave out messages that only the continued one holds. The
    // manifest lists the record with its own hash, next to the CSV.
    const std::string record =
        R"({"continues":[{"export_id":"E","folder":")" + (dir / continued).string() + R"("}]})";
    dir.write(folder + "/x.csv", csv);
    dir.write(folder + "/" + std::string(compare::record_name), record);
    dir.write(folder + "/SHA256-MANIFEST.txt", "Threadkeep 0.1.0 export " + id +
                                                   "\n\nExported files (verify with: shasum -a 256 <file>):\n  " +
                                                   hashing::sha256_hex(csv) + "  x.csv\n  " +
                                                   hashing::sha256_hex(record) + "  " +
                                                   std::string(compare::record_name) + "\n");
}

TEST(ExportJob, StoreCalledOnceEachInOrderAndSourcesOfTheChosenChats) {
    tk_test::FakeStore store;
    // A chat's source is an index into the snapshots. Chat 1 points at index 2, so of the five
    // snapshots only "source 2" may remain; chat 7 is not chosen, so index 0 must not appear.
    store.chat_list = {tk_test::chat(1, "A", "iMessage", 2), tk_test::chat(7, "B", "iMessage", 0)};
    store.messages = {message("g1", 1, utc(2024, 1, 1))};
    store.combined = 3;
    store.snapshot_list.resize(5);
    for (std::size_t i = 0; i < 5; ++i) store.snapshot_list[i].label = "source " + std::to_string(i);
    auto job = tk_test::job_of(store, {}, {1});
    EXPECT_EQ(store.calls, (std::vector<std::string>{"chats", "load", "snapshots"}));
    ASSERT_EQ(job.chats.size(), 1u);
    ASSERT_EQ(job.sources.size(), 1u);
    EXPECT_EQ(job.sources[0].label, "source 2");
    // The store's combined count is passed on as given: 3, although only one message was loaded.
    EXPECT_EQ(job.duplicates_dropped, 3u);
    EXPECT_EQ(job.number_by_guid.at("g1"), 1u);

    // Errors of the store pass unchanged and stop the calls.
    tk_test::FakeStore failing;
    failing.load_error = library::Error::other("Set the owner first.");
    auto failed = ExportJob::make(failing, tk_test::all_of({1}), {}, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), library::Error::other("Set the owner first."));
    EXPECT_EQ(failing.calls, (std::vector<std::string>{"chats", "load"}));
}

TEST(ExportJob, NothingChosen) {
    tk_test::FakeStore store;
    store.chat_list = {tk_test::chat(1, "A")};
    store.snapshot_list.resize(2);
    // Chat 99 is not in the store's list. Making the job still succeeds, and even the content hash
    // is defined for a job without messages.
    auto job = tk_test::job_of(store, {}, {99});
    EXPECT_TRUE(job.chats.empty() && job.messages.empty() && job.sources.empty() && job.apps.empty());
    EXPECT_FALSE(job.mixed);
    EXPECT_EQ(job.content_hash(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ExportJob, OrderOfMixedApps) {
    struct Case {
        const char* name;
        std::optional<ExportOrder> order;
        std::vector<std::string> services;  // messages m0.. at minutes 0..
        // An expected error is the only entry of its list and starts with "This"; guids here start
        // with "m", so the loop can tell the two apart.
        std::vector<std::string> expected;  // guid#number, or the error
        bool mixed;
    };
    // iMessage and SMS both count as Messages, which is why the first case is not mixed and needs
    // no order. In the case with four services, by_source puts the Messages pair m1 and m3 first
    // as 1 and 2, then WhatsApp's m0 and m2 as 3 and 4: time order holds within a group, and
    // numbers are given after the grouping.
    const Case cases[] = {
        {"one app needs no order", std::nullopt, {"SMS", "iMessage"}, {"m0#1", "m1#2"}, false},
        {"unchosen fails", std::nullopt, {"WhatsApp", "iMessage"},
         {"This export mixes Messages, WhatsApp. Choose an order first: one timeline, or by source."}, true},
        {"timeline keeps time order", ExportOrder::timeline, {"WhatsApp", "iMessage", "WhatsApp"},
         {"m0#1", "m1#2", "m2#3"}, true},
        {"by source groups by app rank", ExportOrder::by_source, {"WhatsApp", "iMessage", "WhatsApp", "SMS"},
         {"m1#1", "m3#2", "m0#3", "m2#4"}, true},
        {"calls before voicemail", ExportOrder::by_source, {"Voicemail", "FaceTime", "Phone"},
         {"m1#1", "m2#2", "m0#3"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tk_test::FakeStore store;
        store.chat_list = {tk_test::chat(1, "A")};
        for (std::size_t i = 0; i < c.services.size(); ++i)
            store.messages.push_back(message("m" + std::to_string(i), 1, utc(2024, 1, 1, 0, static_cast<unsigned>(i)),
                                             c.services[i]));
        ExportOptions o;
        o.order = c.order;
        // Switched off on purpose: the check below expects a mixed job to turn it on by itself,
        // and a job of one app to leave it off.
        o.show_service = false;
        auto job = ExportJob::make(store, tk_test::all_of({1}), o, {});
        if (c.expected.size() == 1 && c.expected[0].starts_with("This")) {
            ASSERT_FALSE(job);
            EXPECT_EQ(job.error().message(), c.expected[0]);
            continue;
        }
        ASSERT_TRUE(job) << job.error().message();
        EXPECT_EQ(guids(*job), c.expected);
        EXPECT_EQ(job->mixed, c.mixed);
        EXPECT_EQ(job->options.show_service, c.mixed);
    }

    // Same app and same date keep their order under by_source.
    tk_test::FakeStore store;
    store.chat_list = {tk_test::chat(1, "A")};
    // "w" is the oldest but comes last, since the app's rank outweighs the date. "b" and "a" share
    // a date, and "b" stays first because it was loaded first, not because of its guid.
    store.messages = {message("w", 1, utc(2024, 1, 1), "WhatsApp"), message("b", 1, utc(2024, 1, 2)),
                      message("a", 1, utc(2024, 1, 2))};
    ExportOptions o;
    o.order = ExportOrder::by_source;
    EXPECT_EQ(guids(tk_test::job_of(store, o)), (std::vector<std::string>{"b#1", "a#2", "w#3"}));
    EXPECT_EQ(tk_test::job_of(store, o).apps, (std::vector<std::string>{"Messages", "WhatsApp"}));
}

TEST(ExportJob, SupplementContinuesTheEarlierNumbers) {
    tk_test::TempDir dir;
    // The highest number is in the first row, not the last. The supplement must go on from 120, so
    // g2 becomes 121; going on from the last row would give 8.
    write_earlier(dir, "number,timestamp_utc,text,message_guid\n120,t,old,g1\n7,t,x,gone\n");
    tk_test::FakeStore store;
    store.chat_list = {tk_test::chat(1, "A")};
    store.messages = {message("g1", 1, utc(2024, 1, 1)), message("g2", 1, utc(2024, 1, 2)),
                      message("g3", 1, utc(2024, 1, 3))};
    ExportOptions o;
    o.compare_with = (dir / "earlier").string();
    o.supplemental = true;
    auto job = tk_test::job_of(store, o);
    EXPECT_EQ(guids(job), (std::vector<std::string>{"g2#121", "g3#122"}));
    EXPECT_EQ(job.stats.loaded, 2u);  // g1 left out before filtering
    ASSERT_TRUE(job.comparison);
    EXPECT_EQ(job.comparison->gone.size(), 1u);     // "gone"
    EXPECT_EQ(job.comparison->changed.size(), 1u);  // g1: old -> hello
    // g1 changed, but the supplement leaves it out, so it has no number in this export.
    EXPECT_FALSE(job.comparison->changed[0].number_now);

    const std::string needs = "A supplement needs the earlier export to continue from. Choose it with \"Compare with an "
                              "earlier export\".";
    // An unset folder and an empty one both count as no earlier export and get the same sentence.
    for (const std::optional<std::string>& folder : {std::optional<std::string>(), std::optional<std::string>("")}) {
        o.compare_with = folder;
        auto failed = ExportJob::make(store, tk_test::all_of({1}), o, {});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), needs);
    }
    // This folder is never created, so the error comes from reading the earlier export and not
    // from the missing choice tested above.
    o.compare_with = (dir / "none").string();
    auto unreadable = ExportJob::make(store, tk_test::all_of({1}), o, {});
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().message().starts_with("There is no folder at ")) << unreadable.error().message();
}

// An export that would hold nothing is refused with a sentence, and so is a supplement that
// would number on from an export without numbers; the refusal is the job's, so the preview and
// the export say the same.
TEST(ExportJob, RefusesWhatWouldHoldNothing) {
    tk_test::TempDir dir;
    // Export E holds g1 and g2 as 4 and 5, so a supplement to it starts at 6. Export F holds only
    // g3 and continues E, so together they cover all three messages. Export Z has a header row and
    // no messages, which leaves no number to go on from.
    write_earlier(dir, "number,timestamp_utc,text,message_guid\n4,t,hello,g1\n5,t,hello,g2\n");
    write_earlier(dir, "number,timestamp_utc,text,message_guid\n", "empty",
                  "Threadkeep 0.1.0 export Z\nGenerated: 2024-02-01 10:00:00 +00:00\n");
    write_continuing(dir, "number,timestamp_utc,text,message_guid\n6,t,hello,g3\n", "later", "F", "earlier");
    tk_test::FakeStore store;
    store.chat_list = {tk_test::chat(1, "A")};
    store.messages = {message("g1", 1, utc(2024, 1, 1)), message("g2", 1, utc(2024, 1, 2))};
    const auto g3 = message("g3", 1, utc(2024, 1, 3));
    struct Case {
        std::string name;
        std::string earlier;  // folder under dir; none when empty
        bool supplemental;
        bool with_new;  // g3 loaded too
        std::string keyword;
        std::optional<std::string> refusal;
        // What the job holds, which can be filled even when it refuses: for export Z all three
        // messages are kept, numbered from 1, and the refusal alone stops the export.
        std::vector<std::string> kept;
    };
    // Two different reasons can leave a supplement empty. With the keyword "absent" the choices
    // themselves select nothing, and that sentence wins over "Nothing is new". With F as the
    // earlier export and g3 loaded, three messages are selected: g3 is in F, while g1 and g2 are
    // in E, hence "1 is in it and 2 in an export it continues".
    const Case cases[] = {
        {"everything", "", false, false, "", std::nullopt, {"g1#1", "g2#2"}},
        {"nothing matches", "", false, false, "absent", "Nothing matches these choices.", {}},
        {"compared in full", "earlier", false, false, "", std::nullopt, {"g1#1", "g2#2"}},
        {"a supplement with nothing new", "earlier", true, false, "",
         "Nothing is new since export E: every message these choices select is in it.", {}},
        {"a supplement with something new", "earlier", true, true, "", std::nullopt, {"g3#6"}},
        {"a supplement whose choices select nothing", "earlier", true, false, "absent", "Nothing matches these choices.",
         {}},
        {"a supplement of an export whose messages are in the one it continues", "later", true, false, "",
         "Nothing is new since export F: every message these choices select is in an export it continues.", {}},
        {"a supplement of an export holding some of the messages, the one it continues the others", "later", true,
         true, "",
         "Nothing is new since export F: of the 3 messages these choices select, 1 is in it and 2 in an export it "
         "continues.",
         {}},
        {"a supplement of an export without messages", "empty", true, true, "",
         "Export Z holds no numbered message, so a supplement cannot number on from it. Compare with the export "
         "before it.",
         {"g1#1", "g2#2", "g3#3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works on its own copy, so that g3 added for one case does not stay for the
        // next.
        auto loaded = store;
        if (c.with_new) loaded.messages.push_back(g3);
        ExportOptions o;
        if (!c.earlier.empty()) o.compare_with = (dir / c.earlier).string();
        o.supplemental = c.supplemental;
        auto f = tk_test::all_of({1});
        if (!c.keyword.empty()) f.keyword = c.keyword;
        auto job = ExportJob::make(loaded, f, o, {});
        // A refusal is not an error of make: the job is returned, and refusal() tells why it
        // should not be exported.
        ASSERT_TRUE(job) << job.error().message();
        EXPECT_EQ(job->refusal(), c.refusal);
        EXPECT_EQ(guids(*job), c.kept);
    }
}

// A supplement of five chosen conversations that holds messages of one of them: its title, folder
// name, cover and text header tell what it holds (that conversation, its people, its one source,
// the copies of its own messages) and name the selection as such.
TEST(ExportJob, ASupplementDescribesWhatItHoldsNotWhatWasChosen) {
    tk_test::TempDir dir;
    // The earlier export holds every message but "c", under numbers 1 to 4. So "c" is the only new
    // one and becomes number 5.
    write_earlier(dir, "number,timestamp_utc,text,message_guid\n1,t,hello,a\n2,t,hello,b\n3,t,hello,d\n4,t,hello,e\n");
    tk_test::FakeStore store;
    const char* titles[] = {"Ann", "Ben", "Cy", "Dee", "Eve"};
    for (std::int64_t i = 0; i < 5; ++i) {
        // Chat ids start at 1 and sources at 0, so Cy is chat 3 with source index 2. The checks
        // for "source 2" below rely on this offset.
        auto c = tk_test::chat(i + 1, titles[i], "WhatsApp", static_cast<std::uint64_t>(i));
        c.participants = {{fmt::format("+1555000{}", i), "WhatsApp", std::string(titles[i])}};
        store.chat_list.push_back(c);
    }
    store.snapshot_list.resize(5);
    for (std::size_t i = 0; i < 5; ++i) store.snapshot_list[i].label = "source " + std::to_string(i);
    for (const auto& [guid, chat] : std::vector<std::pair<std::string, std::int64_t>>{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}}) {
        auto m = message(guid, chat, utc(2024, 1, static_cast<int>(chat)), "WhatsApp");
        m.copies_dropped = 7;  // copies of messages the export does not show
        store.messages.push_back(std::move(m));
    }
    store.messages[2].copies_dropped = 1;  // "c", the one message shown
    ExportOptions o;
    o.compare_with = (dir / "earlier").string();
    o.supplemental = true;
    o.my_name = "Me";
    o.time_mode = TimeMode::utc;
    auto job = ExportJob::make(store, tk_test::all_of({1, 2, 3, 4, 5}), o, {});
    ASSERT_TRUE(job) << job.error().message();
    // Zone and time are set after the job is made, so the date in the file name is the same on any
    // machine and day.
    job->zone = platform::Zone::utc();
    job->generated = utc(2024, 3, 1, 12);
    EXPECT_EQ(guids(*job), std::vector<std::string>{"c#5"});
    // One message per conversation was selected, and this count stays 5 although the supplement
    // keeps only one of them.
    EXPECT_EQ(job->selected, 5u);
    ASSERT_EQ(job->chats.size(), 1u);
    EXPECT_EQ(job->file_stem(), "WhatsApp - Cy - 2024-03-01");
    ASSERT_EQ(job->sources.size(), 1u);
    EXPECT_EQ(job->sources[0].label, "source 2");

    const auto document = pdf::document_of(*job);
    EXPECT_EQ(document.conversation, "Cy");
    EXPECT_EQ(document.info.chats, std::vector<std::string>{"Cy"});
    const auto rows = pdf::cover_rows(*job);
    // Finds a cover row by its label. The marker text lets a test tell a missing row from one with
    // an empty value.
    const auto value = [&](std::string_view label) {
        for (const auto& [l, v] : rows)
            if (l == label) return v;
        return std::string("(absent)");
    };
    EXPECT_EQ(value("Participants"), "Me (the account holder)\nCy  +15550002 (WhatsApp)");
    EXPECT_EQ(value("Selected"), "5 conversations; this supplement holds messages of 1");
    EXPECT_EQ(value("Conversations"), "(absent)");
    // No filter, yet the earlier export's messages are left out: the row does not say all are in.
    EXPECT_EQ(value("Filters"), "None. Every message in the selected conversations that is not in an earlier export "
                                "is included (see Supplement).");
    EXPECT_EQ(value("Counts"), "1 message included, 0 excluded by the filters above\n0 attachments (0 not in this copy)\n"
                               "0 reactions, 0 edited, 0 unsent\n1 further copy of a message already shown was found "
                               "in other sources and not repeated (same message ID)");
    // Only the first line is compared. The date after "generated" is blank because the manifest
    // written above has no "Generated:" line.
    EXPECT_EQ(value("Compared with").substr(0, value("Compared with").find('\n')), "Export E (generated ), 4 messages");
    for (const auto& [label, v] : rows) EXPECT_FALSE(label.starts_with("Source 2")) << label;

    const std::string header = text::render(*job);
    EXPECT_NE(header.find("\nCy\nSelected: 5 conversations; this supplement holds messages of 1\n"), std::string::npos)
        << header;
    EXPECT_NE(header.find("\n1 message\n"), std::string::npos) << header;

    // Every conversation holding a message: nothing is said of a selection.
    o.compare_with.reset();
    o.supplemental = false;
    auto full = ExportJob::make(store, tk_test::all_of({1, 2, 3, 4, 5}), o, {});
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->chats.size(), 5u);
    EXPECT_FALSE(full->selection_description());
    // All five messages are shown now, so all their copies count: four times 7, plus 1 for "c",
    // makes 29. In the supplement only the 1 counted.
    EXPECT_EQ(full->further_copies, 29u);
}

// The CSV and the text file of a job, as written at a fixed time with a fixed id.
std::string written(ExportJob job) {
    // Jobs made one after the other differ in time and can differ in id, which would make equal
    // exports look different. The job is taken by value, so the caller's keeps its own values.
    job.generated = utc(2024, 2, 1);
    job.export_id = "0A1B2C3D";
    tk_test::TempDir dir;
    if (!csv::write(job, dir / "x.csv", {})) return "write failed";
    return files::read_file(dir / "x.csv").value() + text::render(job);
}

// The numbers the PDF prints: each message's, and the one its reply note names (0 for none).
std::vector<std::uint64_t> pdf_numbers(const ExportJob& job) {
    // The document is a temporary, so its words are taken out into a local that lasts for the
    // whole loop.
    const auto words = pdf::document_of(job).block_words;
    std::vector<std::uint64_t> out;
    for (const auto& m : job.messages) {
        out.push_back(words.number(m));
        const auto* target = m.reply_to ? words.reply_target(*m.reply_to) : nullptr;
        // A reply whose target the words do not find also gives 0, so each message adds exactly
        // two entries and the lists of two jobs line up.
        out.push_back(target ? words.number(*target) : 0);
    }
    return out;
}

// A job built over messages loaded earlier (the reading commands' cache) is the job the store's
// own load gives and leaves those messages as they were. An export in load order views them
// without a copy; a reordered or compared one numbers a copy of its own.
TEST(ExportJob, AnEarlierLoadGivesTheSameJob) {
    tk_test::TempDir dir;
    write_earlier(dir, "number,timestamp_utc,text,message_guid\n120,t,old,g1\n");
    tk_test::FakeStore store;
    store.chat_list = {tk_test::chat(1, "A", "iMessage", 0), tk_test::chat(2, "B", "WhatsApp", 1)};
    store.snapshot_list.resize(2);
    store.combined = 4;
    // Numbered in load order, as the combined load numbers them.
    store.messages = {message("g1", 1, utc(2024, 1, 1)), message("w1", 2, utc(2024, 1, 2), "WhatsApp"),
                      message("g2", 1, utc(2024, 1, 3)), message("w2", 2, utc(2024, 1, 4), "WhatsApp")};
    for (std::size_t i = 0; i < store.messages.size(); ++i) store.messages[i].number = i + 1;
    // g2 is the only sent message, so "sent only" keeps just that one and the supplement's
    // "received" leaves it out. w2 replies to g2, so its reply note is tested both with and
    // without its target in the export.
    store.messages[2].is_from_me = true;
    store.messages[3].reply_to = std::string("g2");
    store.messages[0].copies_dropped = 1;
    store.messages[3].copies_dropped = 2;
    struct Case {
        const char* name;
        filter::Direction direction;
        std::optional<time::UtcTime> start;
        ExportOrder order;
        bool compare;
        bool supplemental;
        // Whether the job must view the loaded vector itself instead of holding a copy.
        bool shared;
    };
    // A filter alone does not force a copy: "sent only" still views the loaded messages. Sorting
    // by source or comparing with an earlier export does, even when every message is kept.
    const Case cases[] = {
        {"everything", filter::Direction::all, std::nullopt, ExportOrder::timeline, false, false, true},
        {"sent only", filter::Direction::sent, std::nullopt, ExportOrder::timeline, false, false, true},
        {"from a day on, by source", filter::Direction::all, utc(2024, 1, 2), ExportOrder::by_source, false, false, false},
        {"everything by source", filter::Direction::all, std::nullopt, ExportOrder::by_source, false, false, false},
        {"compared", filter::Direction::all, std::nullopt, ExportOrder::timeline, true, false, false},
        {"supplement", filter::Direction::received, std::nullopt, ExportOrder::timeline, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = tk_test::all_of({1, 2});
        f.direction = c.direction;
        f.start = c.start;
        ExportOptions o;
        o.order = c.order;
        if (c.compare) o.compare_with = (dir / "earlier").string();
        o.supplemental = c.supplemental;
        auto fresh = ExportJob::make(store, f, o, {});
        ASSERT_TRUE(fresh) << fresh.error().message();
        // The job gets a copy of the store's messages, so store.messages remains as the reference
        // for checking that the load was not changed.
        auto loaded = std::make_shared<const std::vector<model::Message>>(store.messages);
        // The fresh job has already recorded its calls. After clearing, only "snapshots" may
        // appear, because chats and messages are handed in.
        store.calls.clear();
        auto again = ExportJob::make(store, store.chat_list, loaded, store.combined, f, o, {});
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(store.calls, (std::vector<std::string>{"snapshots"}));
        EXPECT_EQ(*loaded, store.messages);
        EXPECT_EQ(again->messages.views(*loaded), c.shared);
        EXPECT_EQ(guids(*again), guids(*fresh));
        EXPECT_EQ(again->messages, fresh->messages);
        EXPECT_EQ(again->stats, fresh->stats);
        EXPECT_EQ(again->chats, fresh->chats);
        EXPECT_EQ(again->number_by_guid, fresh->number_by_guid);
        EXPECT_EQ(again->duplicates_dropped, 4u);
        EXPECT_EQ(again->further_copies, fresh->further_copies);
        EXPECT_EQ(again->comparison.has_value(), c.compare);
        EXPECT_EQ(again->content_hash(), fresh->content_hash());
        EXPECT_EQ(written(*again), written(*fresh));
        EXPECT_EQ(pdf_numbers(*again), pdf_numbers(*fresh));

        // number_by_guid views the messages, which copies and moves share: it outlives the job
        // and the load it was built from.
        std::optional<ExportJob> original = std::move(*again);
        ExportJob copy = *original;
        // The first job and the test's own hold on the load are dropped before the lookups. In the
        // shared cases the remaining job must keep the messages alive by itself, or the keys of
        // number_by_guid would point at freed text.
        original.reset();
        loaded.reset();
        const ExportJob moved = std::move(copy);
        for (const auto& m : moved.messages) EXPECT_EQ(moved.number_by_guid.at(m.guid), moved.messages.number_of(m)) << m.guid;
    }
    ExportOptions alone;
    // No earlier export is named, so this way of making a job must refuse just as the one that
    // loads from the store does.
    alone.supplemental = true;
    auto refused = ExportJob::make(store, store.chat_list, std::make_shared<const std::vector<model::Message>>(),
                                   0, tk_test::all_of({1}), alone, {});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("A supplement needs the earlier export")) << refused.error().message();
}

TEST(ExportJob, ContentHashAndExportId) {
    tk_test::FakeStore store;
    store.chat_list = {tk_test::chat(1, "A")};
    auto m = message("g1", 1, utc(2024, 1, 5, 14, 3, 22), "iMessage", "hi");
    m.is_from_me = true;
    m.attachments = {tk_test::attachment("a.jpg")};
    store.messages = {m};
    auto job = tk_test::job_of(store);
    // SHA-256 of "1\t2024-01-05T14:03:22+00:00\tme\thi\ta.jpg\n", computed outside.
    EXPECT_EQ(job.content_hash(), "85091861c38e140e6bca819e210b6b726064382ca5206b2430b288d88abb0df2");

    // The second hash covers what the first does not: a fraction of a second, a line break inside
    // the text, messages not from the owner, a sender without a handle, an empty text and two
    // attachments on one message.
    auto a = message("x", 1, utc(2024, 1, 5, 14, 3, 22, 250'000'000), "SMS", "line1\nline2");
    auto b = message("y", 1, utc(2024, 1, 5, 14, 3, 23), "SMS", "");
    b.sender_handle.reset();
    b.attachments = {tk_test::attachment("a.jpg"), tk_test::attachment("b.png")};
    store.messages = {a, b};
    EXPECT_EQ(tk_test::job_of(store).content_hash(), "f2cff3967288481a327b1db8288e8b03e4b23defe16bf4cd91ada8571de3cf9e");

    // Rebuilds the id from its parts, joined without separators. It reads job.generated as make
    // left it, so that field must not be changed before this point.
    const auto seed = std::to_string(job.generated.unix_nanos().value()) + std::to_string(platform::current_pid()) + "1";
    // The id is the first eight hex digits of the hash, in upper case.
    std::string id = hashing::sha256_hex(seed).substr(0, 8);
    for (char& c : id) c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(job.export_id, id);
}

TEST(ExportJob, FileStem) {
    struct Case {
        std::vector<model::ChatSummary> chats;  // all chosen
        std::string stem;
        // Ids of the chats that get one message each. When the list is empty no message is loaded,
        // and the name then comes from all the chosen chats.
        std::vector<std::int64_t> chats_with_messages = {};  // none: no messages at all
    };
    const std::string day = "2024-03-01";
    // The app name leads unless the title already begins with it, as in "WhatsApp friends" or
    // "Calls". Several conversations give a count instead of a title. Titles are cut to 40
    // characters, here from 60. A character that cannot stay becomes one underscore, so two emoji
    // of four bytes each give "__", not eight. In the title with the tab, the outer spaces go,
    // runs of spaces shrink to one, tab and slash become underscores, and letters and digits
    // beyond ASCII stay.
    const Case cases[] = {
        {{}, "Messages - No conversation - "},
        {{tk_test::chat(1, "Anna Smith")}, "Messages - Anna Smith - "},
        {{tk_test::chat(1, "WhatsApp friends", "WhatsApp")}, "WhatsApp friends - "},
        {{tk_test::chat(1, "A"), tk_test::chat(2, "B", "WhatsApp"), tk_test::chat(3, "C", "SMS")},
         "Messages and WhatsApp - 3 conversations - "},
        {{tk_test::chat(1, std::string(60, 'x'))}, "Messages - " + std::string(40, 'x') + " - "},
        {{tk_test::chat(1, "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89")}, "Messages - __ - "},
        {{tk_test::chat(1, " a\t  b/c  Zoë ٣ ")}, "Messages - a_ b_c Zoë ٣ - "},
        {{tk_test::chat(1, "Calls", "Phone")}, "Calls - "},
        // A conversation that gives no message names neither the folder nor its app.
        {{tk_test::chat(1, "A"), tk_test::chat(2, "B", "WhatsApp")}, "Messages - A - ", {1}},
        {{tk_test::chat(1, "A"), tk_test::chat(2, "B", "WhatsApp"), tk_test::chat(3, "C")},
         "Messages - 2 conversations - ", {1, 3}},
        {{tk_test::chat(1, "A"), tk_test::chat(2, "B", "WhatsApp")}, "Messages and WhatsApp - 2 conversations - ", {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stem);
        tk_test::FakeStore store;
        store.chat_list = c.chats;
        std::vector<std::int64_t> ids;
        for (const auto& chat : c.chats) ids.push_back(chat.id);
        // The chat is found at index id - 1, so a case that uses this list must number its chats
        // from 1 in order. The message takes its chat's service, so both name the same app.
        for (const auto id : c.chats_with_messages) store.messages.push_back(message("m" + std::to_string(id), id, utc(2024, 1, 5), c.chats[static_cast<std::size_t>(id - 1)].service, "hi"));
        ExportOptions o;
        // The last case has messages of two apps, and make fails for a mixed export without an
        // order.
        o.order = ExportOrder::timeline;
        auto job = ExportJob::make(store, tk_test::all_of(ids), o, {});
        ASSERT_TRUE(job) << job.error().message();
        job->zone = platform::Zone::utc();
        job->generated = utc(2024, 3, 1, 12);
        // The cases leave out the date, which is the same for all of them and is appended here.
        EXPECT_EQ(job->file_stem(), c.stem + day);
    }
}

}  // namespace
}  // namespace tk_core::exporting
