#include "sources.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "busy.hpp"
#include "common/display.hpp"
#include "folders.hpp"
#include "library/library.hpp"
#include "startup.hpp"
#include "storelock/lock.hpp"

namespace threadkeep {

namespace library = tk_core::library;

namespace {

std::vector<library::Library> take_all(Workspace& ws) {
    std::vector<library::Library> out;
    while (auto lib = ws.remove(0)) out.push_back(std::move(*lib));
    return out;
}

// The new library alone, in a workspace of its own with the same owners, placed and summed up
// before it takes the open ones' place: until the summary stands, the open sources and their
// one-time copies stay as they were.
std::expected<json::Value, std::string> replace_all(AppState& state, const Desktop& desktop, Workspace& ws,
                                                    library::Library lib) {
    Workspace next;
    next.set_owners(ws.owners());
    if (auto placed = next.add(std::move(lib)); !placed) return std::unexpected(placed.error().message());
    auto summary = opened_json(next);
    if (!summary) return summary;
    std::swap(ws, next);
    drop_one_time(take_all(next), ws.libraries(), state.one_time, backups_root(desktop));
    state.message_cache.clear();
    return summary;
}

}  // namespace

std::expected<json::Value, std::string> opened_json(const Workspace& ws) {
    auto opened = ws.opened();
    if (!opened) return std::unexpected(opened.error().message());
    return tk_core::workspace::to_json(*opened);
}

std::expected<json::Value, std::string> open_source(AppState& state, const Desktop& desktop, library::Source source,
                                                    bool add, library::LoadOptions load) {
    auto lib = library::Library::open_with(std::move(source), load);
    if (!lib) return std::unexpected(lib.error().message());
    auto ws = state.workspace->lock();
    if (!add) return replace_all(state, desktop, *ws, std::move(*lib));
    // Placed before anything is closed: a refused source leaves every open one as it was.
    auto placed = ws->place(std::move(*lib));
    if (!placed) return std::unexpected(placed.error().message());
    state.message_cache.clear();
    auto summary = opened_json(*ws);
    // A source that leaves the workspace unlisted would fail every later command: it goes again.
    if (!summary) (void)ws->remove(ws->size() - 1);
    return summary;
}

std::expected<void, std::string> add_missing(Workspace& ws, std::span<const library::Source> sources) {
    const std::size_t before = ws.size();
    for (const auto& source : sources) {
        if (std::ranges::any_of(ws.libraries(), [&](const library::Library& lib) { return lib.source() == source; }))
            continue;
        auto lib = library::Library::open(source);
        std::expected<std::size_t, library::Error> at =
            lib ? ws.add(std::move(*lib)) : std::unexpected(std::move(lib.error()));
        if (!at) {
            while (ws.size() > before) (void)ws.remove(ws.size() - 1);
            return std::unexpected(at.error().message());
        }
    }
    return {};
}

std::expected<json::Value, std::string> remove_source(AppState& state, const Desktop& desktop, std::size_t index) {
    auto held = state.workspace->lock_unless_long();
    if (!held) return std::unexpected(std::string(busy_sentence));
    auto& ws = *held;
    std::vector<std::filesystem::path> left;
    if (auto lib = ws->remove(index)) {
        std::vector<library::Library> removed;
        removed.push_back(std::move(*lib));
        left = drop_one_time(std::move(removed), ws->libraries(), state.one_time, backups_root(desktop));
    }
    state.message_cache.clear();
    // Removed all the same; the page asks again for what is open.
    if (auto readable = still_readable(left)) return std::unexpected(*readable);
    return opened_json(*ws);
}

std::expected<json::Value, std::string> set_owner(AppState& state, const Desktop& desktop,
                                                  const std::string& device_key,
                                                  std::optional<tk_core::devices::Owner> owner) {
    auto held = state.workspace->lock_unless_long();
    if (!held) return std::unexpected(std::string(busy_sentence));
    auto& ws = *held;
    const bool demo = demo_on(state);
    // The owners file lies in the store: never written under the empty mount point of a locked one.
    if (!demo && tk_core::lock::locked(data_root(desktop))) return std::unexpected(std::string(unlock_first));
    ws->set_owner(device_key, std::move(owner));
    // The owners in memory changed even if the file cannot be written: so did every page.
    state.message_cache.clear();
    if (!demo) {
        tk_core::devices::Owners owners{ws->owners()};
        if (auto saved = owners.save(owners_file(desktop)); !saved) return std::unexpected(saved.error().message());
    }
    return opened_json(*ws);
}

std::expected<std::vector<std::filesystem::path>, std::string> close_all(AppState& state, const Desktop& desktop) {
    if (busy()) return std::unexpected(std::string(busy_sentence));
    if (auto wait = finishing_refusal(state)) return std::unexpected(*wait);
    if (demo_on(state)) return std::unexpected(std::string(demo_on_sentence));
    return close_every_source(state, desktop);
}

std::vector<std::filesystem::path> close_every_source(AppState& state, const Desktop& desktop) {
    auto ws = state.workspace->lock();
    auto left = drop_one_time(take_all(*ws), {}, state.one_time, backups_root(desktop));
    // Also the copies opened but never loaded as a source (or whose opening failed).
    for (auto& folder : state.one_time.remove_extracts()) left.push_back(std::move(folder));
    state.message_cache.clear();
    return left;
}

std::optional<std::string> still_readable(const std::vector<std::filesystem::path>& copies) {
    if (copies.empty()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& c : copies) names.push_back(tk_core::display::path(c));
    const bool one = copies.size() == 1;
    return fmt::format("{} could not be deleted and can still be read: {}. Close what uses {}; Threadkeep deletes {} "
                       "when it next starts.",
                       one ? "A copy made for reading" : "Copies made for reading", fmt::join(names, ", "),
                       one ? "it" : "them", one ? "it" : "them");
}

}  // namespace threadkeep
