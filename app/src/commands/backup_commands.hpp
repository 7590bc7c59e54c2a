#pragma once
// The commands of phones and backup folders: listing the phones on the cable and pulling one,
// Finder backups, decrypting encrypted backups (as a one-time copy, in place for a pull, or into
// the pull store), counting what a backup holds, deleting a copy this app made, and deleting a
// copy of this computer's data. Passwords are handed to the decryption and kept nowhere.
#include "dispatcher.hpp"

namespace threadkeep::commands {

// The phones attached by cable.
[[nodiscard]] Outcome list_phones(Call& call);
// `udid`, `mode`, `keep`, `types`: pulls a backup under Backups with "backup-progress" events,
// trims it and, when kept, saves it and answers its readable copy. Busy.
[[nodiscard]] Outcome start_backup(Call& call);
// The Finder backups of this computer.
[[nodiscard]] Outcome find_backups(Call& call);
// `backupDir`, `password`: a decrypted one-time copy; its backup folder. Busy.
[[nodiscard]] Outcome unlock_folder(Call& call);
// `backupDir`, `password`, `types`: decrypts an encrypted pull under Backups in place, trims it
// and keeps it when it was to be kept; the folder to open. Busy.
[[nodiscard]] Outcome unlock_pull(Call& call);
// `backupDir`, `password`: keeps an encrypted Finder backup in the pull store; its id. Busy.
[[nodiscard]] Outcome keep_backup(Call& call);
// `backupDir`: what the backup holds, type by type.
[[nodiscard]] Outcome backup_contents(Call& call);
// `path`: closes the sources read from a copy under Backups and deletes the copy.
[[nodiscard]] Outcome delete_backup(Call& call);
// `dir`: deletes one copy of this computer's data.
[[nodiscard]] Outcome mac_delete(Call& call);

}  // namespace threadkeep::commands
