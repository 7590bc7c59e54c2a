/*
 * Holds the command table against a list written by hand, in both directions, and replays stored
 * fuzz inputs through the argument reader. The list gives each name the kind it must run as, so a
 * command added, removed, renamed or moved between quick and async fails here until the list
 * agrees. One pass over the table finds duplicates, unknown names, wrong kinds and null functions
 * while it collects the names; a second pass over the list uses that collection to find what the
 * table lacks. The fuzz test is independent of both and needs no dispatcher.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "dispatcher.hpp"
#include "../fuzz/command_args_input.hpp"
#include "fuzz_findings.hpp"

namespace threadkeep {
namespace {

// Every command of the page and how it runs. The table must hold exactly these names.
const std::map<std::string, CommandKind, std::less<>> all_commands = {
    {"activity_stats", CommandKind::async},
    {"app_info", CommandKind::quick},
    {"backup_apps", CommandKind::quick},
    {"backup_bytes", CommandKind::async},
    {"backup_contents", CommandKind::async},
    {"cancel_backup", CommandKind::quick},
    {"change_log", CommandKind::quick},
    {"change_log_delete", CommandKind::quick},
    {"copy_text", CommandKind::quick},
    {"data_stats", CommandKind::async},
    {"delete_backup", CommandKind::async},
    {"delete_pull", CommandKind::async},
    {"demo_add", CommandKind::async},
    {"demo_exit", CommandKind::async},
    {"demo_start", CommandKind::async},
    {"disk_space", CommandKind::async},
    {"earlier_overlap", CommandKind::async},
    {"find_backups", CommandKind::quick},
    {"keep_backup", CommandKind::async},
    {"list_phones", CommandKind::async},
    {"list_pulls", CommandKind::quick},
    {"lock_disable", CommandKind::async},
    {"lock_enable", CommandKind::async},
    {"lock_now", CommandKind::async},
    {"lock_status", CommandKind::quick},
    {"lock_unlock", CommandKind::async},
    {"mac_delete", CommandKind::quick},
    {"mac_open", CommandKind::async},
    {"mac_pull", CommandKind::async},
    {"mac_pull_counts", CommandKind::async},
    {"mac_scan", CommandKind::async},
    {"mac_share", CommandKind::async},
    {"mac_sharing_check", CommandKind::async},
    {"mac_sharing_set", CommandKind::async},
    {"mac_status", CommandKind::async},
    {"master_record", CommandKind::async},
    {"merges_load", CommandKind::quick},
    {"merges_save", CommandKind::quick},
    {"open_privacy_settings", CommandKind::quick},
    {"open_pull", CommandKind::async},
    {"open_source", CommandKind::async},
    {"people", CommandKind::async},
    {"people_photos", CommandKind::async},
    {"people_samples", CommandKind::async},
    {"people_search", CommandKind::async},
    {"person_messages", CommandKind::async},
    {"preview", CommandKind::async},
    {"read_earlier", CommandKind::async},
    {"read_messages", CommandKind::async},
    {"remove_source", CommandKind::async},
    {"reset_app", CommandKind::async},
    {"reset_stored", CommandKind::async},
    {"reveal", CommandKind::quick},
    {"run_export", CommandKind::async},
    {"saved_exports_load", CommandKind::quick},
    {"saved_exports_save", CommandKind::quick},
    {"set_owner", CommandKind::async},
    {"start_backup", CommandKind::async},
    {"unlock_folder", CommandKind::async},
    {"unlock_pull", CommandKind::async},
    {"update_check", CommandKind::async},
    {"update_install", CommandKind::async},
};

// Neither pass is enough alone: the first cannot see a command that was left out of the table, and
// the second cannot see an extra one or a repeated name.
TEST(CommandTable, HoldsEveryCommandOnceWithItsKind) {
    // A map silently drops a repeated key, so the count guards the list itself. A new command
    // needs its entry above and this number raised.
    ASSERT_EQ(all_commands.size(), 62u);
    std::set<std::string, std::less<>> registered;
    for (const auto& c : command_table()) {
        SCOPED_TRACE(std::string(c.name));
        // emplace answers false in second when the name is already in the set, which is how a
        // double registration shows.
        EXPECT_TRUE(registered.emplace(c.name).second) << "registered twice";
        auto it = all_commands.find(c.name);
        // Fatal, because the next line reads through the iterator and the end iterator must not be
        // dereferenced. An unknown name therefore ends the test before the remaining commands are
        // checked.
        ASSERT_NE(it, all_commands.end()) << "not a command of the page";
        EXPECT_EQ(c.kind, it->second);
        EXPECT_NE(c.run, nullptr);
    }
    for (const auto& [name, kind] : all_commands) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(registered.contains(name)) << "missing from the table";
    }
}

// The fuzz target's seeds (arguments the page sends) and the inputs it once failed on.
TEST(CommandTable, KeptFuzzInputsReadAndAnswerCleanly) {
    // An empty optional means the input passed; otherwise its value is printed with the input's
    // name. A failure does not stop the loop, so one run reports all failing inputs.
    for (const auto& f : tk_test::fuzz_findings("command_args_fuzz")) EXPECT_EQ(fuzz::command_args(f.bytes), std::nullopt) << f.name;
}

}  // namespace
}  // namespace threadkeep
