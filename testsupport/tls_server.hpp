#pragma once
// The phone's side of a TLS session, for the simulated phone: a server
// handshake over a plain device stream, which it takes over.
#include <memory>
#include <optional>
#include <string>

#include "pairing_certs.hpp"
#include "stream.hpp"

namespace tk_test {

struct TlsServerOptions {
    CertKey identity;                            // the certificate the phone presents
    std::optional<std::string> client_root_der;  // when set, the host must present a certificate of this root
    int max_version = 0;                         // e.g. TLS1_1_VERSION for a phone too old to speak 1.2
};

struct TlsServerResult {
    phonelink::Stream stream;  // null when the handshake failed
    std::string server_name;   // the name the client presented
    std::string error;
};

TlsServerResult tls_accept(phonelink::Stream plain, const TlsServerOptions& options);

}  // namespace tk_test
