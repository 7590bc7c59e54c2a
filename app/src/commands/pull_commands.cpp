/*
 * Lists, opens and deletes saved pulls, and reads or deletes single change logs. Opening rebuilds
 * a pull as a readable copy and answers its folder, which the page then opens as a source.
 * Deleting goes the other way and depends on its order: hold the store, lock the workspace, close
 * the sources read from the pull, drop their copies, clear the cache, and only then delete. Change
 * logs are found by a scope, which selects the folder, and an id.
 */
#include "commands/pull_commands.hpp"

#include <vector>

#include "busy.hpp"
#include "folders.hpp"
#include "foundation/changelog.hpp"
#include "one_time.hpp"
#include "pull_store.hpp"
#include "sources.hpp"

namespace threadkeep::commands {

namespace vault = tk_core::vault;
namespace changelog = tk_core::changelog;
namespace library = tk_core::library;

Outcome list_pulls(Call& call) {
    auto v = open_vault(call.ctx().desktop);
    if (!v) return std::unexpected(v.error());
    json::Value reply = json::Value::object();
    reply["pulls"] = json::list_value(v->list(), [](const vault::PullSummary& s) { return vault::to_json(s); });
    reply["usage"] = vault::to_json(v->usage());
    // A record that cannot be read is left out of the list; its sentence says which one.
    reply["unreadable"] = json::list_value(v->unreadable(), [](const std::string& s) { return json::Value(s); });
    return reply;
}

Outcome open_pull(Call& call) {
    auto id = call.arg("id", json::read_string);
    if (!id) return std::unexpected(id.error());
    auto dir = open_saved(call.state(), call.ctx().desktop, *id);
    if (!dir) return std::unexpected(dir.error());
    json::Value reply = json::Value::object();
    reply["backup_dir"] = dir->native();
    auto info = tk_core::backup::read_pull_info(*dir);
    // A copy without readable pull information still opens; its device is then answered with
    // default values.
    reply["device"] = library::to_json(info ? info->device : library::DeviceInfo{});
    return reply;
}

Outcome delete_pull(Call& call) {
    auto id = call.arg("id", json::read_string);
    if (!id) return std::unexpected(id.error());
    AppState& state = call.state();
    // A save holds the store for as long as a pull takes to store: refuse rather than wait, and
    // before any source is closed.
    auto v = open_vault(call.ctx().desktop);
    // Stays empty only when the store could not be opened. Past this block an opened store always
    // has its hold, which the deletion below relies on.
    std::optional<vault::WriteHold> hold;
    if (v) {
        hold = v->try_hold();
        if (!hold) return std::unexpected(std::string(busy_sentence));
    }
    auto held = state.workspace->lock_unless_long();
    if (!held) return std::unexpected(std::string(busy_sentence));
    auto& ws = *held;
    std::vector<library::Library> removed;
    // Runs from the last source to the first, since a removal shifts only the sources after it,
    // and those were already visited. With three sources i is 2, 1, 0; with none the body never
    // runs. Several sources of the same pull are all closed. The reference to the pull information
    // must not be used after the removal.
    for (std::size_t i = ws->size(); i-- > 0;) {
        const auto& pull = ws->libraries()[i].pull_info();
        if (!pull || pull->saved_id != *id) continue;
        if (auto lib = ws->remove(i)) removed.push_back(std::move(*lib));
    }
    auto left = drop_one_time(std::move(removed), ws->libraries(), state.one_time, backups_root(call.ctx().desktop));
    // Cached messages and answers may still include the sources just closed.
    state.message_cache.clear();
    // A store that could not be opened is told only now, with the sources already closed. They
    // also stay closed when the deletion below fails.
    if (!v) return std::unexpected(v.error());
    auto freed = v->delete_pull(*id, *hold);
    if (!freed) return std::unexpected(freed.error().message());
    // Deleted, but not "deleted" while its readable copy is still there.
    if (auto readable = still_readable(left)) return std::unexpected(*readable);
    return *freed;
}

Outcome change_log(Call& call) {
    auto scope = call.arg("scope", json::read_string);
    if (!scope) return std::unexpected(scope.error());
    auto id = call.arg("id", json::read_string);
    if (!id) return std::unexpected(id.error());
    auto dir = changes_dir(call.ctx().desktop, *scope);
    if (!dir) return std::unexpected(dir.error());
    // Only an id of the log form can name a file.
    auto log = changelog::is_log_id(*id) ? changelog::load(*dir, *id) : std::nullopt;
    // An id of the wrong form and a log that cannot be loaded get the same answer.
    if (!log) return std::unexpected(std::string(changelog::gone_sentence));
    return changelog::to_json(*log);
}

Outcome change_log_delete(Call& call) {
    auto scope = call.arg("scope", json::read_string);
    if (!scope) return std::unexpected(scope.error());
    auto id = call.arg("id", json::read_string);
    if (!id) return std::unexpected(id.error());
    auto dir = changes_dir(call.ctx().desktop, *scope);
    if (!dir) return std::unexpected(dir.error());
    if (auto r = changelog::delete_log(*dir, *id); !r) return std::unexpected(r.error().message());
    return nullptr;
}

}  // namespace threadkeep::commands
