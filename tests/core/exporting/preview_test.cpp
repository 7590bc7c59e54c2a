/*
 * Holds the preview of an export job against what the export itself produces: page and time
 * estimates, sample messages with their notes, and the sources named on the cover. Chats and
 * messages are put into a FakeStore, job_of combines it with the options into a job, and preview
 * takes that job together with the store's messages. Where the files are the yardstick, the same
 * job is also written as a PDF or rendered as text and the two results are compared. The store and
 * the options have to be complete before job_of is called. The last test stands apart and reads a
 * computer's description from small files.
 */
#include "exporting/preview.hpp"

#include <gtest/gtest.h>

#include "common/hashing.hpp"
#include "export_fixture.hpp"
#include "exporting/pdf/document.hpp"
#include "exporting/text.hpp"
#include "platform/process.hpp"
#include "platform/host.hpp"
#include "temp_dir.hpp"

namespace tk_core::exporting {
namespace {

using tk_test::utc;

// Messages g0, g1 and so on in conversation 1, one second apart, the first `images` of them with
// one picture each. A guid's number is one below its message's number in the export: g650 is
// #00651.
std::vector<model::Message> many(std::size_t n, std::size_t images) {
    std::vector<model::Message> out;
    for (std::size_t i = 0; i < n; ++i) {
        auto m = tk_test::message("g" + std::to_string(i), 1, utc(2024, 1, 1, 0, 0, 0).plus(static_cast<std::int64_t>(i)).value());
        if (i < images) m.attachments = {tk_test::attachment("p.jpg", std::nullopt, model::AttachmentState::present, "image/jpeg")};
        out.push_back(std::move(m));
    }
    return out;
}

// The preview of the export job over these messages, as the export commands build it.
Preview preview_over(std::vector<model::Message> msgs, ExportOptions o,
                     const platform::Zone& zone = platform::Zone::utc()) {
    tk_test::FakeStore store;
    store.chat_list = {tk_test::chat(1, "Anna")};
    store.messages = std::move(msgs);
    auto job = tk_test::job_of(store, std::move(o));
    // Set before preview runs, because the sample's clock times, days and notes are written in the
    // job's zone.
    job.zone = zone;
    return preview(job, store.messages);
}

TEST(Preview, Estimates) {
    // The rows differ in one thing at a time where they can: with 1000 messages, leaving images
    // out lowers the pages from 94 to 84 and the seconds from 8 to 6, while asking for CSV with or
    // without PDF leaves the seconds at 8. 600 against 601 messages is the edge at which the
    // sample becomes truncated.
    struct Case {
        std::size_t n;
        bool images;
        std::vector<std::string> formats;
        std::uint64_t pages, seconds;
        bool truncated;
    };
    // Without cover and integrity pages: the message pages alone, 0 when no PDF is asked for.
    const Case cases[] = {
        {0, true, {"pdf"}, 1, 2, false},        {1000, true, {"pdf", "csv"}, 94, 8, true},
        {1000, true, {"csv"}, 0, 8, true},      {1000, false, {"pdf"}, 84, 6, true},
        {600, true, {}, 0, 6, false},           {601, true, {}, 0, 6, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        ExportOptions o;
        o.include_images = c.images;
        o.formats = c.formats;
        o.cover_page = false;
        o.integrity_page = false;
        auto msgs = many(c.n, 30);
        // Not counted: an image not in this copy, and a MIME type in other letter case.
        if (c.n > 40) {
            // Indexes 35 and 36 lie past the 30 messages that have pictures, so these attachments
            // come on top of the 30. The size check above keeps both indexes in range for the
            // empty case.
            msgs[35].attachments = {tk_test::attachment("x", std::nullopt, model::AttachmentState::missing, "image/png")};
            msgs[36].attachments = {tk_test::attachment("y", std::nullopt, model::AttachmentState::present, "Image/png")};
        }
        const auto p = preview_over(std::move(msgs), o);
        EXPECT_EQ(p.est_pages, c.pages);
        EXPECT_EQ(p.est_seconds, c.seconds);
        EXPECT_EQ(p.truncated, c.truncated);
        // The sample stops at 600 messages, however many there are. With none there is no first
        // date, and a refusal is given instead.
        EXPECT_EQ(p.messages.size(), std::min<std::size_t>(c.n, 600));
        EXPECT_EQ(p.first.has_value(), c.n > 0);
        EXPECT_EQ(p.refusal.has_value(), c.n == 0);
    }
}

// The text of one page of a PDF, as poppler's pdftotext reads it.
std::string page_text(const std::filesystem::path& pdf, std::uint64_t page) {
    // Failures come back as a fixed text that holds neither "#00001" nor "Integrity record", so a
    // missing tool or a failed run makes the caller's search fail rather than pass.
    const auto tool = platform::find_tool({"/usr/bin/pdftotext"});
    if (!tool) return "no pdftotext";
    const std::string n = std::to_string(page);
    // First and last page are the same number, which limits the output to that page; the final
    // dash sends the text to standard output.
    const std::vector<std::string> args = {"-f", n, "-l", n, pdf.native(), "-"};
    auto run = platform::run_tool(*tool, args);
    return run && run->ok() ? run->out : "pdftotext failed";
}

// The cover, the integrity record and the declaration are laid out as the PDF lays them out, so a
// few messages give the estimate the file's own page count, and the sample's page numbers are the
// file's: the messages start after the cover's pages, the integrity record where it stands.
TEST(Preview, EstimateAndPageNumbersAreTheWrittenPdfs) {
    struct Case {
        std::string name;
        std::size_t chats;
        bool cover, integrity, declaration;
    };
    const Case cases[] = {
        {"one conversation", 1, true, true, false},
        {"forty conversations, five with messages and many people: a cover of two pages", 40, true, true, false},
        {"no cover, a declaration", 1, false, true, true},
        {"messages alone", 40, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tk_test::FakeStore store;
        std::vector<std::int64_t> ids;
        // A few messages, in the first conversations: those the cover lists, with their people.
        const std::size_t people = c.chats > 1 ? 16 : 1;
        for (std::size_t i = 1; i <= c.chats; ++i) {
            const auto id = static_cast<std::int64_t>(i);
            auto chat = tk_test::chat(id, "Conversation with person " + std::to_string(i));
            for (std::size_t k = 0; k < people; ++k) {
                // With at most 16 people, k stays below 100, so numbers of different conversations
                // cannot meet: 1100 to 1115 for the first, 1200 to 1215 for the second, 5000 to
                // 5015 for the fortieth.
                const auto n = std::to_string(1000 + i * 100 + k);
                chat.participants.push_back({"+1555000" + n, "iMessage", "Person " + n});
            }
            store.chat_list.push_back(std::move(chat));
            ids.push_back(id);
            if (i <= 5) store.messages.push_back(tk_test::message("g" + std::to_string(i), id, utc(2024, 1, 1).plus(id).value()));
        }
        ExportOptions o;
        o.cover_page = c.cover;
        o.integrity_page = c.integrity;
        o.declaration_page = c.declaration;
        auto job = tk_test::job_of(store, o, ids);
        const auto p = preview(job, store.messages);
        tk_test::TempDir dir;
        // The same job goes to the preview and to the writer; the returned page count is what the
        // estimate has to equal, not merely approach.
        auto pages = pdf::write(job, dir / "x.pdf", [](std::string_view, float) {});
        ASSERT_TRUE(pages) << pages.error().message();
        EXPECT_EQ(p.est_pages, *pages);
        // Only forty conversations with the cover switched on need more than one cover page. The
        // last case has as many conversations but no cover, so it must not count any.
        EXPECT_EQ(p.cover_pages > 1, c.chats > 1 && c.cover);
        // cover_pages is the number of pages ahead of the messages, so the first message stands
        // one further on: on page 3 after a cover of two pages.
        EXPECT_NE(page_text(dir / "x.pdf", p.cover_pages + 1).find("#00001"), std::string::npos);
        EXPECT_EQ(p.integrity_page.has_value(), c.integrity);
        if (p.integrity_page) {
            EXPECT_NE(page_text(dir / "x.pdf", *p.integrity_page).find("Integrity record"), std::string::npos);
        }
    }
}

TEST(Preview, MessagesAsTheExportShowsThem) {
    auto msgs = many(700, 0);
    msgs[0].service = "SMS";
    msgs[0].is_from_me = true;
    // g650 exists but lies beyond the 600 messages of the sample. The expected 651 shows that
    // replies are looked up among all messages; the guid "nowhere" below has no match and gives no
    // reply number.
    msgs[0].reply_to = "g650";
    // The two-byte é replaces the character at index 1199. The sample keeps 1199 letters and the
    // é, which is 1200 characters but 1201 bytes, so the cut counts characters and does not split
    // one.
    msgs[0].text = std::string(5000, 'x').replace(1199, 1, "é");
    msgs[0].reactions.edit() = {tk_test::reaction("Loved", "+2"), tk_test::reaction("x", "", "", true)};
    msgs[0].history.edit().deleted_at = utc(2024, 1, 2, 3, 4, 5);
    msgs[1].sender_handle = "+1";
    msgs[1].reply_to = "nowhere";
    msgs[1].date = utc(2024, 7, 1, 12);
    ExportOptions o;
    o.my_name = "Sam";
    // An empty label counts as none: the sender with handle +1 is still shown as Anna, while +2
    // becomes Bo in the reaction.
    o.labels = {{"+1", ""}, {"+2", "Bo"}};
    o.show_seconds = false;
    o.order = ExportOrder::timeline;
    const auto zone = platform::Zone::named("Europe/Berlin").value();
    const auto p = preview_over(std::move(msgs), o, zone);
    // Services are counted over all 700 messages, not over the 600 sampled.
    EXPECT_EQ(p.by_service, (std::map<std::string, std::uint64_t>{{"SMS", 1}, {"iMessage", 699}}));
    const auto& a = p.messages[0];
    EXPECT_EQ(a.sender, "Sam");
    EXPECT_FALSE(a.handle);
    EXPECT_EQ(a.reply_to, 651u);
    EXPECT_EQ(a.text, std::string(1199, 'x') + "é");
    EXPECT_EQ(a.reactions, (std::vector<std::string>{"Loved by Bo", "Reacted  by Sam"}));
    // 03:04:05 UTC is 04:04 in Berlin's winter time, with the seconds dropped by show_seconds =
    // false. Message 2, at 12:00 UTC in July, falls in summer time and becomes 14:00 +02:00.
    EXPECT_EQ(a.notes, (std::vector<std::string>{"In Recently Deleted: deleted 2024-01-02 04:04 +01:00"}));
    EXPECT_TRUE(a.deleted);
    EXPECT_EQ(a.full, "2024-01-01 01:00 +01:00");
    EXPECT_EQ(p.messages[1].full, "2024-07-01 14:00 +02:00");
    EXPECT_EQ(p.messages[1].day, "Mon Jul 1, 2024");
    EXPECT_EQ(p.messages[1].sender, "Anna");
    EXPECT_FALSE(p.messages[1].reply_to);
    const auto j = to_json(p);
    // The JSON's first date stays in UTC, unlike the sample's own times, which follow the job's
    // zone.
    EXPECT_EQ(j["first"], "2024-01-01T00:00:00+00:00");
    // Comparing the start of the dumped text pins the order of the keys as well as their values;
    // "stats" must likewise come first in the whole object although it is not first by alphabet.
    EXPECT_EQ(json::dump(j["messages"][1]).substr(0, 60), R"({"call":false,"number":2,"time":"14:00","full":"2024-07-01 1)");
    EXPECT_EQ(j.begin().key(), "stats");
}

// The samples carry the words the files carry: an entry of another conversation names it, a
// comparison marks what is new and what changed, each as the text file prints it, and an entry of a
// chat between others has no direction, as in the CSV.
TEST(Preview, SamplesCarryTheFilesWords) {
    tk_test::TempDir dir;
    // The earlier export knows g1 as #00004 and g2 as #00005, the latter with another text. g3 is
    // absent from it, so the comparison has one unchanged, one changed and one new message.
    const std::string csv = "number,timestamp_utc,text,message_guid\n4,t,hello,g1\n5,t,old,g2\n";
    dir.write("earlier/x.csv", csv);
    // The hash is computed from the same string that was written to x.csv, so manifest and file
    // agree even if the rows above are edited.
    dir.write("earlier/SHA256-MANIFEST.txt", "Threadkeep 0.1.0 export E\n\nExported files (verify with: shasum -a 256 "
                                             "<file>):\n  " + hashing::sha256_hex(csv) + "  x.csv\n");
    tk_test::FakeStore store;
    auto anna = tk_test::chat(1, "Anna");
    anna.participants = {{"+15551234", "iMessage", "Anna"}};
    auto friends = tk_test::chat(2, "Friends");
    friends.is_group = true;
    // This is what empties the direction of g2 in the expected samples.
    friends.without_user = true;
    store.chat_list = {anna, friends};
    store.messages = {tk_test::message("g1", 1, utc(2024, 1, 1)), tk_test::message("g2", 2, utc(2024, 1, 2)),
                      tk_test::message("g3", 1, utc(2024, 1, 3))};
    ExportOptions o;
    o.compare_with = (dir / "earlier").string();
    struct Want {
        std::optional<std::string> in;
        std::vector<std::string> notes;
        std::string direction;
    };
    const std::vector<Want> want = {
        {std::nullopt, {}, "received"},
        {"Friends", {"Text changed since export E (#00005 there), which held: \u201cold\u201d"}, ""},
        {std::nullopt, {"New since export E"}, "received"},
    };
    for (const bool supplemental : {false, true}) {
        SCOPED_TRACE(supplemental ? "a supplement" : "compared in full");
        o.supplemental = supplemental;
        const auto job = tk_test::job_of(store, o, {1, 2});
        const auto p = preview(job, store.messages);
        const std::string file = text::render(job);
        if (supplemental) {
            // Only what is new, numbered on from the earlier export, and not marked new.
            ASSERT_EQ(p.messages.size(), 1u);
            EXPECT_EQ(p.stats.included, 1u);
            // The earlier export ends at 5, so the supplement goes on with 6. g2 is left out
            // although its text changed, since it was already exported.
            EXPECT_EQ(p.messages[0].number, 6u);
            EXPECT_TRUE(p.messages[0].notes.empty());
            // The cover sample names what the supplement holds, and the wider choice as such.
            EXPECT_EQ(p.conversation, "Anna");
            EXPECT_EQ(to_json(p)["selected"], "2 conversations; this supplement holds messages of 1");
            // The expected list describes the full comparison only.
            continue;
        }
        ASSERT_EQ(p.messages.size(), want.size());
        EXPECT_EQ(p.conversation, "2 conversations");
        EXPECT_FALSE(p.selected);
        for (std::size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(p.messages[i].in, want[i].in);
            EXPECT_EQ(p.messages[i].notes, want[i].notes);
            EXPECT_EQ(p.messages[i].direction, want[i].direction);
            if (p.messages[i].in) {
                EXPECT_NE(file.find("in " + *p.messages[i].in), std::string::npos) << file;
            }
            // In the text file each note stands in square brackets.
            for (const auto& note : p.messages[i].notes) EXPECT_NE(file.find("[" + note + "]"), std::string::npos) << file;
        }
    }
}

// The sample's cover names the job's own sources, those of the chosen conversations, each device
// once; a file of no known device by its own label.
TEST(Preview, SourcesAreTheJobsOwn) {
    tk_test::FakeStore store;
    // The last argument is the index of the conversation's snapshot in snapshot_list, so the list
    // needs an entry for each of 0, 1 and 2.
    store.chat_list = {tk_test::chat(1, "Anna", "iMessage", 0), tk_test::chat(2, "Ben", "WhatsApp", 1),
                       tk_test::chat(3, "Cy", "iMessage", 2)};
    store.snapshot_list.resize(3);
    store.snapshot_list[0].device.label = "iPhone 15 Pro · Your iPhone";
    // The same device label as snapshot 0: conversations 1 and 2 together must name the device
    // once. Snapshot 2 has no device label and falls back on its own.
    store.snapshot_list[1].device.label = "iPhone 15 Pro · Your iPhone";
    store.snapshot_list[2].label = "Messages · chat.db";
    store.messages = {tk_test::message("g1", 1, utc(2024, 1, 1)), tk_test::message("g2", 2, utc(2024, 1, 2), "WhatsApp"),
                      tk_test::message("g3", 3, utc(2024, 1, 3))};
    ExportOptions o;
    o.order = ExportOrder::timeline;
    struct Case {
        std::vector<std::int64_t> chats;
        std::vector<std::string> sources;
    };
    const Case cases[] = {
        {{3}, {"Messages · chat.db"}},
        {{1, 2}, {"iPhone 15 Pro · Your iPhone"}},
        {{1, 2, 3}, {"iPhone 15 Pro · Your iPhone", "Messages · chat.db"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chats.size());
        // The store's three messages are passed in each case, even when one conversation is
        // chosen; the sources must follow the job's choice and not the messages handed over.
        const auto p = preview(tk_test::job_of(store, o, c.chats), store.messages);
        EXPECT_EQ(p.sources, c.sources);
        EXPECT_EQ(to_json(p)["sources"].size(), c.sources.size());
    }
}

TEST(HostDescription, ReadFromItsFiles) {
    tk_test::TempDir dir;
    dir.write("model", "  ThinkPad X1\n");
    dir.write("os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    dir.write("os-bare", "NAME='Other'\nVERSION_ID=3\n");
    dir.write("empty", "\n");
    // White space around the model is trimmed, and PRETTY_NAME is preferred to NAME.
    EXPECT_EQ(platform::describe_host({dir / "model", dir / "os-release", "box"}),
              (platform::HostDescription{"ThinkPad X1", "box", "Debian GNU/Linux 12 (bookworm)"}));
    // A model or host name of nothing but white space counts as absent. Without PRETTY_NAME the
    // system is NAME and VERSION_ID joined by a space, with single quotes removed like double
    // ones.
    EXPECT_EQ(platform::describe_host({dir / "empty", dir / "os-bare", " "}),
              (platform::HostDescription{std::nullopt, std::nullopt, "Other 3"}));
    EXPECT_EQ(platform::describe_host({dir / "none", dir / "none", std::nullopt}).os, std::nullopt);
}

}  // namespace
}  // namespace tk_core::exporting
