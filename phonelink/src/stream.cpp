/*
 * Provides socket streams whose waits are all bounded by one deadline and can be cancelled through
 * a flag. Sockets are non-blocking, and a single polling routine does the waiting for connects,
 * reads and writes. A duration is turned into a fixed point in time once, when patience is given,
 * and later operations count down to that point. The connect functions build the address, wrap the
 * new socket in a stream and then connect it. The two helpers above the socket class turn partial
 * reads and writes into complete ones over any stream.
 */
#include "stream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "error.hpp"

namespace phonelink {

namespace {

using clock = std::chrono::steady_clock;

std::error_code last_error() { return {errno, std::system_category()}; }

// How often a wait looks at the cancel flag.
constexpr std::chrono::milliseconds cancel_check{100};

// Fixing the end on the steady clock lets many waits share one total, and changes to the system
// time do not affect it.
clock::time_point deadline_of(const Patience& patience) {
    const auto now = clock::now();
    const auto room = std::chrono::duration_cast<clock::duration>(clock::time_point::max() - now);
    return patience.deadline >= room ? clock::time_point::max() : now + patience.deadline;
}

// Waits until the socket is ready for `events`, the deadline passes or the flag is raised.
std::expected<void, std::error_code> wait_for(int fd, short events, clock::time_point until,
                                              const std::atomic<bool>* cancel) {
    for (;;) {
        // The flag and the deadline are looked at before the socket, so a cancelled or expired
        // wait fails even if data is ready. When both apply, the cancel is what gets reported.
        if (cancel != nullptr && cancel->load())
            return std::unexpected(std::make_error_code(std::errc::operation_canceled));
        // Rounding up keeps the last fraction usable: 0.4 ms left becomes a 1 ms poll, where
        // rounding down would give 0 and time out early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now());
        if (left.count() <= 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
        pollfd p{fd, events, 0};
        // Each poll lasts at most 100 ms so that the flag is seen soon: with 250 ms left, an idle
        // socket is polled for about 100, 100 and 50 ms.
        const int n = ::poll(&p, 1, static_cast<int>(std::min(left, cancel_check).count()));
        // Readable, writable, closed or failed: the call that follows tells which.
        if (n > 0) return {};
        // An interrupted poll goes round again like one that ran out, and the time left is worked
        // out afresh.
        if (n < 0 && errno != EINTR) return std::unexpected(last_error());
    }
}

// Connects the non-blocking socket within the patience. A Unix listener whose queue is full
// refuses at once (EAGAIN) and is asked again; a TCP connection completes in the background.
std::expected<void, std::error_code> connect_within(int fd, const sockaddr* addr, socklen_t len,
                                                    const Patience& patience) {
    // Taken once, outside the loop, so that repeated attempts use up the same allowance instead of
    // renewing it.
    const auto until = deadline_of(patience);
    for (;;) {
        if (::connect(fd, addr, len) == 0) return {};
        if (errno == EAGAIN) {
            // Nothing to wait on: a pause of a moment (poll skips a negative descriptor) that
            // still sees the cancel, then the connect is asked again.
            auto paused = wait_for(-1, 0, std::min(until, clock::now() + cancel_check), patience.cancel);
            // The pause normally ends as timed out, which is expected here, so only a cancel is
            // passed on; the next line tests the real deadline.
            if (!paused && paused.error() == std::errc::operation_canceled) return paused;
            if (clock::now() >= until) return std::unexpected(std::make_error_code(std::errc::timed_out));
            continue;
        }
        // In both of these cases the connection carries on in the background, so the code waits
        // for it rather than calling connect again.
        if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(last_error());
        if (auto ready = wait_for(fd, POLLOUT, until, patience.cancel); !ready) return ready;
        int error = 0;
        socklen_t size = sizeof error;
        // A socket also becomes ready when its connection attempt fails, so the outcome has to be
        // fetched; a refused connection shows up here.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return std::unexpected(last_error());
        if (error != 0) return std::unexpected(std::error_code(error, std::system_category()));
        return {};
    }
}

}  // namespace

// For n of 0 the result is empty and the stream is not touched. On failure the bytes already read
// are lost to the caller, so the stream is no longer at a message boundary.
std::expected<std::string, std::error_code> read_exact(ReadWrite& stream, std::size_t n) {
    // The buffer grows with the bytes that actually arrive, so a peer that
    // announces much and sends little makes us allocate little.
    std::string out;
    std::size_t done = 0;
    while (done < n) {
        // Grows only when full, by doubling from 64 KiB and never past n: for 200000 bytes the
        // sizes are 65536, 131072 and 200000. The buffer therefore ends at exactly n and needs no
        // trimming.
        if (out.size() == done) out.resize(std::min(n, std::max<std::size_t>(65536, done * 2)));
        auto got = stream.read(std::span<char>(out.data() + done, out.size() - done));
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return std::unexpected(make_error_code(StreamErrc::unexpected_eof));
        done += *got;
    }
    return out;
}

// A write may take only part of the bytes, so the accepted part is cut from the front and the rest
// offered again. After an error, some bytes may already have gone out.
std::expected<void, std::error_code> write_all(ReadWrite& stream, std::string_view bytes) {
    while (!bytes.empty()) {
        auto put = stream.write(bytes);
        if (!put) return std::unexpected(put.error());
        bytes.remove_prefix(*put);
    }
    return {};
}

SocketStream::SocketStream(int fd, std::string description, Patience patience)
    : fd_(fd), description_(std::move(description)) {
    set_patience(patience);
}

SocketStream::~SocketStream() = default;

// Only the pointer to the flag is kept, so the flag must live as long as the stream uses it, or
// until another patience replaces it.
void SocketStream::set_patience(Patience patience) {
    cancel_ = patience.cancel;
    until_ = deadline_of(patience);
}

std::expected<void, std::error_code> SocketStream::wait_until_ready(short events) const {
    return wait_for(fd_.get(), events, until_, cancel_);
}

std::expected<std::size_t, std::error_code> SocketStream::read(std::span<char> buffer) {
    for (;;) {
        if (auto ready = wait_until_ready(POLLIN); !ready) return std::unexpected(ready.error());
        // Readiness is only a hint. If nothing is there after all, MSG_DONTWAIT makes the call
        // return at once and the loop waits again under the same deadline.
        ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_error());
    }
}

std::expected<std::size_t, std::error_code> SocketStream::write(std::string_view bytes) {
    for (;;) {
        if (auto ready = wait_until_ready(POLLOUT); !ready) return std::unexpected(ready.error());
        // With MSG_NOSIGNAL a closed peer gives an ordinary error instead of a signal that would
        // by default end the process.
        ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_error());
    }
}

