/*
 * Exercises the store that keeps a user's merge decisions in merges.json: pairs of handles to
 * join, dismissed suggestions and nicknames. The tests write a record with `save`, compare the
 * exact bytes on disk, and read it back with `load`, which yields an empty record when the file is
 * missing or unreadable. Parsing is also driven directly through `read_merges`, where the error
 * sentences can be seen. The last tests cover what `save` does with a damaged file in its way and
 * with a folder it cannot write to.
 */
#include "people/merges.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "temp_dir.hpp"

namespace tk_core::merges {
namespace {

namespace fs = std::filesystem;

// The nicknames are deliberately listed out of order: the saved file must still have +15550101
// before +15550104. The record holds 1 pair, 1 dismissal and 2 nicknames, which is the 4 that
// `decisions` must return.
Merges sample() {
    Merges m;
    m.pairs = {{"+15550101", "ann@x.org"}};
    m.dismissed = {"+15550102~+15550103"};
    m.nicknames = {{"+15550104", "Grandma"}, {"+15550101", "Ann"}};
    return m;
}

TEST(Merges, SaveWritesTheFileAndLoadReadsItBack) {
    tk_test::TempDir dir;
    // Neither folder level exists yet, so `save` has to create both before it can write.
    const fs::path store = dir / "store" / "not yet";
    ASSERT_TRUE(sample().save(store));
    EXPECT_EQ(tk_test::read_text(store / "merges.json"),
              "{\n"
              "  \"pairs\": [\n"
              "    [\n"
              "      \"+15550101\",\n"
              "      \"ann@x.org\"\n"
              "    ]\n"
              "  ],\n"
              "  \"dismissed\": [\n"
              "    \"+15550102~+15550103\"\n"
              "  ],\n"
              "  \"nicknames\": {\n"
              "    \"+15550101\": \"Ann\",\n"
              "    \"+15550104\": \"Grandma\"\n"
              "  }\n"
              "}");
    EXPECT_EQ(Merges::load(store), sample());
    EXPECT_EQ(sample().decisions(), 4u);

    // Empty lists are written as [] on one line and their keys stay in the file, with no newline
    // after the last brace.
    Merges one;
    one.nicknames = {{"x", "y"}};
    ASSERT_TRUE(one.save(store));
    EXPECT_EQ(tk_test::read_text(store / "merges.json"),
              "{\n  \"pairs\": [],\n  \"dismissed\": [],\n  \"nicknames\": {\n    \"x\": \"y\"\n  }\n}");
    EXPECT_EQ(Merges::load(store), one);
}

// Saving an empty record succeeds whether or not a file was there, and afterwards there is none.
// Since `load` gives an empty record for a missing file, nothing is lost by removing it.
TEST(Merges, AnEmptyRecordRemovesTheFile) {
    tk_test::TempDir dir;
    ASSERT_TRUE(Merges{}.save(dir.path()));
    EXPECT_FALSE(fs::exists(dir / "merges.json"));
    ASSERT_TRUE(sample().save(dir.path()));
    ASSERT_TRUE(Merges{}.save(dir.path()));
    EXPECT_FALSE(fs::exists(dir / "merges.json"));
}

TEST(Merges, LoadingFiles) {
    struct Case {
        const char* text;
        bool loads;  // as the sample, else empty
    };
    const char* whole = R"({"pairs":[["+15550101","ann@x.org"]],"dismissed":["+15550102~+15550103"],)"
                        R"("nicknames":{"+15550104":"Grandma","+15550101":"Ann"}})";
    // `whole + 1` skips the opening brace, so an unknown field can be put in front of the known
    // ones; it must be ignored, whatever its value.
    const std::string with_other = R"({"other":[1,{"a":null}],)" + std::string(whole + 1);
    // The record may also be an array, read by position: pairs, dismissed, nicknames.
    const std::string as_array = R"([[["+15550101","ann@x.org"]],["+15550102~+15550103"],{"+15550101":"Ann","+15550104":"Grandma"}])";
    const std::string trailing_space = std::string(whole) + " \n\t\r";
    const std::string second_value = std::string(whole) + " {}";
    const std::string four = R"([[],[],{},[]])";
    // The nicknames here are well formed, but one bad pair makes the whole file load as empty; no
    // half of it is kept.
    const std::string three_handles = R"({"pairs":[["a","b","c"]],"nicknames":{"x":"y"}})";
    const std::string null_list = R"({"dismissed":null})";
    const std::string twice = R"({"dismissed":[],"dismissed":[]})";
    // The cases hold pointers into the strings above, so those strings must outlive this array.
    const Case cases[] = {
        {whole, true},           {with_other.c_str(), true},    {as_array.c_str(), true},
        {trailing_space.c_str(), true}, {second_value.c_str(), false}, {four.c_str(), false},
        {three_handles.c_str(), false}, {null_list.c_str(), false}, {twice.c_str(), false},
        {"not json", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        tk_test::TempDir dir;
        dir.write("merges.json", c.text);
        EXPECT_EQ(Merges::load(dir.path()), c.loads ? sample() : Merges{});
    }
    tk_test::TempDir none;
    EXPECT_EQ(Merges::load(none.path()), Merges{});
}

// `load` hides why a file was refused, so the sentences are checked on `read_merges`, which
// returns the error. An empty object is no error: every field may be left out.
TEST(Merges, ArgumentReaderSentences) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"pairs":[["a","b","c"]]})", "invalid length 3, expected a tuple of size 2"},
        {R"({"pairs":[[1,"b"]]})", "invalid type: integer `1`, expected a string"},
        {R"({"dismissed":null})", "invalid type: null, expected a sequence"},
        {R"({"nicknames":[]})", "invalid type: sequence, expected a map"},
        {R"({"pairs":[],"pairs":[]})", "duplicate field `pairs`"},
        {R"([[],[],{},[]])", "invalid length 4, expected fewer elements in array"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto m = read_merges(json::parse(c.text).value());
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().message(), c.error);
    }
    EXPECT_EQ(read_merges(json::parse("{}").value()).value(), Merges{});
}

