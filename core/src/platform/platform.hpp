#pragma once
// What the system needs of the operating system. Only the implementations
// under platform/<os>/ call the operating system for these.
#include <filesystem>
#include <string_view>
#include <system_error>

namespace tk_core::platform {

inline constexpr std::string_view bundle_id = "com.larkspire.threadkeep";

// The user's home folder; TK_TEST_HOME overrides it for tests and demos.
std::filesystem::path home_dir();

// The system's temporary folder.
std::filesystem::path temp_dir();

// The per-user data folder joined with the bundle id; the temporary folder
// joined with it when the user has no data folder.
std::filesystem::path app_dir();

// Whether a process with this id still runs.
bool process_alive(long pid);

// The id of this process.
long current_pid();

// Whether a file-system error means the access was denied.
bool is_access_denied(const std::error_code& ec);

}  // namespace tk_core::platform
