/*
 * Checks how a list of saved exports travels through exports.json and what happens to damaged or
 * unexpected content. SavedExports::save and load work on a folder, and load takes items of
 * whatever shape, which is why plain numbers serve as items in several tests. read_saved_exports
 * is the stricter entrance: it checks the fields of each item and answers a bad one with an error
 * text. Together they keep old data readable or set aside while new data has to be well formed.
 */
#include "storelock/saved_exports.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tk_core::saved_exports::SavedExports;
namespace json = tk_core::json;

TEST(SavedExports, ItemsSurviveSaveAndLoadWithObjectKeysSorted) {
    tk_test::TempDir tmp;
    SavedExports saved;
    // The object is given with zeta first and must be written with alpha first. Arrays are not
    // sorted: 3, 1, 2 keeps its order.
    saved.items = {nlohmann::json(5), nlohmann::json("text"),
                   nlohmann::json::parse(R"({"zeta": null, "alpha": [3, 1, 2]})")};
    ASSERT_TRUE(saved.save(tmp.path()));
    EXPECT_EQ(tk_test::read_text(tmp / "exports.json"),
              "{\n  \"items\": [\n    5,\n    \"text\",\n    {\n      \"alpha\": [\n        3,\n        1,\n        2\n"
              "      ],\n      \"zeta\": null\n    }\n  ]\n}");
    EXPECT_EQ(SavedExports::load(tmp.path()), saved);
    // No temporary file may remain beside the finished one after a successful save.
    EXPECT_FALSE(fs::exists(tmp / "exports.json.tmp"));
}

