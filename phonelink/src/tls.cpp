/*
 * Turns a pairing record into an OpenSSL client context and runs TLS sessions over an already open
 * device stream. create_client_config fills a shared State, which tls_connect hands to a TlsStream
 * before starting its handshake. OpenSSL then reaches the device through a custom BIO whose
 * callbacks call the inner stream and leave its error code in a BioState, where the session looks
 * when an operation fails. The context holds plain pointers to the State, so each session shares
 * ownership of it. A stream is usable for reading and writing once its handshake has succeeded.
 */
#include "tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>

namespace phonelink {

// Owns the context and what its callbacks need. The security and verify callbacks receive this
// object's raw address, so it must stay at one place in memory and outlive every session made from
// ctx.
struct TlsConfig::State {
    using SecurityCallback = int (*)(const SSL*, const SSL_CTX*, int, int, int, void*, void*);

    SSL_CTX* ctx = nullptr;
    std::string device_certificate;  // DER, accepted as the phone's certificate as it is
    SecurityCallback library_security = nullptr;

    // SSL_CTX_free accepts null, so a State whose context could not be created is destroyed
    // without a special case.
    ~State() { SSL_CTX_free(ctx); }
};

namespace {

// The TLS library's queued reasons, oldest first, as one text.
std::string take_openssl_errors() {
    std::string out;
    // ERR_get_error removes the entry it returns, so the loop also empties this thread's queue; an
    // empty queue gives an empty text.
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof(buf));
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Accepts exactly one certificate. d2i_X509 moves p past what it consumed, so p short of the end
// means trailing bytes: a 900-byte certificate in a 904-byte string stops 4 bytes early and gives
// null.
X509Ptr parse_der(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        X509_free(cert);
        return nullptr;
    }
    return X509Ptr(cert);
}

// Encodes the certificate into a buffer OpenSSL allocates, copied and then released here. An
// encoding failure gives an empty string, which is why the caller must not treat two empty strings
// as a match.
std::string der_of(X509* cert) {
    unsigned char* out = nullptr;
    int len = i2d_X509(cert, &out);
    if (len <= 0) return {};
    std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
    OPENSSL_free(out);
    return der;
}

// Pairing records sign the host's certificate with SHA-1, which OpenSSL's
// security levels refuse for a certificate of our own. The phone alone judges
// that certificate; every other check keeps the library's rule.
int pairing_security(const SSL* ssl, const SSL_CTX* ctx, int op, int bits, int nid, void* other, void* ex) {
    // The comparison is exact on purpose: for a peer's certificate OpenSSL sets an extra
    // SSL_SECOP_PEER bit in op, so that case falls through to the library's callback.
    if (op == SSL_SECOP_CA_MD) return 1;
    const auto* state = static_cast<const TlsConfig::State*>(ex);
    return state->library_security(ssl, ctx, op, bits, nid, other, ex);
}

// Refuses to ask for a pass phrase: an encrypted key is not a usable host key.
int no_passphrase(char*, int, int, void*) { return -1; }

// Replaces OpenSSL's whole chain check. A leaf whose DER equals the recorded device certificate
// passes without a chain being built; any other leaf goes to X509_verify_cert, which uses the root
// in the context's store.
int verify_phone_certificate(X509_STORE_CTX* store_ctx, void* arg) {
    const auto* state = static_cast<const TlsConfig::State*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
    if (leaf && !state->device_certificate.empty() && der_of(leaf) == state->device_certificate) {
        // The stored result is what SSL_get_verify_result reports later, so it is set to agree
        // with the return value.
        X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
        return 1;
    }
    return X509_verify_cert(store_ctx) > 0 ? 1 : 0;
}

// The BIO through which OpenSSL reads and writes the device stream beneath.
struct BioState {
    ReadWrite* stream;
    // BIO callbacks can return only a status number, so the stream's real error code is kept here
    // for TlsStream to pick up.
    std::error_code error;
};

// A short write is reported as success with the smaller count, and OpenSSL sends the remainder in
// another call. The retry flags are cleared first so that a failure is not taken for a request to
// try again.
int bio_write(BIO* bio, const char* data, size_t len, size_t* written) {
    auto* state = static_cast<BioState*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    auto put = state->stream->write(std::string_view(data, len));
    if (!put) {
        state->error = put.error();
        return 0;
    }
    *written = *put;
    return 1;
}

int bio_read(BIO* bio, char* data, size_t len, size_t* read) {
    auto* state = static_cast<BioState*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    auto got = state->stream->read(std::span<char>(data, len));
    if (!got) {
        state->error = got.error();
        return 0;
    }
    *read = *got;
    return *got > 0 ? 1 : 0;
}

long bio_ctrl(BIO* bio, int cmd, long, void*) {
    if (cmd != BIO_CTRL_FLUSH) return 0;
    auto* state = static_cast<BioState*>(BIO_get_data(bio));
    // OpenSSL flushes its write BIO while sending handshake messages and counts a result of 0 as
    // failure, so the flush goes to the device stream and its outcome comes back.
    auto flushed = state->stream->flush();
    if (!flushed) state->error = flushed.error();
    return flushed ? 1 : 0;
}

int bio_create(BIO* bio) {
    // OpenSSL refuses to read or write through a BIO that is not marked initialised. The stream
    // pointer is attached afterwards, in handshake.
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* stream_bio_method() {
    // Built once for the process, on first use, because each BIO_get_new_index call takes another
    // type number. Initialisation of a local static is thread-safe, and the method is kept until
    // exit.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "phonelink stream");
        BIO_meth_set_write_ex(m, bio_write);
        BIO_meth_set_read_ex(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
        return m;
    }();
    return method;
}

class TlsStream : public ReadWrite {
public:
    TlsStream(Stream inner, std::shared_ptr<TlsConfig::State> config)
        : inner_(std::move(inner)), config_(std::move(config)), bio_state_{inner_.get(), {}} {}
    // This body runs before the members are destroyed, so the session and its BIO are gone before
    // the inner stream and the State they point to. SSL_free accepts null, which covers a session
    // that was never created.
    ~TlsStream() override { SSL_free(ssl_); }
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    std::expected<void, PhonelinkError> handshake(const std::string& server_name) {
        ssl_ = SSL_new(config_->ctx);
        BIO* bio = ssl_ ? BIO_new(stream_bio_method()) : nullptr;
        if (!bio) return std::unexpected(failure("cannot create the TLS session"));
        // The BIO keeps the address of a member, so this object must not move afterwards; copying
        // is deleted and tls_connect builds it on the heap.
        BIO_set_data(bio, &bio_state_);
        // The one BIO serves both directions, and the session now owns it, so it is never freed
        // separately.
        SSL_set_bio(ssl_, bio, bio);
        SSL_set_tlsext_host_name(ssl_, server_name.c_str());
        // The error queue belongs to the thread, not the session. Entries left by earlier calls
        // would end up in the reason text, and in read they could mislead SSL_get_error.
        ERR_clear_error();
        if (SSL_connect(ssl_) != 1) {
            std::string reason = take_openssl_errors();
            // The queue only says that verification failed; the verify result adds the cause, such
            // as an expired certificate, in parentheses.
            long verify = SSL_get_verify_result(ssl_);
            if (verify != X509_V_OK) reason += fmt::format(" ({})", X509_verify_cert_error_string(verify));
            return std::unexpected(failure(reason));
        }
        return {};
    }

    std::expected<std::size_t, std::error_code> read(std::span<char> buffer) override {
        std::size_t got = 0;
        ERR_clear_error();
        if (SSL_read_ex(ssl_, buffer.data(), buffer.size(), &got) == 1) return got;
        int err = SSL_get_error(ssl_, 0);
        // The peer closed the TLS session with a close_notify, which readers see as 0 bytes, the
        // end of the stream.
        if (err == SSL_ERROR_ZERO_RETURN) return 0;
        return std::unexpected(io_error());
    }

    std::expected<std::size_t, std::error_code> write(std::string_view bytes) override {
        if (bytes.empty()) return 0;
        std::size_t put = 0;
        ERR_clear_error();
        if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &put) == 1) return put;
        return std::unexpected(io_error());
    }

