/*
 * Checks how an earlier export's folder is read back and compared with the messages held now. The
 * reading tests build a folder in a temporary directory, CSV first and manifest second, because
 * the manifest carries the hashes of the files as they stand. They then expect either the parsed
 * rows, id and page stamps, or one exact error sentence. The comparing tests fill the earlier
 * export by hand, without any folder, and follow the result into its counts, its sorted lists and
 * the CSV written from them. The last test replays kept fuzz inputs.
 */
#include "exporting/compare.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/hashing.hpp"
#include "export_fixture.hpp"
#include "../../fuzz/earlier_export_input.hpp"
#include "fuzz_findings.hpp"
#include "temp_dir.hpp"

namespace tk_core::exporting::compare {
namespace {

// Four columns, so a row appended to it needs four fields. On its own it is a valid CSV of an
// export without messages.
const std::string header = "number,timestamp_utc,text,message_guid\n";

// A manifest with `head` and the "Exported files" lines of the named files as they are now.
void write_manifest(const tk_test::TempDir& dir, const std::string& folder, const std::string& head,
                    const std::vector<std::string>& names) {
    // With an empty `head` the manifest's first line is blank, which is how a test gets an export
    // without an id.
    std::string text = head + "\nExported files (verify with: shasum -a 256 <file>):\n";
    // The hash result is dereferenced unchecked, so each named file must be written before this
    // call. A file edited or removed afterwards no longer fits its line.
    for (const auto& name : names) text += "  " + hashing::sha256_path(dir / (folder + "/" + name))->sha256 + "  " + name + "\n";
    dir.write(folder + "/SHA256-MANIFEST.txt", text);
}

TEST(ReadEarlier, FindsTheExportCsvAndTheManifestLines) {
    tk_test::TempDir dir;
    // This file and the next are decoys: the manifest lists neither, and neither may be taken for
    // the export's CSV.
    dir.write("e/Messages - A - 2024-03-01 - comparison.csv", "x\n");
    dir.write("e/upper.CSV", "x\n");
    // One file holds the awkward input together: a byte order mark, an extra column, CRLF mixed
    // with LF, a quoted field with doubled quotes and a line break, a repeated guid and a number
    // that is no number.
    dir.write("e/Messages - A - 2024-03-01.csv",
              "\xEF\xBB\xBFnumber,conversation,timestamp_utc,text,message_guid\r\n"
              "5,A,2024-01-01T00:00:00+00:00,\"a, \"\"b\"\"\nc\",g1\r\n"
              "9,A,t2,second,g1\n"
              "x,A,t3,third,g3\n");
    // The Generated line ends in a space, which the value read back must not have.
    write_manifest(dir, "e",
                   "Threadkeep 0.1.0 export AB12CD34\nGenerated:  2024-03-01 10:00:00 +01:00 \nMessage numbers: "
                   "#00005 to #00009\nPage stamps: CASE7-000001 to CASE7-000120\n",
                   {"Messages - A - 2024-03-01.csv"});
    auto e = read_earlier(dir / "e");
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->export_id, "AB12CD34");
    EXPECT_EQ(e->generated, "2024-03-01 10:00:00 +01:00");
    EXPECT_EQ(e->stamps, (std::pair<std::string, std::uint64_t>{"CASE7-", 120}));
    // Three rows but two guids: g1 comes twice and counts once.
    EXPECT_EQ(e->count, 2u);
    EXPECT_EQ(e->last_number, 9u);
    // For a repeated guid the later row wins, so g1 holds number 9 and "second", not number 5.
    EXPECT_EQ(e->rows.at("g1"), (Row{9, "t2", "second", "AB12CD34"}));
    // A number that can't be read becomes 0, and its row is kept.
    EXPECT_EQ(e->rows.at("g3").number, 0u);
    EXPECT_EQ(e->folder, (dir / "e").string());
    // The next stamp is the last one plus one: 120 gives 121. The run starts at number 9 although
    // the manifest says #00005, since the row numbered 5 gave way to g1's later row, and the 0 of
    // g3 does not count as a first number.
    EXPECT_EQ(json::dump(summary_json(*e)),
              R"({"folder":")" + (dir / "e").string() +
                  R"(","export_id":"AB12CD34","generated":"2024-03-01 10:00:00 +01:00","count":2,"last_number":9,"stamps":["CASE7-",120],"next_stamp":["CASE7-",121],)"
                  R"("run":{"export_id":"AB12CD34","first_number":9,"last_number":9,"stamp_prefix":"CASE7-","first_stamp":1,"last_stamp":120}})");

    // A first line without an id.
    dir.write("f/x.csv", header + "1,t,\"a\nb\",g\n");
    write_manifest(dir, "f", "", {"x.csv"});
    auto f = read_earlier(dir / "f");
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->export_id, "unknown");
    EXPECT_EQ(f->generated, "");
    // Missing stamps don't fail the read; they only leave the value empty.
    EXPECT_FALSE(f->stamps);
    EXPECT_EQ(f->rows.at("g").text, "a\nb");
}

