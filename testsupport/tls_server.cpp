/*
 * Runs the server half of a TLS handshake over any phonelink stream and returns the session as
 * another such stream. A custom OpenSSL BIO carries the encrypted bytes to and from the inner
 * stream, while ServerStream exposes the decrypted side. tls_accept fills a context from the
 * options, gives it to a ServerStream and completes the handshake before handing that stream out.
 */
#include "tls_server.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace tk_test {

namespace {

// Borrowed by the BIO: ServerStream owns both this state and the stream it points to.
struct BioState {
    phonelink::ReadWrite* stream;
};

// A short write is passed on through *written. Returning 0 with the retry flags cleared tells
// OpenSSL that the failure is final.
int bio_write(BIO* bio, const char* data, size_t len, size_t* written) {
    BIO_clear_retry_flags(bio);
    auto put = static_cast<BioState*>(BIO_get_data(bio))->stream->write(std::string_view(data, len));
    if (!put) return 0;
    *written = *put;
    return 1;
}

int bio_read(BIO* bio, char* data, size_t len, size_t* read) {
    BIO_clear_retry_flags(bio);
    auto got = static_cast<BioState*>(BIO_get_data(bio))->stream->read(std::span<char>(data, len));
    // End of stream and a read error look the same to OpenSSL here: both fail without a retry.
    if (!got || *got == 0) return 0;
    *read = *got;
    return 1;
}

// OpenSSL flushes the BIO while handshaking, so flush has to report success even though nothing is
// buffered here.
long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* bio) {
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
}

// The method table is built once, on first use, and shared by all sessions.
BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "simulated phone");
        BIO_meth_set_write_ex(made, bio_write);
        BIO_meth_set_read_ex(made, bio_read);
        BIO_meth_set_ctrl(made, bio_ctrl);
        BIO_meth_set_create(made, bio_create);
        return made;
    }();
    return m;
}

// Drains this thread's OpenSSL error queue, oldest entry first; the text is empty when nothing was
// queued.
std::string errors() {
    std::string out;
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof(buf));
        out += buf;
        out += "; ";
    }
    return out;
}

class ServerStream : public phonelink::ReadWrite {
public:
    // inner_ is declared before state_, so it already holds the stream when its raw pointer is
    // taken.
    ServerStream(phonelink::Stream inner, SSL_CTX* ctx) : inner_(std::move(inner)), state_{inner_.get()} {
        ssl_ = SSL_new(ctx);
        BIO* bio = BIO_new(method());
        BIO_set_data(bio, &state_);
        // One BIO serves both directions, and the session takes over its single reference, so
        // SSL_free releases it too.
        SSL_set_bio(ssl_, bio, bio);
    }
    ~ServerStream() override { SSL_free(ssl_); }

    SSL* ssl() { return ssl_; }

    std::expected<std::size_t, std::error_code> read(std::span<char> buffer) override {
        std::size_t got = 0;
        if (SSL_read_ex(ssl_, buffer.data(), buffer.size(), &got) == 1) return got;
        // A close notification from the peer becomes a normal end of stream, 0 bytes; any other
        // failure is reported as a reset connection. The error queue is cleared only after
        // SSL_get_error, which inspects it.
        if (SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN) return 0;
        ERR_clear_error();
        return std::unexpected(std::make_error_code(std::errc::connection_reset));
    }
    std::expected<std::size_t, std::error_code> write(std::string_view bytes) override {
        std::size_t put = 0;
        if (bytes.empty()) return 0;
        if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &put) == 1) return put;
        ERR_clear_error();
        return std::unexpected(std::make_error_code(std::errc::connection_reset));
    }
    std::expected<void, std::error_code> flush() override { return {}; }
    std::expected<void, std::error_code> shutdown() override {
        // The close notification travels through inner_, so it has to be sent before inner_ is
        // shut down. One call sends it without waiting for the peer's answer.
        SSL_shutdown(ssl_);
        return inner_->shutdown();
    }
    std::string describe() const override { return "ServerTls"; }
    void set_patience(phonelink::Patience patience) override { inner_->set_patience(patience); }

private:
    phonelink::Stream inner_;
    BioState state_;
    SSL* ssl_ = nullptr;
};

}  // namespace

TlsServerResult tls_accept(phonelink::Stream plain, const TlsServerOptions& options) {
    TlsServerResult result;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // A phone judges certificates by its own rules, not by OpenSSL's security
    // levels: it takes the SHA-1 signatures of its pairing record.
    SSL_CTX_set_security_level(ctx, 0);
    {
        // d2i_X509 advances the pointer it is given, hence the local copy.
        const auto* p = reinterpret_cast<const unsigned char*>(options.identity.cert_der.data());
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(options.identity.cert_der.size()));
        BIO* bio = BIO_new_mem_buf(options.identity.key_pem.data(), static_cast<int>(options.identity.key_pem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        SSL_CTX_use_certificate(ctx, cert);
        SSL_CTX_use_PrivateKey(ctx, key);
        // The context holds its own references by now, so the local ones are released.
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(bio);
    }
    if (options.max_version) {
        // A minimum of 0 means the lowest version the library supports; a higher default minimum
        // could otherwise exclude an old max_version.
        SSL_CTX_set_min_proto_version(ctx, 0);
        SSL_CTX_set_max_proto_version(ctx, options.max_version);
    }
    if (options.client_root_der) {
        const auto* p = reinterpret_cast<const unsigned char*>(options.client_root_der->data());
        X509* root = d2i_X509(nullptr, &p, static_cast<long>(options.client_root_der->size()));
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), root);
        X509_free(root);
        // SSL_VERIFY_PEER alone would let a client without a certificate through; the second flag
        // makes the handshake fail.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    auto stream = std::make_unique<ServerStream>(std::move(plain), ctx);
    SSL_CTX_free(ctx);  // the session keeps its own reference
    if (SSL_accept(stream->ssl()) != 1) {
        result.error = errors();
        return result;
    }
    // The name is null when the client sent none, and server_name then stays empty.
    if (const char* name = SSL_get_servername(stream->ssl(), TLSEXT_NAMETYPE_host_name)) result.server_name = name;
    result.stream = std::move(stream);
    return result;
}

}  // namespace tk_test
