/*
 * Hashes bytes through OpenSSL's EVP interface, and converts bytes to hex and to and from base64.
 * Bytes in memory take one call in digest(), with an algorithm looked up once per process; files
 * are fed chunk by chunk to a context in digest_file(), and Sha256 keeps such a context between
 * calls. A digest that cannot be started or finished throws std::runtime_error, a file error comes
 * back as an IoError, and refused base64 as an empty optional.
 */
#include "common/hashing.hpp"

#include <openssl/evp.h>

#include <stdexcept>
#include <vector>

#include "common/files.hpp"

namespace tk_core::hashing {

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtx new_ctx(const EVP_MD* md) {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw std::runtime_error("digest init failed");
    return ctx;
}

// N must be the digest's own length, 20 for SHA-1 or 32 for SHA-256: EVP_DigestFinal_ex writes
// that many bytes into out before len can be compared. The context is spent afterwards and takes
// no more updates.
template <size_t N>
std::array<std::uint8_t, N> finish_ctx(EVP_MD_CTX* ctx) {
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != N) throw std::runtime_error("digest failed");
    return out;
}

// A digest looked up once: given as EVP_sha1() and the like, every use looks it up again, which
// costs more than hashing a short text. The built-in one when the lookup fails.
const EVP_MD* fetch(const char* name, const EVP_MD* built_in) {
    const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    return md ? md : built_in;
}

const EVP_MD* fetched_sha1() {
    // Initialised by the first caller while others wait, then shared; the fetched object is held
    // until the process ends, so nothing frees it.
    static const EVP_MD* const md = fetch("SHA1", EVP_sha1());
    return md;
}

const EVP_MD* fetched_sha256() {
    static const EVP_MD* const md = fetch("SHA256", EVP_sha256());
    return md;
}

template <size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::string_view bytes) {
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, md, nullptr) != 1 || len != N)
        throw std::runtime_error("digest failed");
    return out;
}

// Adds to *bytes rather than setting it, so the caller starts it at zero; after a read error it
// holds the part read so far.
template <size_t N>
std::expected<std::array<std::uint8_t, N>, IoError> digest_file(const EVP_MD* md, const std::filesystem::path& path,
                                                                std::uint64_t* bytes = nullptr) {
    auto in = files::Reader::open(path);
    if (!in) return std::unexpected(in.error());
    MdCtx ctx = new_ctx(md);
    std::vector<char> buf(1 << 20);
    for (;;) {
        auto n = in->read(buf);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), *n);
        if (bytes) *bytes += *n;
    }
    return finish_ctx<N>(ctx.get());
}

constexpr char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of b64_alphabet; -1 for any other character, '=' included, which is how misplaced
// padding gets refused.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

Sha1Digest sha1(std::string_view bytes) { return digest<20>(fetched_sha1(), bytes); }
Sha256Digest sha256(std::string_view bytes) { return digest<32>(fetched_sha256(), bytes); }

std::expected<Sha1Digest, IoError> sha1_file(const std::filesystem::path& path) {
    return digest_file<20>(EVP_sha1(), path);
}
std::expected<Sha256Digest, IoError> sha256_file(const std::filesystem::path& path) {
    return digest_file<32>(EVP_sha256(), path);
}

// Size and digest come from the same pass, so both describe exactly the bytes that were read.
std::expected<FileDigest, IoError> sha256_path(const std::filesystem::path& path) {
    FileDigest out;
    auto digest = digest_file<32>(EVP_sha256(), path, &out.bytes);
    if (!digest) return std::unexpected(digest.error());
    out.sha256 = hex(*digest);
    return out;
}

struct Sha256::State {
    MdCtx ctx = new_ctx(EVP_sha256());
};

// These members are defined here because unique_ptr needs the complete State to destroy it. A
// moved-from object has no state and must be assigned again before update() or finish().
Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()); }
// Ends the context: call it once, after the last update().
Sha256Digest Sha256::finish() { return finish_ctx<32>(state_->ctx.get()); }

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, so that a byte such as 0xAF indexes with 10 and 15, giving "af", and never with a
    // negative number.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string sha1_hex(std::string_view bytes) { return hex(sha1(bytes)); }
std::string sha256_hex(std::string_view bytes) { return hex(sha256(bytes)); }

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, indexes 19,
        // 22, 5 and 46, so "TWFu".
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += b64_alphabet[v >> 18];
        out += b64_alphabet[(v >> 12) & 63];
        out += b64_alphabet[(v >> 6) & 63];
        out += b64_alphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes are left, with zero bits below them: "M" gives indexes 19 and 16, then
        // padding, so "TQ==".
        unsigned v = (unsigned char)bytes[i] << 16;
        if (rest == 2) v |= (unsigned char)bytes[i + 1] << 8;
        out += b64_alphabet[v >> 18];
        out += b64_alphabet[(v >> 12) & 63];
        out += rest == 2 ? b64_alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        // Padding counts only at the end of the last group; a '=' anywhere else reaches b64_value
        // and is refused.
        if (last) pad = (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=');
        int v[4];
        for (int k = 0; k < 4; ++k) {
            if (k >= 4 - pad) {
                v[k] = 0;
                continue;
            }
            v[k] = b64_value(text[i + k]);
            if (v[k] < 0) return std::nullopt;
        }
        // "TQ==" gives 0x4D0000 and one byte, "M"; "TR==" gives 0x4D1000, whose stray low bits are
        // refused, so each byte string has one accepted spelling.
        unsigned n = unsigned(v[0]) << 18 | unsigned(v[1]) << 12 | unsigned(v[2]) << 6 | unsigned(v[3]);
        // Bits below the last character must be zero in canonical form.
        if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) return std::nullopt;
        out += char(n >> 16);
        if (pad < 2) out += char((n >> 8) & 0xff);
        if (pad < 1) out += char(n & 0xff);
    }
    return out;
}

}  // namespace tk_core::hashing
