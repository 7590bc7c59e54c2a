#pragma once
// The application's own updates: asking for a newer version, and installing it.
#include "dispatcher.hpp"

namespace threadkeep::commands {

// `UpdateInfo` {version, current, notes} when a newer version is offered, else null.
[[nodiscard]] Outcome update_check(Call& call);
// Asks again, downloads the offered version (events "update-progress" [bytes so far, total or
// null]), checks and installs it, then restarts through the exit handler. Refuses while a pull or
// an export runs, and with "No update is available any more." when nothing newer is offered.
[[nodiscard]] Outcome update_install(Call& call);

}  // namespace threadkeep::commands
