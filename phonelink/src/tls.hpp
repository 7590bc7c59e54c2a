#pragma once
// The TLS session with a phone: a client configuration built from the pairing
// record only (never the system's trust store), and the handshake over an
// existing device stream.
#include <expected>
#include <memory>
#include <string>

#include "error.hpp"
#include "pairing_file.hpp"
#include "stream.hpp"

namespace phonelink {

// A client configuration: the record's root as the only trust anchor, the
// host's certificate and key as the client identity, TLS 1.2 or later.
class TlsConfig {
public:
    struct State;
    explicit TlsConfig(std::shared_ptr<State> state) : state_(std::move(state)) {}
    const std::shared_ptr<State>& state() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

[[nodiscard]] std::expected<TlsConfig, PhonelinkError> create_client_config(const PairingFile& record);

// Makes sure the TLS library is initialised for the whole process.
void ensure_default_crypto_provider();

// Runs the client handshake over `inner`, presenting `server_name`. The phone's
// certificate is accepted when it is exactly the record's device certificate or
// chains to the record's root; its names are never compared with `server_name`.
// `inner` is consumed either way; a failure is the Socket error.
[[nodiscard]] std::expected<Stream, PhonelinkError> tls_connect(Stream inner, const TlsConfig& config,
                                                  const std::string& server_name);

}  // namespace phonelink
