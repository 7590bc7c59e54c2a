#pragma once
// The user's merge decisions, kept in the store root.
#include "dispatcher.hpp"

namespace threadkeep::commands {

// {pairs, dismissed, nicknames} from "merges.json" in the store root as it is at the moment of the
// call; empty when the file is missing or unreadable. Never an error of its own.
[[nodiscard]] Outcome merges_load(Call& call);
// {merges}: writes "merges.json" (an empty record removes it); "Unlock first." while the store
// is locked, else null or the file error's sentence with the previous file in place.
[[nodiscard]] Outcome merges_save(Call& call);

}  // namespace threadkeep::commands
