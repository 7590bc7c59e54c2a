#pragma once
// The pairing record that a Mac and a phone exchanged when the user tapped
// Trust: certificates, the host's private keys and identifiers. It holds private
// keys: nothing here prints or logs them, and they are wiped when dropped.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace phonelink {

// Every entry as it came from the property list.
struct RawPairingFile {
    std::string device_certificate;
    std::string host_private_key;
    std::string host_certificate;
    std::string root_private_key;
    std::string root_certificate;
    std::string system_buid;
    std::string host_id;
    std::optional<std::string> escrow_bag;
    std::string wifi_mac_address;
    std::optional<std::string> udid;

    RawPairingFile() = default;
    RawPairingFile(const RawPairingFile&) = default;
    RawPairingFile(RawPairingFile&&) noexcept = default;
    RawPairingFile& operator=(const RawPairingFile&) = default;
    RawPairingFile& operator=(RawPairingFile&&) noexcept = default;
    ~RawPairingFile();
};

struct PairingFile {
    std::string device_certificate;  // DER
    std::string host_private_key;    // as read (PEM text), parsed only when TLS starts
    std::string host_certificate;    // DER
    std::string root_private_key;    // as read
    std::string root_certificate;    // DER
    std::string system_buid;
    std::string host_id;
    std::optional<std::string> escrow_bag;
    std::string wifi_mac_address;
    std::optional<std::string> udid;

    PairingFile() = default;
    PairingFile(const PairingFile&) = default;
    PairingFile(PairingFile&&) noexcept = default;
    PairingFile& operator=(const PairingFile&) = default;
    PairingFile& operator=(PairingFile&&) noexcept = default;
    ~PairingFile();

    // A whole property list (XML or binary) as the daemon hands it out.
    [[nodiscard]] static std::expected<PairingFile, PhonelinkError> from_bytes(std::string_view bytes);
};

// Decodes the three certificates to DER; the error is the PEM reader's reason.
[[nodiscard]] std::expected<PairingFile, std::string> try_from(RawPairingFile raw);

// Brings PEM text, bare base64 text or raw DER to PEM with the given block label.
std::string ensure_pem_headers(std::string_view bytes, std::string_view label);

// The DER of the first PEM block with this label (other blocks are skipped).
[[nodiscard]] std::expected<std::string, std::string> pem_decode(std::string_view text, std::string_view label);

}  // namespace phonelink
