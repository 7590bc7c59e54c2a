// An export of the demo's three phones open at once: every chat, one timeline, CSV and text; then the
// PDF read back with qpdf, pdfinfo and pdftotext.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "../workspace/workspace_env.hpp"
#include "common/files.hpp"
#include "demo_set.hpp"
#include "exporting/compare.hpp"
#include "exporting/csv_records.hpp"
#include "exporting/pdf/document.hpp"
#include "exporting/run.hpp"
#include "platform/process.hpp"

namespace tk_core::exporting {
namespace {

namespace fs = std::filesystem;

// The demo set is made before the first workspace's scratch folders, so it outlives them.
struct DemoWorkspace {
    const demo::Demo& demo = tk_test::demo_set();
    tk_test::WorkspaceEnv env;
    workspace::Workspace ws;
    filter::Filter filter = filter::keep_all();

    DemoWorkspace() {
        ws.set_owners(workspace::OwnerMap(demo.owners.begin(), demo.owners.end()));
        for (const auto& sample : demo.samples)
            for (const auto& source : sample.sources) tk_test::add(ws, tk_test::WorkspaceEnv::open(source));
        const auto chats = ws.chats().value();
        for (const auto& c : chats) filter.chat_ids.push_back(c.id);
    }
};

std::string tool(const std::string& name, std::vector<std::string> args) {
    auto run = platform::run_tool("/usr/bin/" + name, std::move(args));
    EXPECT_TRUE(run.has_value()) << name;
    if (!run) return {};
    EXPECT_EQ(run->status, 0) << name << ": " << run->err;
    EXPECT_EQ(run->err, "") << name;
    return run->out;
}

// The text without white space, and without what a PDF carries as pictures or not at all (emoji, their
// joiners and variation selectors), so that line breaks and wrapping do not matter.
std::string comparable(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        const std::string_view ch = text.substr(i, len);
        i += len;
        if (len == 1 && std::isspace(c)) continue;
        if (len == 4) continue;                                                // emoji and other astral signs
        if (ch == "\u200D" || ch == "\uFE0F" || ch == "\u00A0" || ch == "\u202F") continue;
        if (len == 3 && ch >= "\u2600" && ch <= "\u27BF") continue;          // symbols drawn as emoji
        out += ch;
    }
    return out;
}

TEST(DemoExport, WholeWorkspaceToCsvAndText) {
    DemoWorkspace demo;
    auto& ws = demo.ws;
    auto& env = demo.env;
    const auto& f = demo.filter;
    ExportOptions o;
    o.formats = {"csv", "txt"};
    o.copy_attachments = true;

    auto unordered = ExportJob::make(ws, f, o, HostInfo::detect());
    ASSERT_FALSE(unordered);
    EXPECT_TRUE(unordered.error().message().starts_with("This export mixes Messages, WhatsApp")) << unordered.error().message();

    o.order = ExportOrder::timeline;
    auto job = ExportJob::make(ws, f, o, HostInfo::detect());
    ASSERT_TRUE(job) << job.error().message();
    ASSERT_FALSE(job->messages.empty());
    EXPECT_TRUE(job->mixed);
    EXPECT_EQ(job->sources.size(), ws.size());
    for (std::size_t i = 0; i < job->messages.size(); ++i) {
        EXPECT_EQ(job->messages.number_of(job->messages[i]), i + 1);
        if (i > 0) {
            EXPECT_LE(job->messages[i - 1].date, job->messages[i].date);
        }
    }

    auto r = run(*job, env.dir / "exports", {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->content_sha256, job->content_hash());
    for (const auto& file : r->files) {
        auto d = hashing::sha256_path(file.path);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->sha256, file.sha256);
        EXPECT_EQ(d->bytes, file.bytes);
    }
    const std::string manifest = files::read_file(std::filesystem::path(r->folder) / "SHA256-MANIFEST.txt").value();
    EXPECT_NE(manifest.find("Source database files, hashed when the app opened each copy:\n  "), std::string::npos);
    auto earlier = compare::read_earlier(r->folder);
    ASSERT_TRUE(earlier) << earlier.error().message();
    EXPECT_EQ(earlier->last_number, job->messages.size());
    EXPECT_EQ(earlier->export_id, job->export_id);
}

// Ruvik's phone holds his chat with Halvie, which the user is not in: its cover lists the two of
// them on Ruvik's device, and not the account holder. His chat with the user, read from his
// side, lists the account holder first.
TEST(DemoExport, TheCoverListsTheAccountHolderOnlyWhereTheyTakePart) {
    DemoWorkspace demo;
    const auto chats = demo.ws.chats().value();
    const auto between = std::ranges::find_if(chats, [](const model::ChatSummary& c) { return c.between_others.has_value(); });
    ASSERT_NE(between, chats.end());
    const auto with_user = std::ranges::find_if(
        chats, [&](const model::ChatSummary& c) { return c.source == between->source && !c.is_group; });
    ASSERT_NE(with_user, chats.end());
    const auto cover_of = [&](std::int64_t chat) {
        filter::Filter f = filter::keep_all();
        f.chat_ids = {chat};
        ExportOptions o;
        o.formats = {"pdf"};
        auto job = ExportJob::make(demo.ws, f, o, HostInfo{});
        EXPECT_TRUE(job) << job.error().message();
        std::map<std::string, std::string> rows;
        if (job)
            for (auto& [label, value] : pdf::cover_rows(*job)) rows.emplace(label, value);
        return rows;
    };
    auto rows = cover_of(between->id);
    EXPECT_EQ(rows["Participants"], "Ruvik Tolvane  +15555550101 (iMessage)\n+15555550103 (iMessage)");
    EXPECT_TRUE(rows["Whose device"].starts_with("Ruvik Tolvane, as stated by the person exporting")) << rows["Whose device"];
    rows = cover_of(with_user->id);
    EXPECT_EQ(rows["Participants"], "Me (the account holder)\nRuvik Tolvane  +15555550101 (iMessage)");
}

TEST(DemoExport, WholeWorkspaceToPdfReadsBackAsTheCsvHoldsIt) {
    DemoWorkspace demo;
    ExportOptions o;
    o.formats = {"csv", "pdf"};
    o.order = ExportOrder::timeline;
    o.bates_prefix = "DEMO";
    o.bates_start = 40;
    o.declaration_page = true;
    auto job = ExportJob::make(demo.ws, demo.filter, o, HostInfo::detect());
    ASSERT_TRUE(job) << job.error().message();
    auto r = run(*job, demo.env.dir / "exports", {});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->pages);
    const fs::path folder = r->folder;
    const std::string pdf = (folder / (job->file_stem() + ".pdf")).string();

