/*
 * Checks where the platform layer places the app's data and finds its input, what it reads from
 * the environment, and how it judges process ids and error codes. The path tests put variables in
 * place through ScopedEnv, with std::nullopt for a variable that is unset, and then ask the
 * function under test. TK_TEST_HOME outranks HOME, so the test that expects HOME's value clears it
 * first.
 */
#include "platform/platform.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/words.hpp"
#include "scoped_env.hpp"

namespace tk_core::platform {
namespace {

TEST(Platform, AppDirFollowsDataHomeThenHome) {
    {
        tk_test::ScopedEnv xdg("XDG_DATA_HOME", "/data/x");
        EXPECT_EQ(app_dir(), "/data/x/com.larkspire.threadkeep");
    }
    tk_test::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    tk_test::ScopedEnv test_home("TK_TEST_HOME", std::nullopt);
    {
        tk_test::ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(home_dir(), "/home/someone");
        EXPECT_EQ(app_dir(), "/home/someone/.local/share/com.larkspire.threadkeep");
    }
    // An empty XDG_DATA_HOME counts as unset, so the path falls back to the home folder.
    tk_test::ScopedEnv empty_xdg("XDG_DATA_HOME", "");
    tk_test::ScopedEnv home("HOME", "/h");
    EXPECT_EQ(app_dir(), "/h/.local/share/com.larkspire.threadkeep");
}

TEST(Platform, FileManagerNameFollowsTheDesktop) {
    // The desktop value is a colon-separated list and an unknown entry is passed over: "Unity:KDE"
    // gives Dolphin by its second entry. Matching is case-sensitive, so "kde" matches nothing and
    // gets the fallback, Files.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"GNOME", "Files"},       {"ubuntu:GNOME", "Files"}, {"KDE", "Dolphin"},
        {"XFCE", "Thunar"},       {"X-Cinnamon", "Nemo"},    {"Unity:KDE", "Dolphin"},
        {"", "Files"},            {"::", "Files"},           {"kde", "Files"},
    };
    for (const auto& [desktop, manager] : cases) EXPECT_EQ(file_manager_name(desktop), manager) << desktop;
}

TEST(Platform, TestHomeOverridesHome) {
    tk_test::ScopedEnv home("HOME", "/home/real");
    tk_test::ScopedEnv test_home("TK_TEST_HOME", "/tmp/fake-home");
    EXPECT_EQ(home_dir(), "/tmp/fake-home");
}

TEST(Platform, PlacesAndTheirOverrides) {
    tk_test::ScopedEnv home("TK_TEST_HOME", "/home/someone");
    EXPECT_EQ(home_place(places::messages), "/home/someone/Library/Messages");
    EXPECT_EQ(home_place(places::call_history_file),
              "/home/someone/Library/Application Support/CallHistoryDB/CallHistory.storedata");
    {
        // Both overrides have to be unset here, or the defaults would not show. The socket's
        // default does not depend on the home folder.
        tk_test::ScopedEnv root("TK_BACKUP_ROOT", std::nullopt);
        tk_test::ScopedEnv socket("TK_USBMUXD_SOCKET", std::nullopt);
        EXPECT_EQ(finder_backup_root(), "/home/someone/Library/Application Support/MobileSync/Backup");
        EXPECT_EQ(usbmuxd_socket(), "/var/run/usbmuxd");
    }
    tk_test::ScopedEnv root("TK_BACKUP_ROOT", "/elsewhere/Backup");
    tk_test::ScopedEnv socket("TK_USBMUXD_SOCKET", "/tmp/mux");
    EXPECT_EQ(finder_backup_root(), "/elsewhere/Backup");
    EXPECT_EQ(usbmuxd_socket(), "/tmp/mux");
}

TEST(Platform, EnvIsNoneWhenUnsetOrNotUtf8) {
    tk_test::ScopedEnv plain("TK_PLATFORM_TEST_VALUE", "caf\xC3\xA9");
    EXPECT_EQ(env("TK_PLATFORM_TEST_VALUE"), "caf\xC3\xA9");
    {
        tk_test::ScopedEnv empty("TK_PLATFORM_TEST_VALUE", "");
        EXPECT_EQ(env("TK_PLATFORM_TEST_VALUE"), "");
    }
    {
        // The byte 0xFF cannot occur in UTF-8, so the whole value is refused rather than repaired.
        tk_test::ScopedEnv bad("TK_PLATFORM_TEST_VALUE", "a\xFF");
        EXPECT_EQ(env("TK_PLATFORM_TEST_VALUE"), std::nullopt);
    }
    tk_test::ScopedEnv unset("TK_PLATFORM_TEST_VALUE", std::nullopt);
    EXPECT_EQ(env("TK_PLATFORM_TEST_VALUE"), std::nullopt);
}

TEST(Platform, TempDirHonoursTmpdir) {
    tk_test::ScopedEnv tmp("TMPDIR", "/var/tmp");
    EXPECT_EQ(temp_dir(), "/var/tmp");
}

TEST(Platform, ProcessAliveTellsLiveFromGone) {
    EXPECT_TRUE(process_alive(current_pid()));
    // Process 1 normally belongs to root, and an ordinary user may not signal it; it must still
    // count as alive.
    EXPECT_TRUE(process_alive(1));
    pid_t child = fork();
    // _exit ends the child at once, without running the test program's exit handlers a second
    // time.
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    // Until it is waited for, an ended child stays in the process table as a zombie and its id
    // still exists.
    waitpid(child, &status, 0);
    EXPECT_FALSE(process_alive(child));
    // To kill(), zero and negative numbers mean process groups, not single processes.
    EXPECT_FALSE(process_alive(0));
    EXPECT_FALSE(process_alive(-5));
    // Would wrap to -1 (every process) if narrowed blindly.
    EXPECT_FALSE(process_alive(0xFFFFFFFFL));
}

TEST(Platform, AccessDeniedMeansEaccesOrEperm) {
    EXPECT_TRUE(is_access_denied(std::make_error_code(std::errc::permission_denied)));
    EXPECT_TRUE(is_access_denied(std::make_error_code(std::errc::operation_not_permitted)));
    EXPECT_FALSE(is_access_denied(std::make_error_code(std::errc::no_such_file_or_directory)));
    // A default error_code holds 0, which means success.
    EXPECT_FALSE(is_access_denied({}));
}

}  // namespace
}  // namespace tk_core::platform
