#pragma once
// The commands that protect and open the store, and the reset of the application. Each works on
// the application folder; the password is only handed to the worker, never kept or answered.
#include "dispatcher.hpp"

namespace threadkeep::commands {

// `password`: closes every source, then turns protection on. Busy. Files it moved out of the
// mount point and copies made for reading that could not be deleted are told as the lock's note.
[[nodiscard]] Outcome lock_enable(Call& call);
// `password`: opens the store and installs the owners kept inside it; sources stay open.
[[nodiscard]] Outcome lock_unlock(Call& call);
// Closes every source, then locks the store; a copy made for reading that could not be deleted
// is answered as a sentence naming it, not a success.
[[nodiscard]] Outcome lock_now(Call& call);
// Closes every source, then turns protection off (the store must be open). Busy.
[[nodiscard]] Outcome lock_disable(Call& call);
// What the application keeps on disk, counted for the reset dialog.
[[nodiscard]] Outcome reset_stored(Call& call);
// Closes everything, forgets the owners, locks the store and deletes the application folder.
[[nodiscard]] Outcome reset_app(Call& call);

}  // namespace threadkeep::commands
