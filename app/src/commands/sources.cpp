/*
 * Answers which kinds of app data a backup folder holds, as JSON, taking the folder's path as the
 * page sent it.
 */
#include "commands/sources.hpp"

#include "library/backup_apps.hpp"

namespace threadkeep::commands {

namespace fs = std::filesystem;
namespace library = tk_core::library;

Outcome backup_apps(Call& call) {
    auto dir = call.arg("backupDir", json::read_string);
    if (!dir) return std::unexpected(dir.error());
    return library::to_json(library::backup_apps(fs::path(*dir)));
}

}  // namespace threadkeep::commands