    tool("qpdf", {"--check", pdf});
    const std::string info = tool("pdfinfo", {pdf});
    EXPECT_TRUE(std::regex_search(info, std::regex(fmt::format("\nPages: +{}\n", *r->pages)))) << info;

    std::vector<std::string> page_texts;
    {
        std::istringstream in(tool("pdftotext", {"-enc", "UTF-8", pdf, "-"}));
        for (std::string page; std::getline(in, page, '\f');) page_texts.push_back(page);
    }
    ASSERT_GE(page_texts.size(), *r->pages);
    page_texts.resize(*r->pages);  // pdftotext ends the last page with a form feed too

    // One column of page n (1-based) as pdftotext reads it: label columns and value columns apart.
    auto column = [&](std::size_t n, int x, int w) {
        const std::string page = std::to_string(n);
        return comparable(tool("pdftotext", {"-enc", "UTF-8", "-f", page, "-l", page, "-x", std::to_string(x), "-y",
                                             "0", "-W", std::to_string(w), "-H", "740", pdf, "-"}));
    };

    // The cover's rows in their order, on the first page and what it runs onto.
    {
        std::string labels, values;
        for (std::size_t n = 1; n <= page_texts.size() && labels.find("ExportID") == std::string::npos; ++n) {
            labels += column(n, 54, 142);
            values += column(n, 204, 360);
        }
        std::size_t at = 0;
        for (const char* label : {"Participants", "Conversations", "Order", "Messages shown", "Filters", "Counts",
                                  "Times", "Source 1", "Generated", "Export ID"}) {
            at = labels.find(comparable(label), at);
            ASSERT_NE(at, std::string::npos) << label << " in " << labels;
        }
        EXPECT_NE(values.find(comparable(fmt::format("{} to {}", job->fmt_time(job->messages.front().date),
                                                     job->fmt_time(job->messages.back().date)))),
                  std::string::npos);
        EXPECT_NE(values.find(comparable("None. Every message in the selected conversations is included.")),
                  std::string::npos);
        EXPECT_NE(values.find("byThreadkeep0.1.0" + job->export_id), std::string::npos) << values;
        // The demo's phones are pulls of messages only. Today's Messages holds one of its two photos,
        // the one printed further on: the cover says only some were not copied, and of that copy alone.
        const std::string some = comparable("Messages-only copy: some photos and other attachments were not copied");
        EXPECT_NE(values.find(some), std::string::npos) << values;
        EXPECT_EQ(values.find(comparable("Messages-only copy")), values.find(some)) << values;
        EXPECT_EQ(values.find(comparable("Messages-only copy"), values.find(some) + 1), std::string::npos) << values;
    }