// A file that cannot be read is moved aside before `save` replaces it, with its bytes unchanged.
// The second one becomes merges.json.damaged-2, as the first name is taken, and this happens even
// when the record saved is empty.
TEST(Merges, ADamagedFileIsKeptAside) {
    tk_test::TempDir dir;
    dir.write("merges.json", R"({"pairs":[["a","b","c"]],"nicknames":{"keep":"me"}})");
    ASSERT_TRUE(sample().save(dir.path()));
    EXPECT_EQ(Merges::load(dir.path()), sample());
    EXPECT_EQ(tk_test::read_text(dir / "merges.json.damaged"), R"({"pairs":[["a","b","c"]],"nicknames":{"keep":"me"}})");

    dir.write("merges.json", "{broken");
    ASSERT_TRUE(Merges{}.save(dir.path()));
    EXPECT_FALSE(fs::exists(dir / "merges.json"));
    EXPECT_EQ(tk_test::read_text(dir / "merges.json.damaged-2"), "{broken");
}

TEST(Merges, AFailedWriteIsAPlainFileError) {
    tk_test::TempDir dir;
    dir.write("store", "a file where the folder should be");
    const auto saved = sample().save(dir / "store");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), library::Error::Kind::file);
    EXPECT_TRUE(saved.error().message().starts_with("File error: ")) << saved.error().message();
}

// A denied write is not the sentence of a blocked read, which is for reading protected folders.
TEST(Merges, ADeniedWriteIsAPlainFileError) {
    tk_test::TempDir dir;
    // Others may enter and list the folder but not write to it, so the child fails on the write
    // itself and not on reaching the path.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    // Dropping privileges cannot be undone, so it happens in a child. The child reports by exit
    // code: 0 for the expected error, 1 if the save succeeded, 2 for another error, 3 if it could
    // not change user. It leaves through `_exit`, which runs no destructors, so the parent's
    // temporary folder and test report are left alone.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As nobody, the folder of another user cannot be written.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        const auto saved = sample().save(dir.path());
        if (saved) _exit(1);
        const bool plain = saved.error().kind() == library::Error::Kind::file &&
                           saved.error().message().starts_with("File error: ") &&
                           saved.error().message().find("Permission denied") != std::string::npos;
        _exit(plain ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Changing user normally needs root; without it the test is skipped and not failed.
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tk_core::merges
