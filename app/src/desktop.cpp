#include "desktop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "common/json.hpp"
#include "platform/platform.hpp"

extern char** environ;

namespace threadkeep {

namespace fs = std::filesystem;

namespace {

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::vector<char*> c_argv(std::span<const std::string> argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Waits for the child; the status, or the system's error.
std::expected<int, int> wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(errno);
    }
    return status;
}

bool exited_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Writes everything, again after a partial or interrupted write; the error number on failure.
// SIGPIPE is held back on this thread so that a tool that went away is a write error, not the
// end of the process.
int write_all(int fd, std::string_view text) {
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    int err = 0;
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    if (err == EPIPE && !was_pending) {
        timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    return err;
}

std::string percent_encoded(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                     c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

bool is_executable(const char* path) { return ::access(path, X_OK) == 0; }

class SystemDesktop final : public Desktop {
public:
    fs::path data_root() const override { return tk_core::platform::app_dir(); }

    std::optional<std::string> env(std::string_view name) const override {
        const char* v = std::getenv(std::string(name).c_str());
        if (v == nullptr) return std::nullopt;
        std::string s(v);
        if (!tk_core::json::is_valid_utf8(s)) return std::nullopt;
        return s;
    }

    bool reveal(const fs::path& path) override {
        std::error_code ec;
        fs::path item = fs::absolute(path, ec);
        if (ec || !fs::exists(fs::symlink_status(item, ec)) || ec) return false;
        item = item.lexically_normal();
        if (is_executable("/usr/bin/gdbus")) {
            const std::string argv[] = {"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
                                        "--object-path", "/org/freedesktop/FileManager1", "--method",
                                        "org.freedesktop.FileManager1.ShowItems",
                                        "['file://" + percent_encoded(item.native()) + "']", ""};
            if (run_tool(argv)) return true;
        }
        if (!is_executable("/usr/bin/xdg-open")) return false;
        fs::path parent = item.has_relative_path() ? item.parent_path() : item;
        const std::string argv[] = {"/usr/bin/xdg-open", parent.native()};
        return run_tool(argv);
    }

    std::expected<void, std::string> copy_text(std::string_view text) override {
        std::vector<std::string> argv;
        if (env("WAYLAND_DISPLAY") && is_executable("/usr/bin/wl-copy")) {
            argv = {"/usr/bin/wl-copy"};
        } else if (env("DISPLAY") && is_executable("/usr/bin/xclip")) {
            argv = {"/usr/bin/xclip", "-selection", "clipboard", "-in"};
        } else if (env("DISPLAY") && is_executable("/usr/bin/xsel")) {
            argv = {"/usr/bin/xsel", "--clipboard", "--input"};
        } else {
            return std::unexpected(std::string(clipboard_sentence));
        }
        return pipe_to_tool(argv, text);
    }

    // This system has no settings page that grants access to other applications' folders: a
    // denied read is a file permission, which the Full Disk Access help explains.
    void open_privacy_settings() override {}
};

}  // namespace

bool run_tool(std::span<const std::string> argv) {
    if (argv.empty()) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto args = c_argv(argv);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    auto status = wait_child(pid);
    return status && exited_zero(*status);
}

std::expected<void, std::string> pipe_to_tool(std::span<const std::string> argv, std::string_view text) {
    if (argv.empty()) return std::unexpected(system_text(ENOENT));
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(clipboard_sentence));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto args = c_argv(argv);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    if (rc != 0) {
        ::close(fds[1]);
        return std::unexpected(system_text(rc));
    }
    int write_err = write_all(fds[1], text);
    ::close(fds[1]);
    auto status = wait_child(pid);
    if (write_err != 0) return std::unexpected(system_text(write_err));
    if (!status) return std::unexpected(system_text(status.error()));
    if (!exited_zero(*status)) return std::unexpected(std::string(clipboard_sentence));
    return {};
}

std::unique_ptr<Desktop> system_desktop() { return std::make_unique<SystemDesktop>(); }

}  // namespace threadkeep
