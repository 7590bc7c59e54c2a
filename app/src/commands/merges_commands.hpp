#pragma once
// The user's merge decisions, kept in the store root.
#include "dispatcher.hpp"

namespace threadkeep::commands {

// {pairs, dismissed, nicknames} from "merges.json" in the store root as it is at the moment of the
// call; empty when the file is missing or unreadable. Never an error of its own.
Outcome merges_load(Call& call);

}  // namespace threadkeep::commands
