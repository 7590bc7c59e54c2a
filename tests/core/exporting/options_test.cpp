/*
 * Checks how export options are read from JSON and how an export's result is written out as JSON.
 * Text goes through parse() into a json::Value, read_options() turns that into an ExportOptions or
 * an error, and the tests compare the whole struct, chosen fields or the exact error message. The
 * reader takes an object by key or an array by position, and what the input leaves out keeps its
 * default. The last test goes the other way: it fills an ExportResult and compares the dumped
 * text, so key order and nulls count too.
 */
#include "exporting/options.hpp"

#include <gtest/gtest.h>

namespace tk_core::exporting {
namespace {

// Text that is not valid JSON fails the test through EXPECT_TRUE but still returns, with a default
// Value, so a failed result is not dereferenced. A key written twice keeps its last value.
json::Value parse(std::string_view text) {
    auto v = json::parse(text, json::Duplicates::last_wins);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

TEST(ExportOptions, EmptyAndUnknownKeysGiveTheDefaults) {
    const ExportOptions d;
    EXPECT_EQ(d.formats, std::vector<std::string>{"pdf"});
    EXPECT_EQ(d.title, "Message export");
    EXPECT_EQ(d.my_name, "Me");
    // A joined check reports only that one of the group differs, not which. The options that start
    // switched on are checked here, those that start switched off in the next check.
    EXPECT_TRUE(d.timestamp_every_message && d.show_seconds && d.message_numbers && d.show_service &&
                d.show_handles && d.include_reactions && d.include_images && d.cover_page && d.integrity_page);
    EXPECT_FALSE(d.copy_attachments || d.include_device_ids || d.declaration_page || d.include_group_chats ||
                 d.supplemental);
    EXPECT_EQ(d.time_mode, TimeMode::local);
    EXPECT_EQ(d.page_size, PageSize::letter);
    EXPECT_EQ(d.bates_start, 1u);
    EXPECT_FALSE(d.bates_prefix || d.order || d.compare_with);
    EXPECT_TRUE(d.labels.empty() && d.people.empty());

    // Keys are matched exactly: "Title" is not "title", so its 5 is ignored rather than refused as
    // a wrong type. The empty array is the positional form with no position filled.
    for (const char* text : {"{}", R"({"Title": 5, "extra": [1, 2], "cover": null})", "[]"}) {
        SCOPED_TRACE(text);
        auto o = read_options(parse(text));
        ASSERT_TRUE(o) << o.error().message();
        EXPECT_EQ(*o, d);
    }
}

TEST(ExportOptions, ValuesAreRead) {
    // Covers the less usual spellings as well: a choice written as a map with a null value ({"a4":
    // null}), a person as an object with keys left out, and a person as an array in the order
    // name, handles, flag.
    auto o = read_options(parse(R"({
        "formats": ["csv", "txt"], "title": "T", "my_name": "Sam", "labels": {"+1555": "Mum", "x": "  "},
        "time_mode": "utc", "cover_page": false, "bates_prefix": "ABC", "bates_start": 4294967295,
        "page_size": {"a4": null}, "order": "by_source", "compare_with": "/e", "supplemental": true,
        "people": [{"name": "Anna"}, ["Bo", ["+1", "b@x"], true]]})"));
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->formats, (std::vector<std::string>{"csv", "txt"}));
    EXPECT_EQ(o->title, "T");
    EXPECT_EQ(o->my_name, "Sam");
    EXPECT_EQ(o->labels.at("+1555"), "Mum");
    // A label of blanks only is kept as it stands; the reader neither trims nor drops it.
    EXPECT_EQ(o->labels.at("x"), "  ");
    EXPECT_EQ(o->time_mode, TimeMode::utc);
    EXPECT_FALSE(o->cover_page);
    EXPECT_EQ(o->bates_prefix, "ABC");
    // 4294967295 is 2^32 - 1, the largest value a u32 holds; one more is among the errors below.
    EXPECT_EQ(o->bates_start, 4294967295u);
    EXPECT_EQ(o->page_size, PageSize::a4);
    EXPECT_EQ(o->order, ExportOrder::by_source);
    EXPECT_EQ(o->compare_with, "/e");
    EXPECT_TRUE(o->supplemental);
    ASSERT_EQ(o->people.size(), 2u);
    EXPECT_EQ(o->people[0], (PersonPick{"Anna", {}, false}));
    EXPECT_EQ(o->people[1], (PersonPick{"Bo", {"+1", "b@x"}, true}));

    // Null means "not set" for these three optional values, while the same null for a plain string
    // such as title is an error. A start of 0 is accepted and not raised to 1.
    auto nulls = read_options(parse(R"({"bates_prefix": null, "order": null, "compare_with": null, "bates_start": 0})"));
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->bates_prefix || nulls->order || nulls->compare_with);
    EXPECT_EQ(nulls->bates_start, 0u);
    // An empty prefix is still a prefix that was given, so it reads back as "" and not as absent,
    // yet it stamps no pages. Code that decides on stamping has to ask stamps_pages(), not whether
    // the prefix is set.
    auto empty_prefix = read_options(parse(R"({"bates_prefix": ""})"));
    ASSERT_TRUE(empty_prefix);
    EXPECT_EQ(empty_prefix->bates_prefix, "");
    EXPECT_FALSE(empty_prefix->stamps_pages());