    std::expected<void, std::error_code> flush() override { return inner_->flush(); }

    // The close_notify alert travels through the inner stream, so it has to be sent before that
    // stream is shut down. The peer's own alert is not waited for.
    std::expected<void, std::error_code> shutdown() override {
        SSL_shutdown(ssl_);
        return inner_->shutdown();
    }

    std::string describe() const override { return "TlsStream(" + inner_->describe() + ")"; }
    void set_patience(Patience patience) override { inner_->set_patience(patience); }

private:
    // Prefers the device stream's own code, such as a timeout, and falls back to protocol_error
    // when the fault lies in TLS itself.
    PhonelinkError failure(const std::string& reason) const {
        auto code = bio_state_.error ? bio_state_.error : std::make_error_code(std::errc::protocol_error);
        return PhonelinkError::socket(code, reason);
    }

    std::error_code io_error() {
        ERR_clear_error();
        return bio_state_.error ? bio_state_.error : std::make_error_code(std::errc::protocol_error);
    }

    Stream inner_;
    std::shared_ptr<TlsConfig::State> config_;
    // Declared after inner_ because its initialiser takes inner_.get(); members are initialised in
    // declaration order.
    BioState bio_state_;
    SSL* ssl_ = nullptr;
};

}  // namespace

void ensure_default_crypto_provider() { OPENSSL_init_ssl(0, nullptr); }

