/*
 * Answers where the user's folders are and what state processes are in, using environment
 * variables and POSIX calls. The folder lookups build on one another: home_dir feeds home_place
 * and app_dir, and app_dir turns to temp_app_dir when neither XDG_DATA_HOME nor a home is found.
 * Nothing is cached, so a changed variable counts from the next call.
 */
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

#include "common/utf8.hpp"
#include "platform/platform.hpp"

namespace tk_core::platform {

namespace fs = std::filesystem;

namespace {

// An empty value counts as unset, so callers fall through to their next source. The pointer refers
// to the environment itself, so copy it before the variable can change.
const char* nonempty_env(const char* name) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

}  // namespace

fs::path home_dir() {
    if (const char* v = nonempty_env("TK_TEST_HOME")) return v;
    if (const char* v = nonempty_env("HOME")) return v;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return {};
}

std::optional<fs::path> home_place(std::string_view place) {
    fs::path home = home_dir();
    if (home.empty()) return std::nullopt;
    return home / place;
}

std::optional<fs::path> finder_backup_root() {
    if (const char* v = nonempty_env("TK_BACKUP_ROOT")) return fs::path(v);
    return home_place(places::finder_backups);
}

// Unlike nonempty_env, this keeps a variable set to nothing: the result is then an empty string,
// not none.
std::optional<std::string> env(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr || !utf8::is_valid(v)) return std::nullopt;
    return std::string(v);
}

std::string usbmuxd_socket() {
    if (const char* v = nonempty_env("TK_USBMUXD_SOCKET")) return v;
    return "/var/run/usbmuxd";
}

fs::path temp_dir() {
    std::error_code ec;
    fs::path p = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : p;
}

fs::path app_dir() {
    fs::path base;
    if (const char* v = nonempty_env("XDG_DATA_HOME")) {
        base = v;
    } else if (fs::path home = home_dir(); !home.empty()) {
        base = home / ".local" / "share";
    } else {
        return temp_app_dir();
    }
    return base / bundle_id;
}

fs::path temp_app_dir() {
    return temp_dir() / ("threadkeep-" + std::to_string(::geteuid())) / bundle_id;
}

bool process_alive(long pid) {
    // A value beyond pid_t would wrap into a process-group id for kill().
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    // Signal 0 delivers nothing and only checks that the target exists; a process that has exited
    // but is not yet reaped still counts.
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    // EPERM: the process exists but belongs to someone else.
    return errno == EPERM;
}

long current_pid() { return static_cast<long>(::getpid()); }

bool is_access_denied(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

}  // namespace tk_core::platform
