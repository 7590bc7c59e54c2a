#pragma once
// Demo mode: invented sample backups opened in a workspace of their own while the user's
// workspace waits aside, untouched, until demo mode ends.
#include "dispatcher.hpp"

namespace threadkeep::commands {

// Writes the samples afresh, opens the "today" sample in a new workspace and switches to it,
// putting the user's workspace aside (once: a second start replaces only the demo workspace).
// `DemoStarted` {opened, samples}; a failure before the switch changes nothing.
[[nodiscard]] Outcome demo_start(Call& call);
// {key}: opens the sample's sources that are not open yet. "Demo mode is not on", "No such
// sample", or the first failing source's sentence (the sources opened before it stay).
[[nodiscard]] Outcome demo_add(Call& call);
// Brings the user's workspace back and deletes the samples; outside demo mode only the cache is
// emptied. The summary of the workspace in place.
[[nodiscard]] Outcome demo_exit(Call& call);

}  // namespace threadkeep::commands
