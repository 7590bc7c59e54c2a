/*
 * Checks how pairing records are read, from the PEM helpers up to the whole file.
 * ensure_pem_headers() turns raw DER, bare base64 or finished PEM into PEM text, and pem_decode()
 * takes the DER back out of it, which is how a record may hold certificates in different forms.
 * The second half changes one good record in various ways and passes it through
 * PairingFile::from_bytes(), which either gives a complete file or one of two messages: one for a
 * record of the wrong shape, one for a certificate that cannot be decoded.
 */
#include "pairing_file.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/plist.hpp"

#include "pairing_certs.hpp"

using phonelink::ensure_pem_headers;
using phonelink::pem_decode;

namespace {

// The byte 0xff cannot occur in UTF-8, so the input cannot pass for PEM or base64 text. Its bits
// are all ones, so each full group of six encodes to '/', which makes the expected output easy to
// write.
std::string not_utf8(std::size_t n) { return std::string(n, '\xff'); }

TEST(EnsurePemHeaders, RawBytesAreEncodedInLinesOf64) {
    // 48 bytes give exactly 64 characters, one full line with no blank line after it. The 49th
    // byte below starts a second line, "/w==".
    EXPECT_EQ(ensure_pem_headers(not_utf8(48), "CERTIFICATE"),
              "-----BEGIN CERTIFICATE-----\n" + std::string(64, '/') + "\n-----END CERTIFICATE-----");
    EXPECT_EQ(ensure_pem_headers(not_utf8(49), "CERTIFICATE"),
              "-----BEGIN CERTIFICATE-----\n" + std::string(64, '/') + "\n/w==\n-----END CERTIFICATE-----");
    EXPECT_EQ(ensure_pem_headers("", "CERTIFICATE"), "-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----");
}

TEST(EnsurePemHeaders, PemIsKeptAndBareBase64IsRewrapped) {
    std::string pem = "-----BEGIN X-----\nAAAA\n-----END X-----\n";
    // The label X differs from the one asked for, and the text still comes back unchanged, final
    // newline included.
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
    // Drops the BEGIN line, and the next step cuts at the END line, leaving the base64 with its
    // line breaks.
    bare = bare.substr(bare.find('\n') + 1);
    bare = bare.substr(0, bare.find("-----END"));
    std::string compact;
    for (char c : bare)
        if (c != '\n') compact += c;
    std::string broken76;
    // Lines of 76 characters with CRLF endings and no PEM markers: the form that has to be
    // rewrapped before it can be decoded.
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
    // AAEC decodes to the bytes 0, 1 and 2. The length 3 is given because the leading zero byte
    // would otherwise end the string at once.
    EXPECT_EQ(pem_decode(two, "CERTIFICATE").value(), std::string("\x00\x01\x02", 3));
    // Refused in turn: a block without its END line, a character outside the base64 alphabet, and
    // a text whose only block has another label.
    EXPECT_FALSE(pem_decode("-----BEGIN CERTIFICATE-----\nAAEC\n", "CERTIFICATE"));
    EXPECT_FALSE(pem_decode("-----BEGIN CERTIFICATE-----\nA*EC\n-----END CERTIFICATE-----", "CERTIFICATE"));
    EXPECT_FALSE(pem_decode("-----BEGIN KEY-----\nAAAA\n-----END KEY-----", "CERTIFICATE"));
}

}  // namespace