// A load never reports why a file was rejected; the caller just gets an empty list, the same as
// for a file without items.
TEST(SavedExports, ReadsEachFormAndTreatsAnythingElseAsEmpty) {
    struct Case {
        const char* text;
        std::vector<nlohmann::json> items;
    };
    // Two forms are read: an object with an items key, and an array whose single element is the
    // list, so [[1, 2]] gives 1 and 2 while [[1], [2]] has one element too many. A repeated items
    // key, text after the closing brace or a cut-off file empties the whole list instead of
    // yielding a part of it; surrounding white space does no harm.
    const Case cases[] = {
        {R"({"other": 1})", {}},
        {R"([[1, 2]])", {1, 2}},
        {R"([])", {}},
        {" \t\r\n{\"items\": [true]}\n ", {true}},
        {R"({"items": [1]} x)", {}},
        {R"({"items": [1)", {}},
        {R"({"items": 3})", {}},
        {R"({"items": [1], "items": [2]})", {}},
        {R"([[1], [2]])", {}},
        {R"("items")", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        tk_test::TempDir tmp;
        tmp.write("exports.json", c.text);
        EXPECT_EQ(SavedExports::load(tmp.path()).items, c.items);
    }
}

TEST(SavedExports, EmptyListRemovesTheFile) {
    tk_test::TempDir tmp;
    ASSERT_TRUE(SavedExports{}.save(tmp.path()));  // nothing there: still fine
    ASSERT_TRUE((SavedExports{{nlohmann::json(1)}}).save(tmp.path()));
    // Saving an empty list deletes the file instead of writing an empty one. Nothing is lost by
    // that, since loading from a folder without the file also gives an empty list.
    ASSERT_TRUE(SavedExports{}.save(tmp.path()));
    EXPECT_FALSE(fs::exists(tmp / "exports.json"));
    EXPECT_TRUE(SavedExports::load(tmp.path()).items.empty());
}

// A file that does not read, or holds an item the page leaves out (damaged, or of a newer shape),
// is kept aside by the next save, which would otherwise lose that item for good.
TEST(SavedExports, UnreadableFileIsKeptAsideAndLeftoverTemporaryIgnored) {
    // The loaded count does not tell whether a file is sound: the second and third load in full,
    // although 7 is no export and a run's folder should be a string. The save has to look at the
    // items themselves to decide on keeping the old file.
    const struct {
        const char* stored;
        std::size_t loaded;
    } cases[] = {{"{\"items\": [1", 0},
                 {"{\"items\": [{\"id\": \"a\", \"name\": \"A\", \"runs\": []}, 7]}", 2},
                 {"{\"items\": [{\"id\": \"b\", \"name\": \"B\", \"runs\": [{\"folder\": {\"path\": \"/x\"}}]}]}", 1}};
    for (const auto& [stored, loaded] : cases) {
        SCOPED_TRACE(stored);
        tk_test::TempDir tmp;
        tmp.write("exports.json", stored);
        // The leftover is valid and holds one item, so reading it by mistake would turn the first
        // case's count from 0 into 1.
        tmp.write("exports.json.tmp", "{\"items\": [9]}");
        EXPECT_EQ(SavedExports::load(tmp.path()).items.size(), loaded);
        ASSERT_TRUE((SavedExports{{nlohmann::json(2)}}).save(tmp.path()));
        // The copy must equal the old file byte for byte, not a rewritten form of what could be
        // read.
        EXPECT_EQ(tk_test::read_text(tmp / "exports.json.damaged"), stored);
        // The braces make a list with the single item 2, not a vector of two nulls.
        EXPECT_EQ(SavedExports::load(tmp.path()).items, std::vector<nlohmann::json>{2});
    }
}

// A list to store holds only saved exports the page can list again; keys the page adds to an export
// or a run are its own and pass unread.
TEST(SavedExports, ASaveTakesOnlyItemsThePageCanListAgain) {
    struct Case {
        const char* items;
        const char* error;  // none: accepted
    };
    // A missing field and a null one give different errors, as the two cases without a usable name
    // show. Checking goes down into the runs, where a folder of 3 is refused although the export
    // around it is well formed.
    const Case cases[] = {
        {R"([])", nullptr},
        {R"([{"id":"e1","name":"Court","runs":[],"people":[["+1"]],"later":{"x":1}}])", nullptr},
        {R"([{"id":"e1","name":"Court","runs":[{"folder":"/x","export_id":"a","first_number":1,"last_number":9,)"
         R"("stamp_prefix":"EXH-","first_stamp":1,"last_stamp":3,"forgotten":true}]}])",
         nullptr},
        {R"([null])", "invalid type: null, expected struct SavedExport"},
        {R"([7])", "invalid type: integer `7`, expected struct SavedExport"},
        {R"([["e1","Court",[]]])", "invalid type: sequence, expected struct SavedExport"},
        {R"([{"name":"Court","runs":[]}])", "missing field `id`"},
        {R"([{"id":"e1","runs":[]}])", "missing field `name`"},
        {R"([{"id":"e1","name":null,"runs":[]}])", "invalid type: null, expected a string"},
        {R"([{"id":"e1","name":"Court","runs":{}}])", "invalid type: map, expected a sequence"},
        {R"([{"id":"e1","name":"Court","runs":[7]}])", "invalid type: integer `7`, expected struct SavedExportRun"},
        {R"([{"id":"e1","name":"Court","runs":[{"folder":3}]}])", "invalid type: integer `3`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.items);
        json::Value v = json::Value::object();
        // The reader expects the whole document, so the bare list is wrapped under the items key
        // first.
        v["items"] = json::Value::parse(c.items);
        auto read = tk_core::saved_exports::read_saved_exports(v);
        if (c.error == nullptr) {
            ASSERT_TRUE(read) << read.error().message();
            // Extra keys such as people, later and forgotten must come back unchanged. Both sides
            // are compared as nlohmann::json, where the order of object keys does not matter.
            EXPECT_EQ(nlohmann::json(tk_core::saved_exports::to_json(*read)["items"]), nlohmann::json::parse(c.items));
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message(), c.error);
        }
    }
}

}  // namespace
