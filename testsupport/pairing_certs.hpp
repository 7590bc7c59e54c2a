#pragma once
// Certificates and keys for a simulated phone: a root authority, the host's
// identity and the phone's, as a pairing record holds them.
#include <string>

#include "pairing_file.hpp"
#include "stream.hpp"

namespace tk_test {

struct CertKey {
    std::string cert_der;
    std::string cert_pem;
    std::string key_pem;
};

// How a certificate is made: a quick P-256 key signed with SHA-256, or the RSA
// keys and SHA-1 signatures that the pairing records of real phones carry.
enum class CertStyle { ec_sha256, rsa_sha1 };

// A self-signed authority.
CertKey make_root(const std::string& common_name, CertStyle style = CertStyle::ec_sha256);
// A certificate issued by `issuer`; `valid_days` may be negative for one that has expired.
CertKey make_leaf(const CertKey& issuer, const std::string& common_name, int valid_days = 3650,
                  CertStyle style = CertStyle::ec_sha256);

struct PairingCerts {
    CertKey root;
    CertKey host;
    CertKey device;

    static PairingCerts generate(CertStyle style = CertStyle::ec_sha256);
};

// A pairing record holding these certificates and the host key, as the TLS session uses it.
phonelink::PairingFile pairing_file_of(const PairingCerts& certs);

// Two connected device streams (a Unix socket pair): the host's end and the phone's, each with
// an hour's patience.
struct StreamPair {
    phonelink::Stream host;
    phonelink::Stream phone;
};
StreamPair stream_pair();

}  // namespace tk_test
