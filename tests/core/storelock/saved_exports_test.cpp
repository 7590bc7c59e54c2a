#include "storelock/saved_exports.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tk_core::saved_exports::SavedExports;

TEST(SavedExports, ItemsSurviveSaveAndLoadWithObjectKeysSorted) {
    tk_test::TempDir tmp;
    SavedExports saved;
    saved.items = {nlohmann::json(5), nlohmann::json("text"),
                   nlohmann::json::parse(R"({"zeta": null, "alpha": [3, 1, 2]})")};
    ASSERT_TRUE(saved.save(tmp.path()));
    EXPECT_EQ(tk_test::read_text(tmp / "exports.json"),
              "{\n  \"items\": [\n    5,\n    \"text\",\n    {\n      \"alpha\": [\n        3,\n        1,\n        2\n"
              "      ],\n      \"zeta\": null\n    }\n  ]\n}");
    EXPECT_EQ(SavedExports::load(tmp.path()), saved);
    EXPECT_FALSE(fs::exists(tmp / "exports.json.tmp"));
}

TEST(SavedExports, ReadsEachFormAndTreatsAnythingElseAsEmpty) {
    struct Case {
        const char* text;
        std::vector<nlohmann::json> items;
    };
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
    ASSERT_TRUE(SavedExports{}.save(tmp.path()));
    EXPECT_FALSE(fs::exists(tmp / "exports.json"));
    EXPECT_TRUE(SavedExports::load(tmp.path()).items.empty());
}

TEST(SavedExports, UnreadableFileIsKeptAsideAndLeftoverTemporaryIgnored) {
    tk_test::TempDir tmp;
    tmp.write("exports.json", "{\"items\": [1");
    tmp.write("exports.json.tmp", "{\"items\": [9]}");
    EXPECT_TRUE(SavedExports::load(tmp.path()).items.empty());
    ASSERT_TRUE((SavedExports{{nlohmann::json(2)}}).save(tmp.path()));
    EXPECT_EQ(tk_test::read_text(tmp / "exports.json.damaged"), "{\"items\": [1");
    EXPECT_EQ(SavedExports::load(tmp.path()).items, std::vector<nlohmann::json>{2});
}

}  // namespace
