/*
 * Runs complete TLS handshakes between the client code and a test server to fix which phone
 * certificates are accepted: one that chains to the pairing record's root, or one identical to the
 * record's device certificate. Each test alters its own copy of a record, and handshake() turns it
 * into a client configuration, runs both ends at once and returns both results. Errors in the
 * record itself are tested without a connection.
 */
#include "tls.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <future>

#include "pairing_certs.hpp"
#include "tls_server.hpp"

using phonelink::PhonelinkError;
using Kind = PhonelinkError::Kind;

namespace {

// Generated on the first call and then shared by the tests, which is why it is handed out as
// const.
const tk_test::PairingCerts& certs() {
    static const auto generated = tk_test::PairingCerts::generate();
    return generated;
}

// Holds both results so that a test can see either side's error, and keeps the streams open for an
// exchange of bytes.
struct Outcome {
    std::expected<phonelink::Stream, PhonelinkError> client;
    tk_test::TlsServerResult server;
};

Outcome handshake(const phonelink::PairingFile& record, const tk_test::TlsServerOptions& server_options) {
    auto config = phonelink::create_client_config(record);
    // Thrown before the server thread starts, so a bad record is not mistaken for a refused
    // handshake.
    if (!config) throw std::runtime_error("config: " + config.error().message());
    auto [client, server] = tk_test::stream_pair();
    // Both ends must run at once, as each waits for the other's messages. The options are captured
    // by reference, which holds because get() below waits for the thread before the function
    // returns.
    auto server_side = std::async(std::launch::async, [&, s = std::move(server)]() mutable {
        return tk_test::tls_accept(std::move(s), server_options);
    });
    auto result = phonelink::tls_connect(std::move(client), *config, "Device");
    auto server_result = server_side.get();
    return {std::move(result), std::move(server_result)};
}

TEST(Tls, AcceptsAPhoneCertificateThatChainsToTheRecordRoot) {
    auto record = tk_test::pairing_file_of(certs());
    // With a different leaf in the record, the exact match cannot succeed, so only the chain to
    // the root can explain the acceptance.
    record.device_certificate = tk_test::make_leaf(certs().root, "Other").cert_der;  // not pinned
    auto out = handshake(record, {certs().device, certs().root.cert_der});
    ASSERT_TRUE(out.client.has_value()) << out.client.error().cause();
    ASSERT_TRUE(out.server.stream) << out.server.error;
    EXPECT_EQ(out.server.server_name, "Device");

    // Bytes pass through in both directions.
    ASSERT_TRUE(phonelink::write_all(**out.client, "ping"));
    EXPECT_EQ(phonelink::read_exact(*out.server.stream, 4).value(), "ping");
    ASSERT_TRUE(phonelink::write_all(*out.server.stream, "pong"));
    EXPECT_EQ(phonelink::read_exact(**out.client, 4).value(), "pong");
}

TEST(Tls, AcceptsTheExactDeviceCertificateEvenOutsideTheChain) {
    auto stranger = tk_test::make_root("Device");  // self-signed, other root
    auto record = tk_test::pairing_file_of(certs());
    record.device_certificate = stranger.cert_der;
    auto out = handshake(record, {stranger, {}});
    EXPECT_TRUE(out.client.has_value());

    // This leaf has the right root but is already expired. Being identical to the record's
    // certificate is enough, while the same kind of leaf is refused below when it is not the
    // pinned one.
    auto expired = tk_test::make_leaf(certs().root, "Device", -10);
    record.device_certificate = expired.cert_der;
    EXPECT_TRUE(handshake(record, {expired, {}}).client.has_value());
}

TEST(Tls, WorksWithTheSha1SignedRsaCertificatesOfRealPairingRecords) {
    static const auto mac_made = tk_test::PairingCerts::generate(tk_test::CertStyle::rsa_sha1);
    auto record = tk_test::pairing_file_of(mac_made);
    // The same certificates must work both with no version named and with the server held to TLS
    // 1.2.
    for (int max_version : {0, TLS1_2_VERSION}) {
        auto out = handshake(record, {mac_made.device, mac_made.root.cert_der, max_version});
        ASSERT_TRUE(out.client.has_value()) << out.client.error().cause();
        ASSERT_TRUE(out.server.stream) << out.server.error;
        ASSERT_TRUE(phonelink::write_all(**out.client, "ping"));
        EXPECT_EQ(phonelink::read_exact(*out.server.stream, 4).value(), "ping");
    }
}

TEST(Tls, RefusesPhonesThatNeitherMatchNorChain) {
    struct Case {
        const char* name;
        tk_test::CertKey server;
        int max_version;
    };
    auto other_root = tk_test::make_root("Other root");
    // The first three present a certificate that is not the pinned one and has a foreign root, is
    // its own root, or has expired. The last presents the right certificate, so only the protocol
    // version can cause its refusal.
    const Case cases[] = {
        {"other root", tk_test::make_leaf(other_root, "Device"), 0},
        {"self-signed", tk_test::make_root("Device"), 0},
        {"expired", tk_test::make_leaf(certs().root, "Device", -10), 0},
        {"TLS 1.1 only", certs().device, TLS1_1_VERSION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = tk_test::pairing_file_of(certs());
        if (c.max_version == 0) record.device_certificate = certs().device.cert_der;  // pinned is another one
        auto out = handshake(record, {c.server, {}, c.max_version});
        ASSERT_FALSE(out.client.has_value());
        EXPECT_EQ(out.client.error().kind(), Kind::Socket);
        // The message is the same for all the causes; the tests above print cause() for the
        // detail.
        EXPECT_EQ(out.client.error().message(), "device socket io failed");
    }
}

TEST(Tls, ConfigurationErrors) {
    auto record = tk_test::pairing_file_of(certs());
    record.host_private_key = "not a key";
    EXPECT_EQ(phonelink::create_client_config(record).error().kind(), Kind::PemParseFailed);

    record = tk_test::pairing_file_of(certs());
    // A bad root is reported as a TLS error, not as the PEM parse error that a bad private key
    // gives.
    record.root_certificate = "garbage";
    EXPECT_EQ(phonelink::create_client_config(record).error().kind(), Kind::Tls);

    record = tk_test::pairing_file_of(certs());
    // This key parses correctly, so the failure can come only from comparing it with the host
    // certificate.
    record.host_private_key = certs().device.key_pem;  // does not match the host certificate
    auto mismatch = phonelink::create_client_config(record);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message(), "TLS error");
}

}  // namespace
