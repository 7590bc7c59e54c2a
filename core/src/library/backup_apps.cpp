/*
 * Probes a backup folder separately for each app's file and for encryption, gathers the answers as
 * independent flags, and turns them into a JSON object on request.
 */
#include "library/backup_apps.hpp"

#include <system_error>

#include "encrypted/encrypted.hpp"
#include "foundation/backup_files.hpp"
#include "calls/voicemail.hpp"

namespace tk_core::library {

namespace {

bool is_file(const std::filesystem::path& backup_dir, std::string_view name) {
    return holds(backup_dir, backup_file(backup_dir, name));
}

}  // namespace

BackupApps backup_apps(const std::filesystem::path& backup_dir) {
    BackupApps apps;
    apps.messages = is_file(backup_dir, backup_names::sms_db);
    apps.whatsapp = is_file(backup_dir, backup_names::whatsapp_chat_storage);
    apps.calls = is_file(backup_dir, backup_names::call_history);
    const auto voicemail_db = backup_file(backup_dir, backup_names::voicemail_db);
    // Unlike the three above, presence is not enough here: a database without rows gives false.
    // The && keeps has_rows from being called on a path that holds has rejected.
    apps.voicemail = holds(backup_dir, voicemail_db) && voicemail::has_rows(voicemail_db);
    apps.encrypted = encrypted::is_encrypted(backup_dir);
    return apps;
}

json::Value to_json(const BackupApps& apps) {
    // Keys are written by hand, so a flag added to the struct stays out of the JSON until it gets
    // a line here.
    json::Value v = json::Value::object();
    v["messages"] = apps.messages;
    v["whatsapp"] = apps.whatsapp;
    v["calls"] = apps.calls;
    v["voicemail"] = apps.voicemail;
    v["encrypted"] = apps.encrypted;
    return v;
}

}  // namespace tk_core::library
