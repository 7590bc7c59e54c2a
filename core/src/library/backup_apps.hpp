#pragma once
// Which apps' data an iPhone backup folder holds, and whether it is encrypted, told from the
// presence of their hashed files alone (no database is read for its messages).
//
//   auto apps = library::backup_apps(folder);   // never fails
//   if (apps.encrypted) ...                      // ask for the backup password
//   json::dump(library::to_json(apps));          // {"messages":true,"whatsapp":false,...}
#include <filesystem>

#include "common/json.hpp"

namespace tk_core::library {

struct BackupApps {
    bool messages = false;   // sms.db is a regular file
    bool whatsapp = false;   // ChatStorage.sqlite is a regular file
    bool calls = false;      // CallHistory.storedata is a regular file
    bool voicemail = false;  // voicemail.db holds at least one voicemail
    bool encrypted = false;  // Manifest.plist says so
    friend bool operator==(const BackupApps&, const BackupApps&) = default;
};

// Every test that cannot look at its file gives false.
BackupApps backup_apps(const std::filesystem::path& backup_dir);

// {"messages","whatsapp","calls","voicemail","encrypted"}, booleans in this order.
json::Value to_json(const BackupApps& apps);

}  // namespace tk_core::library
