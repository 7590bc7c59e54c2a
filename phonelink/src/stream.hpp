#pragma once
// The byte stream under every device-link socket: the daemon's Unix or TCP
// socket, and the TLS stream that runs over another stream.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "common/fd.hpp"

namespace phonelink {

// How long a request may wait for the peer in all, and the flag that ends the wait early: a
// peer that stops answering, or answers a byte at a time, must not hold the caller beyond it.
// A stream arms its patience when it is made and whenever it is given one: from then on every
// read and write together must be done by the deadline, so bytes that trickle in do not extend
// it. A wait past the deadline fails with std::errc::timed_out; a raised flag with
// std::errc::operation_canceled within a moment.
struct Patience {
    std::chrono::milliseconds deadline = std::chrono::seconds(30);
    const std::atomic<bool>* cancel = nullptr;
};

class ReadWrite {
public:
    virtual ~ReadWrite() = default;
    // Reads at least one byte, or 0 at the end of the stream.
    [[nodiscard]] virtual std::expected<std::size_t, std::error_code> read(std::span<char> buffer) = 0;
    // Writes at least one byte.
    [[nodiscard]] virtual std::expected<std::size_t, std::error_code> write(std::string_view bytes) = 0;
    [[nodiscard]] virtual std::expected<void, std::error_code> flush() = 0;
    // Ends the sending direction.
    [[nodiscard]] virtual std::expected<void, std::error_code> shutdown() = 0;
    virtual std::string describe() const = 0;
    // Arms a new deadline, from now, for every later read and write; a stream over another
    // passes it down.
    virtual void set_patience(Patience patience) = 0;
};

using Stream = std::unique_ptr<ReadWrite>;

// Exactly n bytes; an early end is StreamErrc::unexpected_eof.
[[nodiscard]] std::expected<std::string, std::error_code> read_exact(ReadWrite& stream, std::size_t n);
[[nodiscard]] std::expected<void, std::error_code> write_all(ReadWrite& stream, std::string_view bytes);

// A connected socket owned by its file descriptor. Writes never raise SIGPIPE. Its reads and
// writes share the deadline armed when it is made or last given a patience.
class SocketStream : public ReadWrite {
public:
    SocketStream(int fd, std::string description, Patience patience = {});
    ~SocketStream() override;
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    [[nodiscard]] std::expected<std::size_t, std::error_code> read(std::span<char> buffer) override;
    [[nodiscard]] std::expected<std::size_t, std::error_code> write(std::string_view bytes) override;
    [[nodiscard]] std::expected<void, std::error_code> flush() override;
    [[nodiscard]] std::expected<void, std::error_code> shutdown() override;
    std::string describe() const override;
    void set_patience(Patience patience) override;

private:
    [[nodiscard]] std::expected<void, std::error_code> wait_until_ready(short events) const;

    tk_core::fd::Fd fd_;
    std::string description_;
    const std::atomic<bool>* cancel_ = nullptr;
    std::chrono::steady_clock::time_point until_;
};

// A connection made within the patience, which the stream then keeps armed: connecting to a
// peer whose queue is full waits no longer than any other step.
[[nodiscard]] std::expected<Stream, std::error_code> connect_unix(const std::string& path, Patience patience = {});
// `address` is 4 or 16 bytes in network order.
[[nodiscard]] std::expected<Stream, std::error_code> connect_tcp(std::string_view address, std::uint16_t port,
                                                                 Patience patience = {});

}  // namespace phonelink
