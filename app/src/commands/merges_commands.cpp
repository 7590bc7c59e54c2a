/*
 * Reads and writes the user's merge decisions in the store root, refusing both while the store is
 * locked. Nothing is cached here, so a load after a save reads the file again.
 */
#include "commands/merges_commands.hpp"

#include "folders.hpp"
#include "people/merges.hpp"

namespace threadkeep::commands {

namespace merges = tk_core::merges;

Outcome merges_load(Call& call) {
    if (store_locked(call.ctx().desktop)) return std::unexpected(std::string(unlock_first));
    return merges::to_json(merges::Merges::load(store_root(call.ctx().desktop)));
}

Outcome merges_save(Call& call) {
    auto record = call.arg("merges", merges::read_sent_merges);
    // A malformed record is reported as such even while the store is locked.
    if (!record) return std::unexpected(record.error());
    const Desktop& desktop = call.ctx().desktop;
    if (store_locked(desktop)) return std::unexpected(std::string(unlock_first));
    if (auto saved = record->save(store_root(desktop)); !saved) return std::unexpected(saved.error().message());
    return nullptr;
}

}  // namespace threadkeep::commands
