#include "commands/merges_commands.hpp"

#include "folders.hpp"
#include "people/merges.hpp"

namespace threadkeep::commands {

namespace merges = tk_core::merges;

Outcome merges_load(Call& call) { return merges::to_json(merges::Merges::load(store_root(call.ctx().desktop))); }

}  // namespace threadkeep::commands
