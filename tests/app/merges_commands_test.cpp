#include "commands/merges_commands.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "temp_dir.hpp"

namespace threadkeep {
namespace {

using testing::Answer;

TEST(MergesLoad, ReadsTheStoreRootAndRefusesOnlyWhileLocked) {
    tk_test::TempDir tmp;
    testing::FakeDesktop desktop;
    desktop.root = tmp.path() / "com.larkspire.threadkeep";
    testing::RecordingEvents events;
    AppState state;
    Context ctx{state, events, desktop};
    WorkerPool pool;
    Dispatcher dispatcher(command_table(), ctx, pool);
    auto load = [&] {
        Answer a;
        dispatcher.invoke("merges_load", json::Value::object(), a.reply());
        return a.get();
    };
    const std::string empty = R"({"pairs":[],"dismissed":[],"nicknames":{}})";
    EXPECT_EQ(load(), empty);
    tmp.write("com.larkspire.threadkeep/merges.json",
              R"({"pairs":[["+15550100","ann@example.com"]],"dismissed":[],"nicknames":{"+15550100":"Annie"}})");
    EXPECT_EQ(load(), R"({"pairs":[["+15550100","ann@example.com"]],"dismissed":[],"nicknames":{"+15550100":"Annie"}})");
    tmp.write("com.larkspire.threadkeep/merges.json", "{damaged");
    EXPECT_EQ(load(), empty);
    // While the store is protected the file lies inside its mount point: while locked that reads
    // as no merges at all, so the answer is a refusal instead.
    tmp.write("com.larkspire.threadkeep/merges.json",
              R"({"pairs":[["a","b"]],"dismissed":[],"nicknames":{}})");
    std::filesystem::create_directories(desktop.root / "Protected.sparsebundle");
    EXPECT_EQ(load(), "error: Unlock first.");
}

}  // namespace
}  // namespace threadkeep
