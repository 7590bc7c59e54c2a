#include "pairing_certs.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <memory>
#include <stdexcept>

namespace tk_test {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("certificate generation failed: ") + what);
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

KeyPtr parse_key(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

CertPtr parse_cert(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return CertPtr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

CertKey issue(const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca, int valid_days,
              CertStyle style) {
    static long serial = 1;
    KeyPtr key(style == CertStyle::rsa_sha1 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    CertPtr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    if (valid_days >= 0) {
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(valid_days) * 86400);
    } else {
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(valid_days - 1) * 86400);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(valid_days) * 86400);
    }
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    add_extension(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    check(X509_sign(cert.get(), issuer_key ? issuer_key : key.get(),
                    style == CertStyle::rsa_sha1 ? EVP_sha1() : EVP_sha256()) > 0, "sign");

    CertKey out;
    unsigned char* der = nullptr;
    int len = i2d_X509(cert.get(), &der);
    check(len > 0, "der");
    out.cert_der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    BioPtr cert_bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(cert_bio.get(), cert.get());
    out.cert_pem = bio_text(cert_bio.get());
    BioPtr key_bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    out.key_pem = bio_text(key_bio.get());
    return out;
}

}  // namespace

CertKey make_root(const std::string& common_name, CertStyle style) {
    return issue(common_name, nullptr, nullptr, true, 3650, style);
}

CertKey make_leaf(const CertKey& issuer, const std::string& common_name, int valid_days, CertStyle style) {
    CertPtr issuer_cert = parse_cert(issuer.cert_der);
    KeyPtr issuer_key = parse_key(issuer.key_pem);
    check(issuer_cert && issuer_key, "issuer");
    return issue(common_name, issuer_cert.get(), issuer_key.get(), false, valid_days, style);
}

PairingCerts PairingCerts::generate(CertStyle style) {
    PairingCerts certs;
    certs.root = make_root("Root Certification Authority", style);
    certs.host = make_leaf(certs.root, "Host", 3650, style);
    certs.device = make_leaf(certs.root, "Device Identity", 3650, style);
    return certs;
}

phonelink::PairingFile pairing_file_of(const PairingCerts& certs) {
    phonelink::PairingFile record;
    record.device_certificate = certs.device.cert_der;
    record.host_private_key = certs.host.key_pem;
    record.host_certificate = certs.host.cert_der;
    record.root_private_key = certs.root.key_pem;
    record.root_certificate = certs.root.cert_der;
    record.system_buid = "BUID";
    record.host_id = "HOST";
    return record;
}

StreamPair stream_pair() {
    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socket pair");
    // Both ends wait as long as a test or benchmark holds them; one that needs a bounded wait sets it.
    const phonelink::Patience held{std::chrono::hours(1)};
    return {std::make_unique<phonelink::SocketStream>(fds[0], "host", held),
            std::make_unique<phonelink::SocketStream>(fds[1], "phone", held)};
}

}  // namespace tk_test
