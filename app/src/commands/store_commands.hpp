#pragma once
// The commands of the store as a whole: its protection state and the saved exports list.
#include "dispatcher.hpp"

namespace threadkeep::commands {

// {on, open} of the encrypted store.
[[nodiscard]] Outcome lock_status(Call& call);
// The saved exports list of the store root; never an error.
[[nodiscard]] Outcome saved_exports_load(Call& call);
// `saved`: replaces the list; null or the file error.
[[nodiscard]] Outcome saved_exports_save(Call& call);

}  // namespace threadkeep::commands
