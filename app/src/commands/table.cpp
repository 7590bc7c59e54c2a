// The command table: every command of the page, one line each, sorted by name.
#include "commands/source_commands.hpp"
#include "commands/system_commands.hpp"
#include "dispatcher.hpp"

namespace threadkeep {

namespace {

using enum CommandKind;
namespace c = commands;

constexpr Command table[] = {
    {"app_info", quick, c::app_info},
    {"backup_apps", quick, c::backup_apps},
    {"cancel_backup", quick, c::cancel_backup},
    {"copy_text", quick, c::copy_text},
    {"open_privacy_settings", quick, c::open_privacy_settings},
    {"open_source", async, c::open_source},
    {"remove_source", quick, c::remove_source},
    {"reveal", quick, c::reveal},
    {"set_owner", quick, c::set_owner},
};

}  // namespace

std::span<const Command> command_table() { return table; }

}  // namespace threadkeep
