#include "pairing_file.hpp"

#include <gtest/gtest.h>

#include "pairing_certs.hpp"

using phonelink::ensure_pem_headers;
using phonelink::pem_decode;

namespace {

std::string not_utf8(std::size_t n) { return std::string(n, '\xff'); }

TEST(EnsurePemHeaders, RawBytesAreEncodedInLinesOf64) {
    EXPECT_EQ(ensure_pem_headers(not_utf8(48), "CERTIFICATE"),
              "-----BEGIN CERTIFICATE-----\n" + std::string(64, '/') + "\n-----END CERTIFICATE-----");
    EXPECT_EQ(ensure_pem_headers(not_utf8(49), "CERTIFICATE"),
              "-----BEGIN CERTIFICATE-----\n" + std::string(64, '/') + "\n/w==\n-----END CERTIFICATE-----");
    EXPECT_EQ(ensure_pem_headers("", "CERTIFICATE"), "-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----");
}

TEST(EnsurePemHeaders, PemIsKeptAndBareBase64IsRewrapped) {
    std::string pem = "-----BEGIN X-----\nAAAA\n-----END X-----\n";
    EXPECT_EQ(ensure_pem_headers(pem, "CERTIFICATE"), pem);
    // Blanks, carriage returns and line feeds go; a tab stays.
    EXPECT_EQ(ensure_pem_headers("AA AA\r\nBB\tBB", "CERTIFICATE"),
              "-----BEGIN CERTIFICATE-----\nAAAABB\tBB\n-----END CERTIFICATE-----");
    // A begin line without an end line is not PEM, and "-" is not base64: the bytes are encoded.
    EXPECT_EQ(ensure_pem_headers("-----BEGIN", "CERTIFICATE"),
              "-----BEGIN CERTIFICATE-----\nLS0tLS1CRUdJTg==\n-----END CERTIFICATE-----");
}

TEST(PemDecode, AllCertificateFormsDecodeToTheSameDer) {
    auto cert = tk_test::make_root("Root");
    std::string bare = cert.cert_pem;
    bare = bare.substr(bare.find('\n') + 1);
    bare = bare.substr(0, bare.find("-----END"));
    std::string compact;
    for (char c : bare)
        if (c != '\n') compact += c;
    std::string broken76;
    for (std::size_t i = 0; i < compact.size(); i += 76) broken76 += compact.substr(i, 76) + "\r\n";

    for (const std::string& form : {cert.cert_pem, cert.cert_der, broken76}) {
        auto der = pem_decode(ensure_pem_headers(form, "CERTIFICATE"), "CERTIFICATE");
        ASSERT_TRUE(der.has_value()) << der.error();
        EXPECT_EQ(*der, cert.cert_der);
    }
}

TEST(PemDecode, SkipsOtherBlocksAndRefusesBrokenOnes) {
    std::string two = "-----BEGIN KEY-----\nAAAA\n-----END KEY-----\n-----BEGIN CERTIFICATE-----\nAAEC\n"
                      "-----END CERTIFICATE-----\n";
    EXPECT_EQ(pem_decode(two, "CERTIFICATE").value(), std::string("\x00\x01\x02", 3));
    EXPECT_FALSE(pem_decode("-----BEGIN CERTIFICATE-----\nAAEC\n", "CERTIFICATE"));
    EXPECT_FALSE(pem_decode("-----BEGIN CERTIFICATE-----\nA*EC\n-----END CERTIFICATE-----", "CERTIFICATE"));
    EXPECT_FALSE(pem_decode("-----BEGIN KEY-----\nAAAA\n-----END KEY-----", "CERTIFICATE"));
}

}  // namespace