    // The outer array stands for the whole struct and its first position is formats, so [["csv"]]
    // sets that alone and the later positions keep their defaults.
    auto array = read_options(parse(R"([["csv"]])"));
    ASSERT_TRUE(array);
    ExportOptions csv_only;
    csv_only.formats = {"csv"};
    EXPECT_EQ(*array, csv_only);
}

TEST(ExportOptions, ReaderErrors) {
    struct Case {
        const char* json;
        const char* error;
    };
    // Messages are compared whole, so their wording is part of what the reader promises. The two
    // length cases go one past the end: a person has 3 positions and gets 4, the options have 26
    // and get 27. The values before the extra one are all of the right type, so the length is the
    // only thing to refuse.
    const Case cases[] = {
        {R"({"cover_page": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"cover_page": "true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"title": null})", "invalid type: null, expected a string"},
        {R"({"my_name": false})", "invalid type: boolean `false`, expected a string"},
        {R"({"formats": "pdf"})", "invalid type: string \"pdf\", expected a sequence"},
        {R"({"labels": []})", "invalid type: sequence, expected a map"},
        {R"({"labels": {"a": 1}})", "invalid type: integer `1`, expected a string"},
        {R"({"bates_start": -1})", "invalid value: integer `-1`, expected u32"},
        {R"({"bates_start": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"bates_start": 1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"page_size": "A4"})", "unknown variant `A4`, expected `letter` or `a4`"},
        {R"({"time_mode": "UTC"})", "unknown variant `UTC`, expected `local` or `utc`"},
        {R"({"order": "both"})", "unknown variant `both`, expected `timeline` or `by_source`"},
        {R"({"order": 3})", "invalid type: integer `3`, expected string or map"},
        {R"({"page_size": {"a4": 1}})", "invalid type: map, expected string or map"},
        {R"({"people": [5]})", "invalid type: integer `5`, expected struct PersonPick"},
        {R"({"people": [["a", [], false, 1]]})", "invalid length 4, expected fewer elements in array"},
        {"5", "invalid type: integer `5`, expected struct ExportOptions"},
        {"[[],\"\",\"\",{},\"local\",true,true,true,true,true,true,true,false,false,true,true,false,null,1,"
         "\"letter\",null,[],false,null,false,[],0]",
         "invalid length 27, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto o = read_options(parse(c.json));
        // Has to be an ASSERT: error() on the next line may only be asked of a result that failed.
        // It also ends the test at the first input wrongly accepted.
        ASSERT_FALSE(o);
        EXPECT_EQ(o.error().message(), c.error);
    }
}

TEST(ExportResult, CompactJsonInOrder) {
    ExportResult r;
    r.files = {{"/out/a.csv", 12, std::string(64, 'a')}};
    r.folder = "/out";
    r.stats.loaded = 3;
    r.stats.included = 2;
    r.content_sha256 = std::string(64, 'c');
    // Counts that were not set are printed as 0 and values that are absent as null, so a reader of
    // this JSON finds the same keys in each result.
    EXPECT_EQ(json::dump(to_json(r)),
              R"({"files":[{"path":"/out/a.csv","bytes":12,"sha256":")" + std::string(64, 'a') +
                  R"("}],"folder":"/out","stats":{"loaded":3,"included":2,"excluded":0,"attachments":0,)"
                  R"("attachments_missing":0,"attachments_left_out":0,"reactions":0,"edited":0,"unsent":0,"calls":0,)"
                  R"("deleted":0,"recovered":0,"edit_histories":0,"partly_unsent":0,"deleted_parts":0,)"
                  R"("not_in_newer_copy":0,"copies_differ":0},"content_sha256":")" +
                  std::string(64, 'c') + R"(","pages":null,"comparison":null,"run":{"export_id":"","first_number":null,)"
                  R"("last_number":null,"stamp_prefix":null,"first_stamp":null,"last_stamp":null}})");
    r.pages = 12;
    r.comparison = ComparisonFound{"ABCD1234", 5, 2, 1, 3};
    r.run = {"ABCD1235", 1, 9, "CASE01", 1, 12};
    // Only the tail is compared, since the part before "pages" is pinned above. Each number shows
    // which key its field feeds: 5, 2, 1, 3 come out as in_both, new, gone and changed.
    EXPECT_TRUE(json::dump(to_json(r)).ends_with(
        R"("pages":12,"comparison":{"earlier_export":"ABCD1234","in_both":5,"new":2,"gone":1,"changed":3},)"
        R"("run":{"export_id":"ABCD1235","first_number":1,"last_number":9,"stamp_prefix":"CASE01","first_stamp":1,)"
        R"("last_stamp":12}})"));
}

}  // namespace
}  // namespace tk_core::exporting
