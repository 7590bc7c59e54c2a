#pragma once
// The commands that change which sources are open and who owns their devices, and the look
// into a backup folder before it is opened.
#include "dispatcher.hpp"

namespace threadkeep::commands {

// `backupDir`: {messages, whatsapp, calls, voicemail, encrypted}; never an error of its own.
[[nodiscard]] Outcome backup_apps(Call& call);
// `source`, `add`?, `load`?: the workspace summary after opening; runs on a worker.
[[nodiscard]] Outcome open_source(Call& call);
// `dir`: opens the sources of that copy of this computer's data that are not open yet, after the
// open ones; "That pull is gone" when the folder holds no such copy. The first source that fails
// ends it, the ones opened before it stay.
[[nodiscard]] Outcome mac_open(Call& call);
// `index`: the summary after closing that source.
[[nodiscard]] Outcome remove_source(Call& call);
// `deviceKey`, `owner`?: the summary after setting or forgetting the device's owner.
[[nodiscard]] Outcome set_owner(Call& call);

}  // namespace threadkeep::commands