    // Every page carries its stamp and number, in a run without a gap.
    for (std::size_t i = 0; i < page_texts.size(); ++i) {
        const std::string one = std::regex_replace(page_texts[i], std::regex("\\s+"), " ");
        EXPECT_NE(one.find(fmt::format("DEMO{:06} Page {} of {}", 40 + i, i + 1, *r->pages)), std::string::npos)
            << "page " << i + 1 << ": " << one.substr(one.size() > 200 ? one.size() - 200 : 0);
    }

    // Every exported message's text, in the order of the CSV's rows.
    std::string all;
    for (const auto& p : page_texts) all += comparable(p);
    std::vector<std::pair<std::string, std::string>> rows;  // number, text
    std::size_t number_col = 0, text_col = 0;
    auto read = csv::read_file(folder / (job->file_stem() + ".csv"), [&](std::vector<std::string>& fields) {
        if (rows.empty() && number_col == 0 && text_col == 0) {
            number_col = std::find(fields.begin(), fields.end(), "number") - fields.begin();
            text_col = std::find(fields.begin(), fields.end(), "text") - fields.begin();
            rows.emplace_back();
            return;
        }
        rows.emplace_back(fields.at(number_col), fields.at(text_col));
    });
    ASSERT_TRUE(read) << read.error().message();
    rows.erase(rows.begin());
    ASSERT_EQ(rows.size(), job->messages.size());
    std::size_t at = 0;
    for (const auto& [number, text] : rows) {
        const std::string want = comparable(text);
        const std::size_t found = all.find(want, at);
        ASSERT_NE(found, std::string::npos) << "#" << number << ": " << text;
        at = found + want.size();
    }

    // The integrity record lists the hashes the manifest lists, and each is the hash of a file of its source.
    // Its label and value columns are read apart, as wrapped labels sit beside the values.
    const std::string manifest = files::read_file(folder / "SHA256-MANIFEST.txt").value();
    const auto first = std::find_if(page_texts.begin(), page_texts.end(),
                                    [](const std::string& p) { return p.starts_with("Integrity record"); });
    ASSERT_NE(first, page_texts.end());
    std::string labels, values;
    for (auto p = first; p != page_texts.end() && !p->starts_with("Declaration (template)"); ++p) {
        const std::size_t n = p - page_texts.begin() + 1;
        labels += column(n, 54, 142);
        values += column(n, 204, 360);
    }
    EXPECT_NE(manifest.find("Content SHA-256 (see integrity page): " + r->content_sha256 + "\n"), std::string::npos);
    EXPECT_NE(values.find(comparable("SHA-256 " + r->content_sha256)), std::string::npos) << values;
    std::size_t label_at = 0, value_at = 0, listed = 0;
    for (const auto& s : job->sources) {
        const fs::path* dir = library::backup_dir_of(s.source);
        ASSERT_NE(dir, nullptr);
        for (const auto& f : s.files) {
            SCOPED_TRACE(f.file);
            ++listed;
            label_at = labels.find(comparable("Source file " + f.file), label_at);
            ASSERT_NE(label_at, std::string::npos) << labels;
            value_at = values.find(comparable(fmt::format("SHA-256 {}\n{} bytes, {} ({})", f.sha256, f.bytes,
                                                          job->hashed_when(s), s.label)),
                                   value_at);
            ASSERT_NE(value_at, std::string::npos) << values;
            EXPECT_NE(manifest.find(fmt::format("  {}  {}  ({} bytes, ", f.sha256, f.file, f.bytes)), std::string::npos);
            bool in_source = false;
            for (const auto& e : fs::recursive_directory_iterator(*dir)) {
                if (!e.is_regular_file() || e.file_size() != f.bytes) continue;
                auto h = hashing::sha256_path(e.path());
                if (h && h->sha256 == f.sha256) in_source = true;
            }
            EXPECT_TRUE(in_source);
        }
    }
    EXPECT_GT(listed, 0u);
    EXPECT_NE(manifest.find(fmt::format("Page stamps: DEMO000040 to DEMO{:06}\n", 40 + *r->pages - 1)),
              std::string::npos);
}

