/*
 * Each handler decodes its arguments first and returns the first decoding error before it touches
 * any state. Opening, removing and setting an owner then go to the functions of the same names in
 * the enclosing namespace, which get the app state and the desktop. `mac_open` instead works on
 * the locked workspace itself.
 */
#include "commands/source_commands.hpp"

#include "common/path_arg.hpp"
#include "devices/owners.hpp"
#include "folders.hpp"
#include "library/backup_apps.hpp"
#include "library/library.hpp"
#include "macpull/probes.hpp"
#include "macpull/record.hpp"
#include "sources.hpp"

namespace threadkeep::commands {

namespace fs = std::filesystem;
namespace library = tk_core::library;

Outcome backup_apps(Call& call) {
    auto dir = call.arg("backupDir", json::read_absolute_path);
    if (!dir) return std::unexpected(dir.error());
    return library::to_json(library::backup_apps(fs::path(*dir)));
}

Outcome open_source(Call& call) {
    auto source = call.arg("source", library::read_source);
    if (!source) return std::unexpected(source.error());
    // An absent option decodes to an empty optional, not to an error: a missing `add` ends up as
    // false and a missing `load` as default LoadOptions.
    auto add = call.opt_arg("add", json::read_bool);
    if (!add) return std::unexpected(add.error());
    auto load = call.opt_arg("load", library::read_load_options);
    if (!load) return std::unexpected(load.error());
    return threadkeep::open_source(call.state(), call.ctx().desktop, std::move(*source), add->value_or(false),
                                   load->value_or(library::LoadOptions{}));
}

Outcome mac_open(Call& call) {
    auto dir = call.arg("dir", json::read_absolute_path);
    if (!dir) return std::unexpected(dir.error());
    // The pulls lie inside the store: while it is locked they are out of reach, not gone.
    if (store_locked(call.ctx().desktop)) return std::unexpected(std::string(unlock_first));
    auto pull = tk_core::macpull::record_of(fs::path(*dir));
    if (!pull) return std::unexpected(std::string("That pull is gone"));
    AppState& state = call.state();
    // Held until the summary is built, so `opened_json` describes just what this call left open.
    auto ws = state.workspace->lock();
    if (auto added = add_missing(*ws, tk_core::macpull::sources(*pull)); !added)
        return std::unexpected(added.error());
    // The open sources have changed, so messages cached for an earlier selection are dropped.
    state.message_cache.clear();
    return opened_json(*ws);
}

Outcome remove_source(Call& call) {
    auto index = call.arg("index", json::read_usize);
    if (!index) return std::unexpected(index.error());
    return threadkeep::remove_source(call.state(), call.ctx().desktop, *index);
}

Outcome set_owner(Call& call) {
    auto key = call.arg("deviceKey", json::read_string);
    if (!key) return std::unexpected(key.error());
    // An absent owner stays an empty optional, which forgets the stored one.
    auto owner = call.opt_arg("owner", tk_core::devices::read_owner);
    if (!owner) return std::unexpected(owner.error());
    return threadkeep::set_owner(call.state(), call.ctx().desktop, *key, std::move(*owner));
}

}  // namespace threadkeep::commands