namespace {

namespace plist = tk_core::plist;

// Generated once and shared by the tests here. A new set on each call would not match the
// certificates that full_record() has put into the record.
const tk_test::PairingCerts& certs() {
    static const auto generated = tk_test::PairingCerts::generate();
    return generated;
}

// A record that loads without errors, with certificates in both PEM and DER form. Each caller gets
// its own copy to change.
plist::Dict full_record() {
    plist::Dict d;
    d.set("DeviceCertificate", plist::Data{certs().device.cert_pem});
    d.set("HostPrivateKey", plist::Data{certs().host.key_pem});
    d.set("HostCertificate", plist::Data{certs().host.cert_der});  // raw DER
    d.set("RootPrivateKey", plist::Data{certs().root.key_pem});
    d.set("RootCertificate", plist::Data{certs().root.cert_pem});
    d.set("SystemBUID", "BUID-1");
    d.set("HostID", "HOST-1");
    d.set("EscrowBag", plist::Data{"bag"});
    d.set("WiFiMACAddress", "a4:83:e7:00:11:22");
    d.set("UDID", "UDID-1");
    return d;
}

std::expected<phonelink::PairingFile, phonelink::PhonelinkError> read(const plist::Dict& d, bool binary = false) {
    auto bytes = binary ? plist::write_binary(plist::Value(d)) : plist::write_xml(plist::Value(d));
    return phonelink::PairingFile::from_bytes(bytes.value());
}

// Shared by input that is not a property list, a missing or duplicate key and an entry of the
// wrong type.
constexpr const char* parse_error = "unexpected response from device: failed to parse raw pairing file from bytes";

TEST(PairingFileFromBytes, ReadsEveryFormOfARecord) {
    for (bool binary : {false, true}) {
        auto file = read(full_record(), binary);
        ASSERT_TRUE(file) << file.error().message();
        // Certificates come out as DER whichever form went in, while the private key keeps the
        // text it had.
        EXPECT_EQ(file->device_certificate, certs().device.cert_der);
        EXPECT_EQ(file->host_certificate, certs().host.cert_der);
        EXPECT_EQ(file->root_certificate, certs().root.cert_der);
        EXPECT_EQ(file->host_private_key, certs().host.key_pem);
        EXPECT_EQ(file->host_id, "HOST-1");
        EXPECT_EQ(file->system_buid, "BUID-1");
        EXPECT_EQ(file->escrow_bag, "bag");
        EXPECT_EQ(file->udid, "UDID-1");
    }
}

TEST(PairingFileFromBytes, OptionalAndLenientEntries) {
    auto d = full_record();
    d.erase("EscrowBag");
    d.erase("UDID");
    d.set("HostID", plist::Data{"HOST-AS-DATA"});
    // Date 0 is the property list epoch, the start of 2001. The identifiers accept more than
    // strings, and a date is taken in its written form.
    d.set("SystemBUID", plist::Date{0});
    d.set("Extra", 5);
    // The key's content is not examined while loading, so a bad one does not make the record fail
    // here.
    d.set("HostPrivateKey", plist::Data{"not a key at all"});
    auto file = read(d);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_FALSE(file->escrow_bag);
    EXPECT_FALSE(file->udid);
    EXPECT_EQ(file->host_id, "HOST-AS-DATA");
    EXPECT_EQ(file->system_buid, "2001-01-01T00:00:00Z");
}

TEST(PairingFileFromBytes, RefusedRecords) {
    struct Case {
        const char* name;
        std::function<void(plist::Dict&)> change;
        std::string error;
    };
    // Here the record has the right shape, but the PEM inside a certificate does not decode, so
    // the failure comes one step later.
    const std::string convert_error =
        "unexpected response from device: failed to convert raw pairing file into pairing file";
    const Case cases[] = {
        {"certificate as a string", [](plist::Dict& d) { d.set("DeviceCertificate", certs().device.cert_pem); },
         parse_error},
        {"no WiFiMACAddress", [](plist::Dict& d) { d.erase("WiFiMACAddress"); }, parse_error},
        {"no HostID", [](plist::Dict& d) { d.erase("HostID"); }, parse_error},
        {"HostID as non-UTF-8 data", [](plist::Dict& d) { d.set("HostID", plist::Data{"\xff\xfe"}); }, parse_error},
        {"EscrowBag as a string", [](plist::Dict& d) { d.set("EscrowBag", "bag"); }, parse_error},
        {"broken PEM", [](plist::Dict& d) { d.set("RootCertificate", plist::Data{"-----BEGIN CERTIFICATE-----\n*\n-----END CERTIFICATE-----"}); },
         convert_error},
    };
    for (const auto& c : cases) {
        // Starts from a good record each time, so a case fails for its own change and not for an
        // earlier one.
        auto d = full_record();
        c.change(d);
        auto file = read(d);
        ASSERT_FALSE(file) << c.name;
        EXPECT_EQ(file.error().message(), c.error) << c.name;
    }
    EXPECT_EQ(phonelink::PairingFile::from_bytes("not a plist").error().message(), parse_error);
    // This is a valid property list, but its top level is an array where a dictionary is needed.
    EXPECT_EQ(phonelink::PairingFile::from_bytes(plist::write_xml(plist::Value(plist::Array{})).value()).error().message(),
              parse_error);
}

TEST(PairingFileFromBytes, RefusesADuplicateKey) {
    // set() replaces the value of an existing key, so a dictionary cannot hold the duplicate; it
    // has to be put into the XML text.
    std::string xml = plist::write_xml(plist::Value(full_record())).value();
    auto at = xml.find("<key>HostID</key>");
    // Stops here if the writer's layout ever changes, since inserting at npos would throw.
    ASSERT_NE(at, std::string::npos);
    xml.insert(at, "<key>HostID</key><string>OTHER</string>");
    EXPECT_EQ(phonelink::PairingFile::from_bytes(xml).error().message(), parse_error);
}

}  // namespace
