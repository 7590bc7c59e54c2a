// Raw transfer through a device connection, plain and under TLS, against a
// plain socket write loop on the same socket pair (the reference).
#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include "pairing_certs.hpp"
#include "phonelink.hpp"
#include "tls_server.hpp"

namespace {

// Sends a fixed payload of 16 MiB per iteration through three paths: a bare socket write, a device
// connection, and the same connection after a TLS handshake. In each, a second thread drains the
// far end while the main thread sends, and is joined before the iteration ends, so the time covers
// delivery and not just the filling of buffers. The connection is set up once, before the loop.
constexpr std::size_t payload_size = 16u << 20;

void drain(phonelink::ReadWrite& stream, std::size_t total) {
    std::string buffer(1 << 16, '\0');
    for (std::size_t got = 0; got < total;) {
        auto n = stream.read(std::span<char>(buffer.data(), buffer.size()));
        // An error or a closed stream ends the loop; without this it would spin, as got would stop
        // growing.
        if (!n || *n == 0) return;
        got += *n;
    }
}

void BM_SocketWriteReference(benchmark::State& state) {
    auto [host, phone] = tk_test::stream_pair();
    std::string payload(payload_size, 'x');
    for (auto _ : state) {
        // The reader must run alongside the write: a payload larger than the socket's buffers
        // would otherwise block the sender for good.
        std::thread reader([&] { drain(*phone, payload_size); });
        (void)phonelink::write_all(*host, payload);
        reader.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload_size));
}

void BM_SendRawPlain(benchmark::State& state) {
    auto [host, phone] = tk_test::stream_pair();
    phonelink::Phonelink link(std::move(host), "bench");
    std::string payload(payload_size, 'x');
    for (auto _ : state) {
        std::thread reader([&] { drain(*phone, payload_size); });
        (void)link.send_raw(payload);
        reader.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload_size));
}

void BM_SendRawTls(benchmark::State& state) {
    auto certs = tk_test::PairingCerts::generate();
    auto [host, phone] = tk_test::stream_pair();
    phonelink::Phonelink link(std::move(host), "bench");
    // Both ends of a handshake have to run at once. launch::async forces a thread; a deferred task
    // would start only at get(), after start_session had already waited for its answer.
    auto server = std::async(std::launch::async, [&, p = std::move(phone)]() mutable {
        return tk_test::tls_accept(std::move(p), {certs.device, {}, 0});
    });
    if (!link.start_session(tk_test::pairing_file_of(certs), false)) {
        state.SkipWithError("handshake failed");
        return;
    }
    auto peer = server.get();
    std::string payload(payload_size, 'x');
    for (auto _ : state) {
        std::thread reader([&] { drain(*peer.stream, payload_size); });
        (void)link.send_raw(payload);
        reader.join();
    }
    // Counts payload bytes, not the larger number of encrypted bytes on the socket, so the three
    // rates compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload_size));
}

}  // namespace

// Wall time, because the default CPU time would leave out the reader thread's share.
BENCHMARK(BM_SocketWriteReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SendRawPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SendRawTls)->Unit(benchmark::kMillisecond)->UseRealTime();
