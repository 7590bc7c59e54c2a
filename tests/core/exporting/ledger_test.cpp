#include "exporting/ledger.hpp"

#include <gtest/gtest.h>

#include "exporting/compare.hpp"
#include "temp_dir.hpp"

namespace tk_core::exporting::ledger {
namespace {

Run recorded(std::string folder, std::string id, std::optional<std::string> prefix, std::uint64_t first,
             std::uint64_t last, std::uint64_t last_number = 0) {
    Run r;
    r.folder = std::move(folder);
    r.export_id = std::move(id);
    if (last_number) r.last_number = last_number;
    if (prefix) {
        r.stamp_prefix = std::move(prefix);
        r.first_stamp = first;
        r.last_stamp = last;
    }
    return r;
}

// Stamps are judged as they look on paper: a prefix that differs only in case and spaces is the
// same, digits of the prefix and of the number run together, and the advice is past every run
// whose stamps the prefix could print again.
TEST(Ledger, StampsRepeatOnlyAsTheyLookOnPaper) {
    tk_test::TempDir dir;
    const ledger::Run runs[] = {
        recorded((dir / "1").native(), "AAAA0001", "CASE01", 1, 5),
        recorded((dir / "2").native(), "AAAA0002", "case01 ", 6, 9),
        recorded((dir / "3").native(), "AAAA0003", "TK", 20, 28),
        recorded((dir / "4").native(), "AAAA0004", std::nullopt, 0, 0, 40),
    };
    auto ledger = Ledger::gather(nullptr, runs, {.stamps = true});
    ASSERT_TRUE(ledger) << ledger.error().message();
    EXPECT_EQ(ledger->next_stamp(" Case01"), 10u);
    EXPECT_EQ(ledger->next_stamp("TK"), 29u);
    EXPECT_EQ(ledger->next_stamp("P1"), 1u);
    EXPECT_EQ(ledger->next_stamp("case0"), 1000010u);  // "1 or later" would take in 1000001, CASE01000001 on paper
    EXPECT_EQ(ledger->highest_number(), 40u);
    struct Case {
        std::string prefix;
        std::uint64_t first, last;
        std::optional<std::string> clash;
    };
    const Case cases[] = {
        {"CASE01", 1, 1,
         "Page stamps from CASE01000001 would repeat those of export AAAA0001 (CASE01000001 to CASE01000005). Start at "
         "10 or later, or use another prefix."},
        {"Case01", 8, 12,
         "Page stamps from Case01000008 would repeat those of export AAAA0002 (case01 000006 to case01 000009). Start "
         "at 10 or later, or use another prefix."},
        {"CASE01", 10, 99, std::nullopt},
        {"CASE", 1, 5, std::nullopt},  // CASE000001 is another stamp
        {"CASE0", 1000003, 1000003,    // CASE01000003 on paper: the advice is past that run
         "Page stamps from CASE01000003 would repeat those of export AAAA0001 (CASE01000001 to CASE01000005). Start at "
         "1000010 or later, or use another prefix."},
        {"CASE0", 1, 999999, std::nullopt},  // CASE0000001 to CASE0999999 are other stamps
        {"tk", 1, 19, std::nullopt},
        {"tk", 1, 20,
         "Page stamps from tk000001 would repeat those of export AAAA0003 (TK000020 to TK000028). Start at 29 or later, "
         "or use another prefix."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix + " " + std::to_string(c.first));
        EXPECT_EQ(ledger->stamp_clash(c.prefix, c.first, c.last), c.clash);
    }
}

// A run whose folder is gone counts by its record; without one it stops what needs it, and a
// supplement stops for one whose messages are still guarded.
TEST(Ledger, ARunWithoutItsFolder) {
    tk_test::TempDir dir;
    const std::string gone = (dir / "gone").native();
    ledger::Run bare;
    bare.folder = gone;
    ledger::Run forgotten = recorded(gone, "AAAA0001", "TK", 1, 3, 12);
    forgotten.forgotten = true;
    const ledger::Run guarded = recorded(gone, "AAAA0001", "TK", 1, 3, 12);
    const std::string where = "A run of this saved export is not at " + gone + " any more. ";
    struct Case {
        std::string name;
        ledger::Run run;
        Needs needs;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"nothing needed", bare, {}, std::nullopt},
        {"stamps of a bare run", bare, {.stamps = true},
         where + "Without it the numbers and page stamps it gave can't be kept from being given again, so nothing is "
                 "exported: put that folder back, then try again."},
        {"stamps of a recorded run", guarded, {.stamps = true}, std::nullopt},
        {"a supplement and a guarded run", guarded, {.numbers = true, .messages = true},
         "Run AAAA0001 of this saved export is not at " + gone +
             " any more. A supplement leaves out every message the runs of this saved export hold, so without it "
             "nothing is exported: find its folder, or forget that run to let its messages be exported again under "
             "new numbers."},
        {"a supplement and a forgotten run", forgotten, {.numbers = true, .messages = true}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ledger = Ledger::gather(nullptr, std::span<const ledger::Run>(&c.run, 1), c.needs);
        EXPECT_EQ(ledger ? std::nullopt : std::optional(ledger.error().message()), c.error);
        if (ledger && c.needs.numbers) {
            EXPECT_EQ(ledger->highest_number(), 12u) << "a forgotten run's numbers stay reserved";
        }
    }
}

// The folder comes from the page: a line break or a mark that reverses the text is shown escaped,
// so that it cannot end or turn the sentence around.
TEST(Ledger, AGoneFolderIsNamedAsItsCharactersAre) {
    tk_test::TempDir dir;
    ledger::Run run;
    run.folder = (dir / "old\nrun \xe2\x80\xae").native();
    auto ledger = Ledger::gather(nullptr, std::span<const ledger::Run>(&run, 1), {.stamps = true});
    ASSERT_FALSE(ledger);
    const std::string& text = ledger.error().message();
    EXPECT_NE(text.find((dir / "old\\nrun \\u{202e}").native()), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

TEST(Ledger, RunsReadAsFolderStringsOrObjects) {
    auto old_form = read_run("/exports/run 1");
    ASSERT_TRUE(old_form);
    EXPECT_EQ(old_form->folder, "/exports/run 1");
    EXPECT_FALSE(old_form->recorded());
    auto object = read_run(json::Value::parse(
        R"({"folder":"/e/2","export_id":"AB12CD34","first_number":1,"last_number":9,"stamp_prefix":"P1",)"
        R"("first_stamp":1,"last_stamp":4,"forgotten":true,"at":"2026-01-01"})"));
    ASSERT_TRUE(object);
    EXPECT_EQ(*object, (ledger::Run{"/e/2", "AB12CD34", 1, 9, "P1", 1, 4, true}));
    auto nulls = read_run(json::Value::parse(R"({"folder":"/e/3","export_id":null,"stamp_prefix":null})"));
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->recorded());
    EXPECT_FALSE(read_run(json::Value::parse(R"({"export_id":"X"})")));
    EXPECT_FALSE(read_run("relative/folder"));
    // The record written with an export reads back as written.
    const Facts facts{"AB12CD34", 3, 9, "CASE01", 1, 12};
    EXPECT_EQ(read_record(json::dump(to_json(facts), 2)), facts);
    EXPECT_FALSE(read_record(R"({"first_number":1})"));
}

}  // namespace
}  // namespace tk_core::exporting::ledger
