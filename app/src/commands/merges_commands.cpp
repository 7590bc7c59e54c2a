#include "commands/merges_commands.hpp"

#include "folders.hpp"
#include "people/merges.hpp"
#include "storelock/lock.hpp"

namespace threadkeep::commands {

namespace merges = tk_core::merges;

Outcome merges_load(Call& call) { return merges::to_json(merges::Merges::load(store_root(call.ctx().desktop))); }

Outcome merges_save(Call& call) {
    auto record = call.arg("merges", merges::read_merges);
    if (!record) return std::unexpected(record.error());
    const Desktop& desktop = call.ctx().desktop;
    if (tk_core::lock::locked(data_root(desktop))) return std::unexpected(std::string(unlock_first));
    if (auto saved = record->save(store_root(desktop)); !saved) return std::unexpected(saved.error().message());
    return nullptr;
}

}  // namespace threadkeep::commands
