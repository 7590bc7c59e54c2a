#pragma once
// Changing which sources are open and who owns their devices. Each answers the workspace's
// summary (`Opened` as JSON) or a sentence for the page.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "desktop.hpp"
#include "devices/owners.hpp"
#include "foundation/source.hpp"
#include "state.hpp"

namespace threadkeep {

namespace json = tk_core::json;

// The summary of the workspace as JSON, or its sentence.
[[nodiscard]] std::expected<json::Value, std::string> opened_json(const Workspace& ws);

// Opens the source with no lock held (it can take long), then places it in the workspace: in
// place of an open one that is the same source, and then every other open source is closed
// when `add` is false. A source that fails at any step, its listing included, changes nothing.
[[nodiscard]] std::expected<json::Value, std::string> open_source(AppState& state, const Desktop& desktop,
                                                                  tk_core::library::Source source, bool add,
                                                                  tk_core::library::LoadOptions load);

// Opens and appends, in order, each of the sources that is not open yet, as one step: when one
// fails, those appended before it are taken out again and its sentence answered. The caller
// holds the workspace alone.
[[nodiscard]] std::expected<void, std::string> add_missing(Workspace& ws,
                                                           std::span<const tk_core::library::Source> sources);

// Closes the source at the index (none past the end) and deletes its one-time copy. A copy that
// could not be deleted is answered with the still_readable sentence, the source removed all the same.
[[nodiscard]] std::expected<json::Value, std::string> remove_source(AppState& state, const Desktop& desktop,
                                                                    std::size_t index);

// Sets (or with none forgets) a device's owner and, outside demo mode, saves the owners file.
// When the file cannot be written the owner stays changed in memory and the system's text is
// answered.
[[nodiscard]] std::expected<json::Value, std::string> set_owner(AppState& state, const Desktop& desktop,
                                                                const std::string& device_key,
                                                                std::optional<tk_core::devices::Owner> owner);

// Closes every open source before the store lock changes: "Wait for the pull or export in
// progress to finish." while something counts as busy, the finishing sentence while start-up
// still finishes (it may be saving into the store), "Exit demo mode first." in demo mode.
// Gives the one-time copies that could not be deleted, as close_every_source.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> close_all(AppState& state,
                                                                                     const Desktop& desktop);

// Takes every source out of the workspace (the owners stay) and closes them, deleting the
// one-time copies they used and every readable or decrypted copy this process made. Holds the
// workspace lock while it works. Gives the copies still there (still readable); start-up deletes
// them once this process has ended.
std::vector<std::filesystem::path> close_every_source(AppState& state, const Desktop& desktop);

// The sentence for copies left readable by close_every_source; none when there are none.
std::optional<std::string> still_readable(const std::vector<std::filesystem::path>& copies);

inline constexpr std::string_view demo_on_sentence = "Exit demo mode first.";

}  // namespace threadkeep