// Nothing is buffered in this class, as write hands its bytes straight to the kernel.
std::expected<void, std::error_code> SocketStream::flush() { return {}; }

// Reading still works afterwards, so a peer's last answer can be collected.
std::expected<void, std::error_code> SocketStream::shutdown() {
    if (::shutdown(fd_.get(), SHUT_WR) != 0) return std::unexpected(last_error());
    return {};
}

std::string SocketStream::describe() const { return description_; }

std::expected<Stream, std::error_code> connect_unix(const std::string& path, Patience patience) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero byte, which the zeroed structure already
    // supplies.
    if (path.size() >= sizeof(addr.sun_path)) return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(last_error());
    // The stream owns the descriptor before connecting, so the early return below does not leave
    // it without an owner. Its deadline also starts here: a connect that takes 4 of 30 seconds
    // leaves about 26 for reads and writes.
    auto stream = std::make_unique<SocketStream>(fd, "UnixStream(" + path + ")", patience);
    if (auto made = connect_within(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr), patience); !made)
        return std::unexpected(made.error());
    return stream;
}

// The length of the address picks the family, 4 bytes for IPv4 and 16 for IPv6; any other length
// is refused before a socket is opened. The address bytes are copied unchanged, while the port
// arrives in host order and is converted.
std::expected<Stream, std::error_code> connect_tcp(std::string_view address, std::uint16_t port, Patience patience) {
    // This type is large enough and suitably aligned for both address forms; len records how much
    // of it is in use.
    sockaddr_storage storage{};
    socklen_t len = 0;
    int family = 0;
    if (address.size() == 4) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        family = AF_INET;
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        std::memcpy(&in->sin_addr, address.data(), 4);
        len = sizeof(sockaddr_in);
    } else if (address.size() == 16) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        family = AF_INET6;
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        std::memcpy(&in6->sin6_addr, address.data(), 16);
        len = sizeof(sockaddr_in6);
    } else {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    // Non-blocking from the start, so that connect returns at once and the patience governs the
    // wait; close-on-exec keeps the socket out of programs started later.
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(last_error());
    auto stream = std::make_unique<SocketStream>(fd, "TcpStream", patience);
    if (auto made = connect_within(fd, reinterpret_cast<sockaddr*>(&storage), len, patience); !made)
        return std::unexpected(made.error());
    return stream;
}

}  // namespace phonelink
