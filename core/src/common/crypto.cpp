/*
 * Derives keys with PBKDF2, wraps and unwraps keys with AES-256, runs AES-256-CBC in place and
 * erases memory, all through OpenSSL. The public functions are thin: they check sizes or pick a
 * digest or direction, then hand over to the shared helpers pbkdf2, wrap_cipher and cbc. Failure
 * is reported as an empty optional or false, without saying which step failed. Each cipher call
 * creates its own context, so nothing is shared between calls.
 */
#include "common/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace tk_core::crypto {

namespace {

// Lets unique_ptr release the context on each early return of the helpers.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

constexpr std::size_t aes256_key_size = 32;
constexpr std::size_t aes_block = 16;
constexpr std::size_t wrap_block = 8;

// OpenSSL takes these lengths as int; a larger size would be cut or turn negative in the cast.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

std::optional<SecretBytes> pbkdf2(const EVP_MD* md, ByteView password, ByteView salt, std::uint32_t iterations,
                                  std::size_t length) {
    // Checked before the casts below, which rely on each value fitting an int. Zero iterations and
    // an empty result are refused too.
    if (iterations == 0 || iterations > static_cast<std::uint32_t>(INT_MAX) || !fits_int(password.size()) ||
        !fits_int(salt.size()) || length == 0 || !fits_int(length))
        return std::nullopt;
    SecretBytes out(length);
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                          salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations), md,
                          static_cast<int>(length), out.data()) != 1)
        return std::nullopt;
    return out;
}

// One pass of the wrap cipher over `in`; `out` must hold in.size() + 8 bytes
// (OpenSSL assumes a block of slack). Returns the bytes written, or nothing.
std::optional<std::size_t> wrap_cipher(bool encrypt, ByteView kek, ByteView in, std::uint8_t* out) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    // OpenSSL refuses wrap ciphers through this interface unless the flag is set, and it has to be
    // set before the init.
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // The null IV selects the standard check value. Unwrapping compares against it, so a wrong key
    // or altered input makes the update fail instead of yielding a wrong key.
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_wrap(), nullptr, kek.data(), nullptr, encrypt ? 1 : 0) != 1)
        return std::nullopt;
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &written, in.data(), static_cast<int>(in.size())) != 1 || written < 0)
        return std::nullopt;
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out + written, &tail) != 1) return std::nullopt;
    return static_cast<std::size_t>(written) + static_cast<std::size_t>(tail);
}

// Works in place, so a failure part way can leave `data` partly converted and its contents must
// not be used. Empty data is a whole number of blocks and succeeds.
bool cbc(bool encrypt, ByteView key, ByteView iv, std::span<std::uint8_t> data) {
    if (key.size() != aes256_key_size || iv.size() != aes_block || data.size() % aes_block != 0) return false;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
        return false;
    // With padding on, decryption would hold back the last block, so `written` would fall short of
    // n, and encryption would produce an extra block that has no room in `data`.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // The length argument is an int: go through large buffers in aligned chunks.
    constexpr std::size_t chunk = std::size_t{1} << 30;
    // The context carries the chaining value from one chunk to the next, so the split does not
    // show in the result: 2.5 GiB goes through as 1, 1 and 0.5 GiB. The chunk is a multiple of 16,
    // so each update writes as much as it reads.
    for (std::size_t at = 0; at < data.size(); at += chunk) {
        std::size_t n = std::min(chunk, data.size() - at);
        int written = 0;
        if (EVP_CipherUpdate(ctx.get(), data.data() + at, &written, data.data() + at, static_cast<int>(n)) != 1 ||
            static_cast<std::size_t>(written) != n)
            return false;
    }
    // Whole blocks without padding leave nothing over; any output here counts as failure.
    std::uint8_t tail[aes_block];
    int tail_len = 0;
    return EVP_CipherFinal_ex(ctx.get(), tail, &tail_len) == 1 && tail_len == 0;
}

}  // namespace

void wipe(void* data, std::size_t size) {
    // A plain memset just before memory is released may be optimised away; OPENSSL_cleanse is not.
    if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void wipe(std::string& text) {
    // Cover the whole buffer: bytes past size() may still hold an older, longer text.
    text.resize(text.capacity());
    wipe(text.data(), text.size());
    text.clear();
}

std::optional<SecretBytes> pbkdf2_hmac_sha1(ByteView password, ByteView salt, std::uint32_t iterations,
                                            std::size_t length) {
    return pbkdf2(EVP_sha1(), password, salt, iterations, length);
}

std::optional<SecretBytes> pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                              std::size_t length) {
    return pbkdf2(EVP_sha256(), password, salt, iterations, length);
}

std::optional<SecretBytes> aes256_key_unwrap(ByteView kek, ByteView wrapped) {
    // The shortest wrapped key is 24 bytes: the 8-byte check block and two blocks of key.
    if (kek.size() != aes256_key_size || wrapped.size() < 3 * wrap_block || wrapped.size() % wrap_block != 0 ||
        !fits_int(wrapped.size()))
        return std::nullopt;
    // For a 40-byte input the buffer is 48 bytes, the extra block being slack for wrap_cipher, and
    // exactly 32 bytes must come out.
    SecretBytes out(wrapped.size() + wrap_block);
    auto n = wrap_cipher(false, kek, wrapped, out.data());
    if (!n || *n != wrapped.size() - wrap_block) return std::nullopt;
    out.resize(*n);
    return out;
}

std::optional<Bytes> aes256_key_wrap(ByteView kek, ByteView plain) {
    if (kek.size() != aes256_key_size || plain.size() < 2 * wrap_block || plain.size() % wrap_block != 0 ||
        !fits_int(plain.size() + wrap_block))
        return std::nullopt;
    // One block for the check value and one of slack: a 32-byte key gets a 48-byte buffer and
    // comes out as 40 bytes.
    Bytes out(plain.size() + 2 * wrap_block);
    auto n = wrap_cipher(true, kek, plain, out.data());
    if (!n || *n != plain.size() + wrap_block) return std::nullopt;
    out.resize(*n);
    return out;
}

bool aes256_cbc_decrypt(ByteView key, ByteView iv, std::span<std::uint8_t> data) { return cbc(false, key, iv, data); }

bool aes256_cbc_encrypt(ByteView key, ByteView iv, std::span<std::uint8_t> data) { return cbc(true, key, iv, data); }

}  // namespace tk_core::crypto
