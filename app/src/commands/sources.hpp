#pragma once
// The commands that change which sources are open and who owns their devices, and the look
// into a backup folder before it is opened.
#include "dispatcher.hpp"

namespace threadkeep::commands {

// `backupDir`: {messages, whatsapp, calls, voicemail, encrypted}; never an error of its own.
Outcome backup_apps(Call& call);

}  // namespace threadkeep::commands
