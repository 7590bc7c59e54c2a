/*
 * Looks for a newer version and installs it, both through the updater in the call's context.
 * `updater_of` is the common gate: it turns a missing or unready updater into an error sentence
 * before anything is asked for. Installing repeats the check, because the offer may have changed
 * since the page showed it.
 */
#include "commands/update_commands.hpp"

#include "busy.hpp"
#include "common/echo.hpp"
#include "events.hpp"
#include "updater.hpp"

namespace threadkeep::commands {

namespace {

// The pointer is borrowed from the context, and on success it is not null.
std::expected<const updates::Updater*, std::string> updater_of(Call& call) {
    const updates::Updater* up = call.ctx().updater;
    if (up == nullptr) return std::unexpected(std::string("Updates are not set up in this build."));
    if (auto ready = up->ready(); !ready) return std::unexpected(ready.error());
    return up;
}

}  // namespace

Outcome update_check(Call& call) {
    auto up = updater_of(call);
    if (!up) return std::unexpected(up.error());
    auto offer = (*up)->check();
    if (!offer) return std::unexpected(offer.error());
    // No offer is a successful answer, null, and not an error.
    if (!*offer) return nullptr;
    json::Value info = json::Value::object();
    info["version"] = (*offer)->version;
    info["current"] = (*offer)->current;
    info["notes"] = (*offer)->notes ? json::Value((*offer)->notes.value()) : json::Value(nullptr);
    return info;
}

Outcome update_install(Call& call) {
    if (busy()) return std::unexpected(std::string(busy_sentence));
    auto shown = call.arg("version", json::read_string);
    if (!shown) return std::unexpected(shown.error());
    auto up = updater_of(call);
    if (!up) return std::unexpected(up.error());
    auto offer = (*up)->check();
    if (!offer) return std::unexpected(offer.error());
    if (!*offer) return std::unexpected(std::string("No update is available any more."));
    // Only the version the user was shown is installed; the page shows the one offered now.
    if ((*offer)->version != *shown) {
        // A comparison that fails counts as 0 and so gets the second sentence. With 1.2.0 shown
        // and 1.3.0 offered the result is positive and the first one is returned.
        if (updates::compare_versions((*offer)->version, *shown).value_or(0) > 0)
            return std::unexpected(std::string("A newer version appeared since this one was shown. Nothing was installed."));
        return std::unexpected("Threadkeep " + tk_core::echo::value(*shown) + " is no longer offered. Nothing was installed.");
    }
    auto progress = events::update_progress(call.events());
    std::uint64_t received = 0;
    auto installed = (*up)->install(**offer, [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
        // The updater reports chunk sizes while the event wants a running sum: chunks of 100 and
        // 50 are sent as 100, then 150.
        received += chunk;
        progress(received, total);
    });
    if (!installed) return std::unexpected(installed.error());
    (*up)->restart();
    return nullptr;
}

}  // namespace threadkeep::commands