TEST(ReadEarlier, PageStamps) {
    struct Case {
        const char* line;
        // The prefix and the last stamp's number; empty where the line holds no number to split
        // off.
        std::optional<std::pair<std::string, std::uint64_t>> stamps;
    };
    // Two ways of splitting show here. AB12-004294967296 is cut before its last six digits, giving
    // 967296. Cutting P999999 and P1000002 that way would give the prefixes P and P1, which
    // disagree, so all trailing digits count and the number is 1000002. X7 and X12 are too short
    // for six digits and are split the same way.
    const Case cases[] = {
        {"Page stamps: ABC000001 to ABC000120", std::pair<std::string, std::uint64_t>{"ABC", 120}},
        {"Page stamps: 000001 to 000012", std::pair<std::string, std::uint64_t>{"", 12}},
        // Every stamp is written with six digits: digits before them belong to the prefix.
        {"Page stamps: AB12-004294967295 to AB12-004294967296",
         std::pair<std::string, std::uint64_t>{"AB12-004294", 967296}},
        {"Page stamps: CASE01000001 to CASE01000005", std::pair<std::string, std::uint64_t>{"CASE01", 5}},
        {"Page stamps: 2024-0000007 to 2024-0000009", std::pair<std::string, std::uint64_t>{"2024-0", 9}},
        // Across a million pages the six digits do not hold: the trailing digits are the number.
        {"Page stamps: P999999 to P1000002", std::pair<std::string, std::uint64_t>{"P", 1000002}},
        {"Page stamps: X7 to X12", std::pair<std::string, std::uint64_t>{"X", 12}},
        {"Page stamps: ABC to DEF", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        tk_test::TempDir dir;
        dir.write("e/x.csv", header);
        write_manifest(dir, "e", std::string("Threadkeep 0.1.0 export X\n") + c.line + "\n", {"x.csv"});
        auto e = read_earlier(dir / "e");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->stamps, c.stamps);
    }
}

