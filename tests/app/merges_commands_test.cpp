/*
 * Checks how commands read and write the small JSON files of the store. Loading merges goes
 * through a dispatcher wired by hand and compares the raw reply: a missing or damaged file gives
 * an empty record, a locked store an error. The writing test uses the shared harness: it puts
 * three files in place, sends badly shaped bodies to the saving commands and then compares the
 * files with what was there before.
 */
#include "commands/merges_commands.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "command_harness.hpp"
#include "temp_dir.hpp"

namespace threadkeep {
namespace {

using testing::Answer;

// The same file passes through four states in turn: missing, good, damaged, and good but locked.
TEST(MergesLoad, ReadsTheStoreRootAndRefusesOnlyWhileLocked) {
    tk_test::TempDir tmp;
    testing::FakeDesktop desktop;
    desktop.root = tmp.path() / "com.larkspire.threadkeep";
    testing::RecordingEvents events;
    AppState state;
    Context ctx{state, events, desktop};
    WorkerPool pool;
    // Built from ctx and pool, which are declared before it and so are destroyed after it.
    Dispatcher dispatcher(command_table(), ctx, pool);
    // Each call has its own Answer, and get() fetches the reply that invoke hands to it. Errors
    // read "error: ..." here, where the shared harness shows "ERR ...".
    auto load = [&] {
        Answer a;
        dispatcher.invoke("merges_load", json::Value::object(), a.reply());
        return a.get();
    };
    const std::string empty = R"({"pairs":[],"dismissed":[],"nicknames":{}})";
    // A store without the file has no merges, which is a normal answer and not an error.
    EXPECT_EQ(load(), empty);
    tmp.write("com.larkspire.threadkeep/merges.json",
              R"({"pairs":[["+15550100","ann@example.com"]],"dismissed":[],"nicknames":{"+15550100":"Annie"}})");
    EXPECT_EQ(load(), R"({"pairs":[["+15550100","ann@example.com"]],"dismissed":[],"nicknames":{"+15550100":"Annie"}})");
    // Text that can't be parsed reads as no merges, so damage to this file doesn't stop the
    // caller.
    tmp.write("com.larkspire.threadkeep/merges.json", "{damaged");
    EXPECT_EQ(load(), empty);
    // While the store is protected the file lies inside its mount point: while locked that reads
    // as no merges at all, so the answer is a refusal instead.
    tmp.write("com.larkspire.threadkeep/merges.json",
              R"({"pairs":[["a","b"]],"dismissed":[],"nicknames":{}})");
    // The good file written just before still lies in the root and could be read. The refusal
    // therefore comes from the image being there, not from a failed read.
    std::filesystem::create_directories(desktop.root / "Protected.sparsebundle");
    EXPECT_EQ(load(), "error: Unlock first.");
}

// A body of the wrong shape (an array for a record, a record without its members) would read as an
// empty record and erase what is stored, and a saved export the page cannot list again would break
// its Export screen: each is refused and every stored file stays as it was.
TEST(StoreWrites, BodiesOfTheWrongShapeAreRefusedAndChangeNothing) {
    // All the rows share one harness, so the final comparison covers the whole run of refused
    // writes.
    testing::Harness h;
    const std::string merges = R"({"pairs":[],"dismissed":[],"nicknames":{"+15550100":"Annie"}})";
    // Written straight to disk, past the checks of the command. This item has no id or runs, and
    // it too must stay as it is.
    const std::string saved = R"({"items":[{"name":"Ann"}]})";
    const std::string owners = R"({"by_device":{"iphone:A":{"mine":false,"name":"Ann","handles":[]}}})";
    h.tmp.write("com.larkspire.threadkeep/merges.json", merges);
    h.tmp.write("com.larkspire.threadkeep/exports.json", saved);
    h.tmp.write("com.larkspire.threadkeep/owners.json", owners);
    struct Case {
        const char* command;
        json::Value args;
        const char* detail;
    };
    // The detail names the first thing wrong: an empty merges record reports `pairs`, and a list
    // of null and 7 reports the null. After a good first item the 7 is reached and reported. Where
    // detail is null, only the start of the refusal is compared.
    const Case cases[] = {
        {"merges_save", {{"merges", json::Value::array()}}, "invalid type: sequence, expected struct Merges"},
        {"merges_save", {{"merges", json::Value::object()}}, "missing field `pairs`"},
        {"merges_save", {{"merges", {{"pairs", json::Value::array()}, {"dismissed", json::Value::array()}}}},
         "missing field `nicknames`"},
        {"merges_save", {{"merges", "none"}}, "invalid type: string \"none\", expected struct Merges"},
        {"saved_exports_save", {{"saved", json::Value::object()}}, "missing field `items`"},
        {"saved_exports_save", {{"saved", json::Value::array()}}, "invalid type: sequence, expected struct SavedExports"},
        {"saved_exports_save", {{"saved", {{"items", json::Value::object()}}}}, "invalid type: map, expected a sequence"},
        {"saved_exports_save", {{"saved", json::Value::parse(R"({"items":[null,7]})")}},
         "invalid type: null, expected struct SavedExport"},
        {"saved_exports_save", {{"saved", json::Value::parse(R"({"items":[{"id":"e1","name":"A","runs":[]},7]})")}},
         "invalid type: integer `7`, expected struct SavedExport"},
        {"saved_exports_save", {{"saved", json::Value::parse(R"({"items":[{"id":"e1","name":"A"}]})")}},
         "missing field `runs`"},
        {"saved_exports_save", {{"saved", json::Value::parse(R"({"items":[{"id":5,"name":"A","runs":[]}]})")}},
         "invalid type: integer `5`, expected a string"},
        {"saved_exports_save", {{"saved", json::Value::parse(R"({"items":[{"id":"e1","name":"A","runs":[{"at":"x"}]}]})")}},
         "missing field `folder`"},
        {"set_owner", {{"deviceKey", "iphone:A"}, {"owner", json::Value::array()}}, nullptr},
        {"set_owner", {{"deviceKey", "iphone:A"}, {"owner", json::Value::object()}}, "missing field `mine`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json::dump(c.args));
        const auto answer = h.call(c.command, c.args);
        // Stops here if a body was accepted, since reading a reply that isn't a string as one
        // would throw.
        ASSERT_TRUE(answer.is_string()) << answer;
        // The refusal names the argument at fault. It is the only one in most rows, but set_owner
        // also takes a device key, which is good here, so there the name must be `owner`.
        const std::string key = c.args.begin().key() == "deviceKey" ? "owner" : c.args.begin().key();
        const std::string refusal = "ERR invalid args `" + key + "` for command `" + c.command + "`: ";
        EXPECT_TRUE(answer.get<std::string>().starts_with(refusal)) << answer;
        if (c.detail) {
            EXPECT_EQ(answer.get<std::string>(), refusal + c.detail);
        }
    }
    // Compared as text, so even saving the same content again with other spacing or key order
    // would show.
    EXPECT_EQ(tk_test::read_text(h.desktop.root / "merges.json"), merges);
    EXPECT_EQ(tk_test::read_text(h.desktop.root / "exports.json"), saved);
    EXPECT_EQ(tk_test::read_text(h.desktop.root / "owners.json"), owners);
}

}  // namespace
}  // namespace threadkeep
