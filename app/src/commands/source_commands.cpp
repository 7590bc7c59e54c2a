#include "commands/source_commands.hpp"

#include <algorithm>

#include "common/path_arg.hpp"
#include "devices/owners.hpp"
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
    auto pull = tk_core::macpull::record_of(fs::path(*dir));
    if (!pull) return std::unexpected(std::string("That pull is gone"));
    AppState& state = call.state();
    auto ws = state.workspace->lock();
    for (const auto& source : tk_core::macpull::sources(*pull)) {
        if (std::ranges::any_of(ws->libraries(), [&](const library::Library& lib) { return lib.source() == source; }))
            continue;
        auto lib = library::Library::open(source);
        std::expected<std::size_t, library::Error> at =
            lib ? ws->add(std::move(*lib)) : std::unexpected(std::move(lib.error()));
        if (!at) {
            // Sources added before the failure stay open, so the cached pages are of another workspace.
            state.message_cache.clear();
            return std::unexpected(at.error().message());
        }
    }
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
    auto owner = call.opt_arg("owner", tk_core::devices::read_owner);
    if (!owner) return std::unexpected(owner.error());
    return threadkeep::set_owner(call.state(), call.ctx().desktop, *key, std::move(*owner));
}

}  // namespace threadkeep::commands
