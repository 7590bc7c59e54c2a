// The command table: every command of the page, one line each, sorted by name.
#include "commands/backup_commands.hpp"
#include "commands/demo_commands.hpp"
#include "commands/export_commands.hpp"
#include "commands/lock_commands.hpp"
#include "commands/mac_commands.hpp"
#include "commands/merges_commands.hpp"
#include "commands/people_commands.hpp"
#include "commands/pull_commands.hpp"
#include "commands/reading_commands.hpp"
#include "commands/source_commands.hpp"
#include "commands/store_commands.hpp"
#include "commands/system_commands.hpp"
#include "commands/update_commands.hpp"
#include "dispatcher.hpp"

namespace threadkeep {

namespace {

using enum CommandKind;
namespace c = commands;

// Each row joins the name the page sends, the way the command is run, and its handler. A new
// command needs a handler that takes a Call& and returns an Outcome, its header included above,
// and a row in name order; a name that is the start of another goes first, as `change_log` before
// `change_log_delete`. The kind has to suit the work: `update_install` stays in its handler until
// the download and installation are done and is `async`, while `cancel_backup` only sets a flag
// and is `quick`. Renaming a row breaks callers that still send the old name.
constexpr Command table[] = {
    {"activity_stats", async, c::activity_stats},
    {"app_info", quick, c::app_info},
    {"backup_apps", quick, c::backup_apps},
    {"backup_bytes", async, c::backup_bytes},
    {"backup_contents", async, c::backup_contents},
    {"cancel_backup", quick, c::cancel_backup},
    {"change_log", quick, c::change_log},
    {"change_log_delete", quick, c::change_log_delete},
    {"copy_text", quick, c::copy_text},
    {"data_stats", async, c::data_stats},
    {"delete_backup", async, c::delete_backup},
    {"delete_pull", async, c::delete_pull},
    {"demo_add", async, c::demo_add},
    {"demo_exit", async, c::demo_exit},
    {"demo_start", async, c::demo_start},
    {"disk_space", async, c::disk_space},
    {"earlier_overlap", async, c::earlier_overlap},
    {"find_backups", quick, c::find_backups},
    {"keep_backup", async, c::keep_backup},
    {"list_phones", async, c::list_phones},
    {"list_pulls", quick, c::list_pulls},
    {"lock_disable", async, c::lock_disable},
    {"lock_enable", async, c::lock_enable},
    {"lock_now", async, c::lock_now},
    {"lock_status", quick, c::lock_status},
    {"lock_unlock", async, c::lock_unlock},
    {"mac_delete", quick, c::mac_delete},
    {"mac_open", async, c::mac_open},
    {"mac_pull", async, c::mac_pull},
    {"mac_pull_counts", async, c::mac_pull_counts},
    {"mac_scan", async, c::mac_scan},
    {"mac_share", async, c::mac_share},
    {"mac_sharing_check", async, c::mac_sharing_check},
    {"mac_sharing_set", async, c::mac_sharing_set},
    {"mac_status", async, c::mac_status},
    {"master_record", async, c::master_record},
    {"merges_load", quick, c::merges_load},
    {"merges_save", quick, c::merges_save},
    {"open_privacy_settings", quick, c::open_privacy_settings},
    {"open_pull", async, c::open_pull},
    {"open_source", async, c::open_source},
    {"people", async, c::people},
    {"people_photos", async, c::people_photos},
    {"people_samples", async, c::people_samples},
    {"people_search", async, c::people_search},
    {"person_messages", async, c::person_messages},
    {"preview", async, c::preview},
    {"read_earlier", async, c::read_earlier},
    {"read_messages", async, c::read_messages},
    {"remove_source", async, c::remove_source},
    {"reset_app", async, c::reset_app},
    {"reset_stored", async, c::reset_stored},
    {"reveal", quick, c::reveal},
    {"run_export", async, c::run_export},
    {"saved_exports_load", quick, c::saved_exports_load},
    {"saved_exports_save", quick, c::saved_exports_save},
    {"set_owner", async, c::set_owner},
    {"start_backup", async, c::start_backup},
    {"unlock_folder", async, c::unlock_folder},
    {"unlock_pull", async, c::unlock_pull},
    {"update_check", async, c::update_check},
    {"update_install", async, c::update_install},
};

}  // namespace

// The span points at the constant array, which lives as long as the program, so callers may keep
// it without copying the rows. Its length is taken from the array type, so adding or removing a
// row needs no count to be changed. The array has internal linkage; other files reach it through
// this function.
std::span<const Command> command_table() { return table; }

}  // namespace threadkeep
