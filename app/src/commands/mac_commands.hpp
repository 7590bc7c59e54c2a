#pragma once
// The commands of this computer's own data and of disk use: copies into the store, their
// status and counts, sharing of identical attachment files, free and used space.
#include <string_view>

#include "dispatcher.hpp"

namespace threadkeep::commands {

// The answer for a copy of this computer's data that is not (or no longer) in the store.
inline constexpr std::string_view pull_gone = "That pull is gone";

// `choice`: a new copy of this computer's data, with "mac-pull-progress" events. Busy.
[[nodiscard]] Outcome mac_pull(Call& call);
// The status of this computer's data and of its copies.
[[nodiscard]] Outcome mac_status(Call& call);
// What this computer holds now, kind by kind. Busy.
[[nodiscard]] Outcome mac_scan(Call& call);
// `dir`: what one copy holds; "That pull is gone" when it is no copy.
[[nodiscard]] Outcome mac_pull_counts(Call& call);
// Bytes saved by sharing identical attachment files. Busy.
[[nodiscard]] Outcome mac_share(Call& call);
// `on`: switches sharing on (and shares) or off (each file its own copy again). Busy.
[[nodiscard]] Outcome mac_sharing_set(Call& call);
// The shared files checked against their hashes.
[[nodiscard]] Outcome mac_sharing_check(Call& call);
// {free, total, used_by_app} of the application folder's volume.
[[nodiscard]] Outcome disk_space(Call& call);
// `dir`: bytes of the files under it, hard links once.
[[nodiscard]] Outcome backup_bytes(Call& call);

}  // namespace threadkeep::commands