TEST(ReadEarlier, Refusals) {
    using Files = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        Files files;
        // An empty list differs from none: it writes a manifest that names no files.
        std::optional<std::vector<std::string>> listed;  // the manifest's files; none: no manifest
        Files after;                                     // written once the manifest is there
        std::string error;
    };
    const std::string no_csv = "That folder has no CSV from an earlier export. Comparing needs the earlier export's CSV, "
                               "so it must have been exported with CSV ticked.";
    const std::string mismatch =
        "The files in that folder do not match its manifest, so the export is unfinished or was changed afterwards.";
    using Names = std::vector<std::string>;
    // Cases about the CSV's content list it in the manifest with its right hash, so the error can
    // only come from the content. Records are counted with the header as the first, hence "record
    // 2" for the first row. A single unlisted CSV is a mismatch, while two unlisted ones are
    // reported as unclear.
    const Case cases[] = {
        {"only a comparison file", {{"a - comparison.csv", header}}, Names{}, {}, no_csv},
        {"upper-case extension only", {{"a.CSV", header}}, Names{}, {}, no_csv},
        {"no text column", {{"a.csv", "number,timestamp_utc,message_guid\n"}}, Names{"a.csv"}, {},
         "The CSV in that folder has no \"text\" column; it doesn't look like an export from this app."},
        {"first missing column named", {{"a.csv", "number,text\n"}}, Names{"a.csv"}, {},
         "The CSV in that folder has no \"timestamp_utc\" column; it doesn't look like an export from this app."},
        {"uneven records", {{"a.csv", header + "1,2\n"}}, Names{"a.csv"}, {},
         "CSV error: record 2 (line 2): found record with 2 fields, but the previous record has 4 fields"},
        {"invalid UTF-8", {{"a.csv", header + "1,t,\xff,g\n"}}, Names{"a.csv"}, {},
         "CSV error: record 2 (line 2): invalid UTF-8"},
        {"several CSV files, none listed", {{"a.csv", header}, {"b.csv", header}}, Names{}, {},
         "That folder holds several CSV files and its manifest names none of them, so it is not clear which one is "
         "the earlier export's CSV."},
        // An export killed before its manifest: the CSV may end at a record boundary and read as whole.
        {"no manifest", {{"a.csv", header + "1,t,x,g\n"}}, std::nullopt, {},
         "That folder has no SHA256-MANIFEST.txt, so it is not a finished export from this app."},
        {"CSV cut short after the manifest", {{"a.csv", header + "1,t,x,g\n2,t,y,h\n"}}, Names{"a.csv"},
         {{"a.csv", header + "1,t,x,g\n"}}, mismatch},
        {"CSV not listed", {{"a.csv", header}}, Names{}, {}, mismatch},
        {"a listed file missing", {{"a.csv", header}, {"a.txt", "x"}}, Names{"a.csv", "a.txt"}, {{"a.txt", ""}},
         mismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tk_test::TempDir dir;
        std::filesystem::create_directories(dir / "e");
        for (const auto& [name, text] : c.files) dir.write("e/" + name, text);
        if (c.listed) write_manifest(dir, "e", "Threadkeep 0.1.0 export X\n", *c.listed);
        for (const auto& [name, text] : c.after) {
            // Empty text in `after` stands for deleting the file, so a case can't use it to leave
            // an empty one.
            if (text.empty()) std::filesystem::remove(dir / ("e/" + name));
            else dir.write("e/" + name, text);
        }
        auto e = read_earlier(dir / "e");
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().message(), c.error);
    }
    tk_test::TempDir dir;
    auto missing = read_earlier(dir / "nothing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "There is no folder at " + (dir / "nothing").string() + " any more: it was moved, renamed or deleted.");
    dir.write("a file", "x");
    auto file = read_earlier(dir / "a file");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), (dir / "a file").string() + " is a file, not a folder.");

    // Several CSV files: the one the manifest lists among its exported files is read.
    dir.write("e/a.csv", "nope\n");
    // a.csv has none of the needed columns, so the read can only succeed by choosing b.csv. It
    // also shows that an extra CSV the manifest doesn't list is no mismatch.
    dir.write("e/b.csv", header + "3,t,x,g\n");
    write_manifest(dir, "e", "Threadkeep 0.1.0 export X\n", {"b.csv"});
    auto listed = read_earlier(dir / "e");
    ASSERT_TRUE(listed) << listed.error().message();
    // The manifest here has no "Message numbers" line, so the 3 comes from the CSV's row.
    EXPECT_EQ(listed->last_number, 3u);
}

