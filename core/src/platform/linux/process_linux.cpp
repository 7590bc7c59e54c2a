/*
 * Runs an outside tool and gathers its exit status and outputs. run_tool makes three pipes, spawns
 * the tool on them, closes the tool's ends in this process and hands the rest to pump, which moves
 * data until the pipes are finished or the tool has exited. The wait status and the waited flag
 * pass between the two, so the child is reaped once: by pump if it sees the exit, otherwise by
 * run_tool.
 */
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/fd.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace tk_core::platform {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Both ends of a pipe; an end reads as -1 once closed.
struct Pipe {
    fd::Fd read_end;
    fd::Fd write_end;
    int read() const { return read_end.get(); }
    int write() const { return write_end.get(); }
    void close_read() { read_end = fd::Fd(); }
    void close_write() { write_end = fd::Fd(); }
};

bool make_pipe(Pipe& p) {
    int fds[2];
    // Close-on-exec keeps stray pipe ends out of the tool. If it inherited the write end of its
    // own stdin, it would never see end of input.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    p.read_end = fd::Fd(fds[0]);
    p.write_end = fd::Fd(fds[1]);
    return true;
}

void wipe(std::string& s) {
    // Writing through volatile keeps the compiler from dropping the zeroing as dead stores before
    // the clear.
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

// A tool that exits before reading all of its input must not kill us with
// SIGPIPE: block it on this thread while writing and drop one left pending.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t w = ::write(fd, data, size);
    // sigtimedwait may overwrite errno, which pump reads to tell a retry from a broken pipe.
    int saved = errno;
    if (w < 0 && errno == EPIPE) {
        timespec zero{};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return w;
}

struct Actions {
    posix_spawn_file_actions_t a;
    Actions() { posix_spawn_file_actions_init(&a); }
    ~Actions() { posix_spawn_file_actions_destroy(&a); }
};

// Feeds stdin and drains both outputs together, so a tool that writes much
// before reading never deadlocks; stops reading once the tool has exited and
// its pipes are empty (a daemon child may keep them open).
void pump(pid_t pid, Pipe& in, Pipe& out, Pipe& err, std::string_view input, ToolRun& run, int& wait_status,
          bool& waited) {
    std::size_t written = 0;
    if (input.empty()) in.close_write();
    for (;;) {
        std::array<pollfd, 3> fds{};
        nfds_t n = 0;
        // Closed ends are left out, so an index does not say which pipe an entry is; the loop
        // below matches by descriptor.
        if (in.write() >= 0) fds[n++] = {in.write(), POLLOUT, 0};
        if (out.read() >= 0) fds[n++] = {out.read(), POLLIN, 0};
        if (err.read() >= 0) fds[n++] = {err.read(), POLLIN, 0};
        if (n == 0) break;
        // The 100 ms limit lets the loop notice an exit while no pipe is ready. After the exit, 0
        // only asks what is left to read.
        int ready = ::poll(fds.data(), n, waited ? 0 : 100);
        if (ready < 0 && errno != EINTR) break;
        for (nfds_t i = 0; i < n && ready > 0; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in.write()) {
                // A write may take only part of the input. If 65536 of 100000 bytes go in, written
                // becomes 65536 and the next round sends the remaining 34464.
                ssize_t w = write_no_sigpipe(in.write(), input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                if (w < 0 && errno != EINTR && errno != EAGAIN) in.close_write();
                if (written == input.size()) in.close_write();
                continue;
            }
            char buf[8192];
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                (fds[i].fd == out.read() ? run.out : run.err).append(buf, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                (fds[i].fd == out.read() ? out : err).close_read();
            }
        }
        // An exit seen here does not end the loop, because output written just before it may still
        // be in the pipes. Later rounds drain that until poll reports nothing ready.
        if (!waited) {
            pid_t w = ::waitpid(pid, &wait_status, WNOHANG);
            if (w == pid) {
                waited = true;
                in.close_write();
            }
        } else if (ready == 0) {
            break;  // exited and nothing more to read now
        }
    }
}

}  // namespace

std::expected<ToolRun, std::error_code> run_tool(const fs::path& tool, std::span<const std::string> args,
                                                 const ToolOptions& options) {
    Pipe in, out, err;
    if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err)) return std::unexpected(last_error());
    // Only this process's ends become non-blocking, so one full or empty pipe cannot stall the
    // others. The tool's ends have their own flags and stay blocking.
    for (int fd : {in.write(), out.read(), err.read()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    Actions actions;
    posix_spawn_file_actions_adddup2(&actions.a, in.read(), STDIN_FILENO);
    if (options.capture) {
        posix_spawn_file_actions_adddup2(&actions.a, out.write(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions.a, err.write(), STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions.a, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions.a, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }

    std::string program = tool.string();
    // argv holds pointers into program and copies, so both must stay alive and unchanged until the
    // spawn returns.
    std::vector<char*> argv;
    argv.push_back(program.data());
    std::vector<std::string> copies(args.begin(), args.end());
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, hence rc below and not
    // last_error().
    int rc = ::posix_spawn(&pid, program.c_str(), &actions.a, nullptr, argv.data(), environ);
    in.close_read();
    // While this process held a write end, reading that output would never reach end of file.
    out.close_write();
    err.close_write();
    if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));

    ToolRun run;
    std::string input(options.input);
    int wait_status = 0;
    bool waited = false;
    pump(pid, in, out, err, input, run, wait_status, waited);
    wipe(input);
    // Reached with waited false when, for example, the tool closes its outputs but keeps running;
    // this wait then blocks until it exits.
    while (!waited) {
        pid_t w = ::waitpid(pid, &wait_status, 0);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) return std::unexpected(last_error());
    }
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return run;
}

std::optional<fs::path> find_tool(std::initializer_list<std::string_view> candidates) {
    for (std::string_view c : candidates) {
        struct stat st {};
        std::string p(c);
        // Directories can pass the X_OK test too, so the regular-file check is needed. stat
        // follows links, so a link to an executable is accepted.
        if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return fs::path(p);
    }
    return std::nullopt;
}

}  // namespace tk_core::platform