// An export compared with an earlier one of part of the conversations, one of whose texts was since
// changed: the body marks each message the earlier export lacks, and the changed one with its old text.
TEST(DemoExport, AComparedExportMarksWhatIsNewAndWhatChanged) {
    DemoWorkspace demo;
    ExportOptions o;
    o.formats = {"csv"};
    o.order = ExportOrder::timeline;
    filter::Filter half = demo.filter;
    half.chat_ids.resize(half.chat_ids.size() / 2);
    auto first = ExportJob::make(demo.ws, half, o, HostInfo::detect());
    ASSERT_TRUE(first) << first.error().message();
    auto earlier = run(*first, demo.env.dir / "first", {});
    ASSERT_TRUE(earlier) << earlier.error().message();
    const fs::path csv = fs::path(earlier->folder) / (first->file_stem() + ".csv");
    std::string rows = files::read_file(csv).value();
    const auto plain = std::ranges::find_if(first->messages, [&](const model::Message& m) {
        return m.text.size() > 8 && m.text.find_first_of(",\"\n") == std::string::npos &&
               rows.find(m.text) == rows.rfind(m.text);
    });
    ASSERT_NE(plain, first->messages.end());
    // The earlier export is edited as a whole, its manifest with it, so that it still reads as complete.
    const std::string before = hashing::sha256_path(csv).value().sha256;
    rows.replace(rows.find(plain->text), plain->text.size(), "an earlier wording");
    std::ofstream(csv, std::ios::binary | std::ios::trunc) << rows;
    const fs::path manifest_path = fs::path(earlier->folder) / "SHA256-MANIFEST.txt";
    std::string manifest = files::read_file(manifest_path).value();
    ASSERT_NE(manifest.find(before), std::string::npos);
    manifest.replace(manifest.find(before), before.size(), hashing::sha256_path(csv).value().sha256);
    std::ofstream(manifest_path, std::ios::binary | std::ios::trunc) << manifest;

    o.formats = {"txt", "pdf"};
    o.compare_with = earlier->folder;
    auto job = ExportJob::make(demo.ws, demo.filter, o, HostInfo::detect());
    ASSERT_TRUE(job) << job.error().message();
    ASSERT_TRUE(job->comparison);
    ASSERT_GT(job->comparison->new_count, 0u);
    auto r = run(*job, demo.env.dir / "second", {});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->comparison);
    EXPECT_EQ(r->comparison->added, job->comparison->new_count);
    EXPECT_EQ(r->comparison->changed, 1u);

    const fs::path folder = r->folder;
    const std::string text = files::read_file(folder / (job->file_stem() + ".txt")).value();
    const std::string pdf = tool("pdftotext", {"-enc", "UTF-8", (folder / (job->file_stem() + ".pdf")).string(), "-"});
    const std::string id = first->export_id;
    const std::string changed = fmt::format("Text changed since export {} (#{:05} there), which held: \u201Can earlier wording\u201D",
                                            id, plain->number);
    // Calls and events are one line each and carry no notes.
    const auto new_messages = static_cast<std::size_t>(std::ranges::count_if(job->messages, [&](const model::Message& m) {
        return m.kind == model::MessageKind::message && !job->comparison->earlier.rows.contains(m.guid);
    }));
    ASSERT_GT(new_messages, 0u);
    for (const auto* file : {&text, &pdf}) {
        std::size_t marked = 0;
        for (auto at = file->find("New since export " + id); at != std::string::npos; at = file->find("New since export " + id, at + 1))
            ++marked;
        EXPECT_EQ(marked, new_messages);
        EXPECT_NE(comparable(*file).find(comparable(changed)), std::string::npos);
    }
}

}  // namespace
}  // namespace tk_core::exporting
