// The command table: every command of the page, one line each, sorted by name.
#include "commands/mac_commands.hpp"
#include "commands/merges_commands.hpp"
#include "commands/source_commands.hpp"
#include "commands/store_commands.hpp"
#include "commands/system_commands.hpp"
#include "dispatcher.hpp"

namespace threadkeep {

namespace {

using enum CommandKind;
namespace c = commands;

constexpr Command table[] = {
    {"app_info", quick, c::app_info},
    {"backup_apps", quick, c::backup_apps},
    {"backup_bytes", async, c::backup_bytes},
    {"cancel_backup", quick, c::cancel_backup},
    {"copy_text", quick, c::copy_text},
    {"disk_space", async, c::disk_space},
    {"lock_status", quick, c::lock_status},
    {"mac_pull", async, c::mac_pull},
    {"mac_pull_counts", async, c::mac_pull_counts},
    {"mac_scan", async, c::mac_scan},
    {"mac_share", async, c::mac_share},
    {"mac_sharing_check", async, c::mac_sharing_check},
    {"mac_sharing_set", async, c::mac_sharing_set},
    {"mac_status", async, c::mac_status},
    {"merges_load", quick, c::merges_load},
    {"open_privacy_settings", quick, c::open_privacy_settings},
    {"open_source", async, c::open_source},
    {"remove_source", quick, c::remove_source},
    {"reveal", quick, c::reveal},
    {"saved_exports_load", quick, c::saved_exports_load},
    {"saved_exports_save", quick, c::saved_exports_save},
    {"set_owner", quick, c::set_owner},
};

}  // namespace

std::span<const Command> command_table() { return table; }

}  // namespace threadkeep
