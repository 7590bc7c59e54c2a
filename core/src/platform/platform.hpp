#pragma once
// What the system needs of the operating system. Only the implementations
// under platform/<os>/ call the operating system for these.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tk_core::platform {

inline constexpr std::string_view bundle_id = "com.larkspire.threadkeep";

// The user's home folder; TK_TEST_HOME overrides it for tests and demos.
std::filesystem::path home_dir();

// Where this computer keeps the data the system reads, relative to the home folder (the Mac's
// places; a Linux home has them only when tests or demos put them there).
namespace places {
inline constexpr std::string_view messages = "Library/Messages";
inline constexpr std::string_view address_book = "Library/Application Support/AddressBook";
inline constexpr std::string_view call_history = "Library/Application Support/CallHistoryDB";
inline constexpr std::string_view call_history_file = "Library/Application Support/CallHistoryDB/CallHistory.storedata";
inline constexpr std::string_view finder_backups = "Library/Application Support/MobileSync/Backup";
inline constexpr std::string_view whatsapp_container = "Library/Group Containers/group.net.whatsapp.WhatsApp.shared";
}  // namespace places

// The home folder joined with one of the places; none without a home folder.
std::optional<std::filesystem::path> home_place(std::string_view place);

// The folder of the Finder's backups; TK_BACKUP_ROOT overrides it. None without a home folder.
std::optional<std::filesystem::path> finder_backup_root();

// The value of an environment variable that is set and UTF-8; none otherwise.
std::optional<std::string> env(std::string_view name);

// The USB multiplexing daemon's socket, "/var/run/usbmuxd"; TK_USBMUXD_SOCKET overrides it.
std::string usbmuxd_socket();

// The system's temporary folder.
std::filesystem::path temp_dir();

// The per-user data folder joined with the bundle id; temp_app_dir() when the user has no data
// folder.
std::filesystem::path app_dir();

// The application folder of a user without a data folder: the bundle id inside "threadkeep-<user
// id>" in the temporary folder, a folder of the user's own, so that users never share one.
std::filesystem::path temp_app_dir();

// Whether a process with this id still runs.
bool process_alive(long pid);

// The id of this process.
long current_pid();

// Whether a file-system error means the access was denied.
bool is_access_denied(const std::error_code& ec);

}  // namespace tk_core::platform