std::expected<TlsConfig, PhonelinkError> create_client_config(const PairingFile& record) {
    ERR_clear_error();
    auto state = std::make_shared<TlsConfig::State>();
    state->ctx = SSL_CTX_new(TLS_client_method());
    if (!state->ctx) return std::unexpected(PhonelinkError::tls(take_openssl_errors()));
    SSL_CTX* ctx = state->ctx;
    state->library_security = SSL_CTX_get_security_callback(ctx);
    SSL_CTX_set0_security_ex_data(ctx, state.get());
    // Must be installed before SSL_CTX_use_certificate below, which already applies the security
    // check to the host's certificate.
    SSL_CTX_set_security_callback(ctx, pairing_security);

    // The record's root is the only trust anchor: the system's store is never loaded.
    X509Ptr root = parse_der(record.root_certificate);
    // The store takes its own reference, so root may release its one at the end of this function.
    if (!root || X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), root.get()) != 1)
        return std::unexpected(PhonelinkError::tls("root certificate rejected: " + take_openssl_errors()));

    BIO* key_bio = BIO_new_mem_buf(record.host_private_key.data(), static_cast<int>(record.host_private_key.size()));
    // With no callback at all, OpenSSL would prompt on the terminal for an encrypted key;
    // no_passphrase makes the read fail instead, and the result is PemParseFailed.
    EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, no_passphrase, nullptr) : nullptr;
    BIO_free(key_bio);
    if (!key) {
        ERR_clear_error();
        return std::unexpected(PhonelinkError(PhonelinkError::Kind::PemParseFailed));
    }
    X509Ptr host = parse_der(record.host_certificate);
    bool identity_ok = host && SSL_CTX_use_certificate(ctx, host.get()) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
                       SSL_CTX_check_private_key(ctx) == 1;
    // The context holds its own reference to the key by now, so this one is released whether or
    // not the identity was accepted.
    EVP_PKEY_free(key);
    if (!identity_ok) return std::unexpected(PhonelinkError::tls("host identity rejected: " + take_openssl_errors()));

    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        return std::unexpected(PhonelinkError::tls(take_openssl_errors()));
    // The phones' records use their root as an anchor whether or not it signs itself.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    if (!param || X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN) != 1)
        return std::unexpected(PhonelinkError::tls_verifier_build(take_openssl_errors()));
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    state->device_certificate = record.device_certificate;
    // With SSL_VERIFY_PEER a client aborts the handshake when the verify callback returns 0;
    // without it the callback's verdict would not stop the connection.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verify_phone_certificate, state.get());
    return TlsConfig(std::move(state));
}

std::expected<Stream, PhonelinkError> tls_connect(Stream inner, const TlsConfig& config,
                                                  const std::string& server_name) {
    auto stream = std::make_unique<TlsStream>(std::move(inner), config.state());
    if (auto done = stream->handshake(server_name); !done) return std::unexpected(done.error());
    return stream;
}

}  // namespace phonelink