TEST(Compare, GoneChangedAndCounts) {
    Earlier e;
    e.export_id = "E1";
    // "same" differs from its present text only in white space and must not count as changed;
    // "case" differs only in a capital letter and must.
    e.rows = {{"same", {1, "t1", "hello  world\n", "E1"}},  {"case", {2, "t2", "Hello", "E1"}},
              {"gone", {3, "t3", "bye", "E1"}},             {"held", {4, "t4", "old text", "E1"}},
              {"tie-b", {0, "t5", "b", "E1"}},              {"tie-a", {0, "t6", "a", "E1"}}};
    e.count = e.rows.size();
    // An export E1 continues: its messages are looked for too, and named as its own.
    e.held = {{"older", {5, "t7", "then", "E0"}}, {"was", {6, "t8", "first", "E0"}}};
    // Every text held now, by guid, whether or not this export includes the message: "held" and
    // "was" are here but not in `now`.
    const std::unordered_map<std::string, std::string> texts = {
        {"same", "hello\tworld"}, {"case", "hello"}, {"held", "new text"}, {"fresh", "x"}, {"was", "second"}};
    std::vector<model::Message> now = {tk_test::message("same", 1, tk_test::utc(2024, 1, 1)),
                                       tk_test::message("case", 1, tk_test::utc(2024, 1, 2)),
                                       tk_test::message("fresh", 1, tk_test::utc(2024, 1, 3))};
    // Numbers unlike the earlier ones, so that a swap of earlier and present numbers would show.
    now[0].number = 10;
    now[1].number = 11;
    now[2].number = 12;
    const auto c = compare(e, texts, now);
    EXPECT_EQ(c.in_both, 2u);
    EXPECT_EQ(c.new_count, 1u);
    // Sorted by earlier number. The two rows numbered 0 come out tie-a first, although its t6 is
    // later than t5, so the timestamp doesn't settle the tie.
    EXPECT_EQ(c.gone, (std::vector<Gone>{{0, "t6", "a", "E1"}, {0, "t5", "b", "E1"}, {3, "t3", "bye", "E1"},
                                         {5, "t7", "then", "E0"}}));
    // A message that still exists but lies outside this export has no present number.
    EXPECT_EQ(c.changed, (std::vector<Changed>{{2, 11, "t2", "Hello", "hello", "E1"},
                                               {4, std::nullopt, "t4", "old text", "new text", "E1"},
                                               {6, std::nullopt, "t8", "first", "second", "E0"}}));

    tk_test::TempDir dir;
    ASSERT_TRUE(write_csv(c, dir / "c.csv"));
    // A missing present number is written as an empty field, while an earlier number of 0 is
    // written as 0.
    EXPECT_EQ(files::read_file(dir / "c.csv").value(),
              "status,earlier_export,earlier_number,number_now,timestamp_utc,text_in_earlier_export,text_now\n"
              "not found now,E1,0,,t6,a,\n"
              "not found now,E1,0,,t5,b,\n"
              "not found now,E1,3,,t3,bye,\n"
              "not found now,E0,5,,t7,then,\n"
              "text changed,E1,2,11,t2,Hello,hello\n"
              "text changed,E1,4,,t4,old text,new text\n"
              "text changed,E0,6,,t8,first,second\n");

    // Without texts all six rows and both continued ones are gone, even "same" and "case", which
    // are still in `now`: the texts alone decide what is gone.
    EXPECT_EQ(compare(e, {}, now).gone.size(), 8u);
    Earlier empty;
    const auto none = compare(empty, texts, now);
    EXPECT_EQ(none.in_both, 0u);
    EXPECT_EQ(none.new_count, 3u);
    EXPECT_TRUE(none.gone.empty() && none.changed.empty());
}

TEST(Compare, Overlap) {
    Earlier e;
    e.rows = {{"a", {}}, {"b", {}}};
    e.count = 2;
    const std::vector<model::Message> m = {tk_test::message("a", 1, tk_test::utc(2024, 1, 1)),
                                           tk_test::message("a", 2, tk_test::utc(2024, 1, 2)),
                                           tk_test::message("z", 1, tk_test::utc(2024, 1, 3))};
    // Two messages share the guid "a" but are found once, "z" is not in the earlier export, and
    // "b" counts only towards the 2.
    EXPECT_EQ(overlap(e, m), (Overlap{2, 1}));
    EXPECT_EQ(json::dump(to_json(overlap(e, m))), R"({"earlier_count":2,"found":1})");
    EXPECT_EQ(overlap(Earlier{}, m), (Overlap{0, 0}));
}

// The fuzz target's seeds (folders like the ones above) and the inputs it once failed on.
TEST(ReadEarlier, KeptFuzzInputsReadOrFailWithASentence) {
    tk_test::TempDir dir;
    // An empty result means the input was handled properly; anything else fails under the name of
    // the kept input.
    for (const auto& f : tk_test::fuzz_findings("earlier_export_fuzz"))
        EXPECT_EQ(fuzz::earlier_export(f.bytes, dir / "f"), std::nullopt) << f.name;
}

}  // namespace
}  // namespace tk_core::exporting::compare
