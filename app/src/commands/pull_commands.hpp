#pragma once
// The commands of saved pulls and change logs: listing the pull store, opening a saved pull as a
// one-time copy, deleting one, and reading or deleting one change log.
#include "dispatcher.hpp"

namespace threadkeep::commands {

// {pulls, usage} of the pull store; "Unlock first." while it is locked.
[[nodiscard]] Outcome list_pulls(Call& call);
// `id`: {backup_dir, device} of a checked, rebuilt copy to open as a source.
[[nodiscard]] Outcome open_pull(Call& call);
// `id`: closes the sources read from it, deletes it; the bytes freed.
[[nodiscard]] Outcome delete_pull(Call& call);
// `scope`, `id`: one change log; "That change log is gone".
[[nodiscard]] Outcome change_log(Call& call);
// `scope`, `id`: deletes one change log; null.
[[nodiscard]] Outcome change_log_delete(Call& call);

}  // namespace threadkeep::commands
