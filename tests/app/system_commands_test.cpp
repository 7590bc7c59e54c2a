/*
 * Runs the app's system commands by name through a Harness and checks the JSON answers the page
 * would get. Its desktop keeps the root folder, the variables and the prepared results as plain
 * fields, so a test sets those first, makes the call, then reads what the desktop recorded. A
 * failed command comes back as a string that starts with "ERR ". The copy_through_tool test goes
 * round the Harness and starts real programs.
 */
#include "commands/system_commands.hpp"

#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "desktop.hpp"
#include "temp_dir.hpp"

namespace threadkeep {
namespace {

namespace fs = std::filesystem;
using testing::Harness;

TEST(AppInfo, ReportsVersionPathsAndOnlyUsableDevelopmentPaths) {
    tk_test::TempDir tmp;
    Harness h;
    h.desktop.root = tmp.path() / "com.larkspire.threadkeep";
    // One variable for each outcome: a folder that exists, a path that does not, and an empty
    // value. Only the first is reported; the other two keep their keys in the answer, with null.
    h.desktop.vars = {{"TK_TEST_LIBRARY", tmp.path().native()},
                      {"TK_TEST_WHATSAPP", (tmp.path() / "missing").native()},
                      {"TK_TEST_CALLS", ""}};
    json::Value info = h.call("app_info");
    std::vector<std::string> keys;
    for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
    // Compared as a list, so a key added, dropped or moved in the answer fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "mac_library", "mac_library_exists", "mac_call_history",
                                              "backups_dir", "test_library", "test_whatsapp", "test_calls",
                                              "system_words", "updates"}));
    EXPECT_EQ(info["updates"], false);
    EXPECT_EQ(info["version"], "0.1.0");
    EXPECT_EQ(info["backups_dir"], (h.desktop.root / "Backups").native());
    EXPECT_EQ(info["test_library"], tmp.path().native());
    EXPECT_TRUE(info["test_whatsapp"].is_null());
    EXPECT_TRUE(info["test_calls"].is_null());
    // The answer depends on the machine that runs the test: without a library path the flag must
    // be false, and with one it must agree with a look for chat.db in that folder.
    if (info["mac_library"].is_null()) {
        EXPECT_FALSE(info["mac_library_exists"].get<bool>());
    } else {
        EXPECT_EQ(info["mac_library_exists"].get<bool>(),
                  fs::exists(fs::path(info["mac_library"].get<std::string>()) / "chat.db"));
    }
}

TEST(AppInfo, CarriesThisSystemsWordsAndNoneOfTheMacs) {
    Harness h;
    h.desktop.root = "/nowhere";
    const json::Value words = h.call("app_info")["system_words"];
    EXPECT_EQ(words["computer"], "this computer");
    EXPECT_EQ(words["multi_select_key"], "Ctrl");
    EXPECT_TRUE(words["privacy_settings"].is_null());
    EXPECT_EQ(words["hash_tool"], "sha256sum");
    EXPECT_TRUE(words["go_to_folder"].is_null()) << "Apple's data folders are not on this computer";
    EXPECT_EQ(words["spreadsheets"], "LibreOffice Calc or any other spreadsheet");
    EXPECT_FALSE(words["file_manager"].get<std::string>().empty());
    const std::string all = words.dump();
    for (const char* mac : {"Mac", "Finder", "\u2318", "⌘", "shasum", "Full Disk Access", "Numbers", "Excel"})
        EXPECT_EQ(all.find(mac), std::string::npos) << mac;
}

// "." is a folder that exists, so it is being relative, not missing, that makes it count as unset.
TEST(AppInfo, RelativeDevelopmentPathCountsAsUnset) {
    Harness h;
    h.desktop.root = "/nowhere";
    h.desktop.vars = {{"TK_TEST_LIBRARY", "."}};
    EXPECT_TRUE(h.call("app_info")["test_library"].is_null());
}

TEST(SystemCommands, RevealCopyAndSettingsGoThroughTheDesktop) {
    Harness h;
    EXPECT_EQ(h.call("reveal", {{"path", "/some/file.pdf"}}), true);
    h.desktop.reveal_result = false;
    EXPECT_EQ(h.call("reveal", {{"path", "/gone"}}), false);
    EXPECT_EQ(h.desktop.revealed, (std::vector<fs::path>{"/some/file.pdf", "/gone"}));
    EXPECT_EQ(h.call("reveal"), "ERR invalid args `path` for command `reveal`: command reveal missing required key path");

    EXPECT_TRUE(h.call("copy_text", {{"text", "hello"}}).is_null());
    h.desktop.copy_error = "Could not reach the clipboard";
    EXPECT_EQ(h.call("copy_text", {{"text", ""}}), "ERR Could not reach the clipboard");
    EXPECT_EQ(h.desktop.copied, (std::vector<std::string>{"hello", ""}));

    EXPECT_TRUE(h.call("open_privacy_settings").is_null());
    EXPECT_EQ(h.desktop.privacy_opened, 1);
}

TEST(CopyThroughTool, WritesTheWholeTextAndReportsEachFailure) {
    tk_test::TempDir tmp;
    const fs::path out = tmp.path() / "clip.txt";
    // 1,048,576 bytes, far more than the 64 KiB a Linux pipe holds by default, so the text cannot
    // simply be left in a pipe's buffer.
    const std::string big(1 << 20, 'x');
    // After -c and its script, sh takes the next argument as $0, so the path needs no quoting
    // inside the script.
    const std::vector<std::string> writer = {"-c", "cat > \"$0\"", out.native()};
    ASSERT_TRUE(copy_through_tool("/bin/sh", writer, big).has_value());
    EXPECT_EQ(tk_test::read_text(out), big);

    EXPECT_TRUE(copy_through_tool("/bin/cat", {}, "").has_value());
    // A tool that runs and fails gives the general sentence; one that cannot be started gives the
    // system's own reason.
    EXPECT_EQ(copy_through_tool("/bin/false", {}, "text").error(), "Could not reach the clipboard");
    EXPECT_EQ(copy_through_tool("/no/such/tool", {}, "text").error(), "No such file or directory");
    // A tool that leaves without reading: the process goes on.
    EXPECT_TRUE(copy_through_tool("/bin/true", {}, std::string(8 << 20, 'y')).has_value());
}

}  // namespace
}  // namespace threadkeep

namespace threadkeep {
namespace {

// The second call finds the flag already set and must leave it so: cancelling sets, it does not
// toggle.
TEST(CancelBackup, SetsTheFlagWhetherOrNotAPullRuns) {
    Harness h;
    EXPECT_TRUE(h.call("cancel_backup").is_null());
    EXPECT_TRUE(h.state.phone_pull.lock()->cancel->load());
    EXPECT_TRUE(h.call("cancel_backup").is_null());
    EXPECT_TRUE(h.state.phone_pull.lock()->cancel->load());
}

}  // namespace
}  // namespace threadkeep
