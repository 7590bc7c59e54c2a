/*
 * Checks PBKDF2 key derivation, AES-256 key wrap and AES-256-CBC against published vectors, and
 * checks that input of the wrong shape is refused. The vectors are written as hex: unhex turns
 * them into raw bytes for the calls, and hex_of turns results back into text so that a mismatch
 * prints readably. Derivation and wrapping return a new buffer, or something that tests false on
 * refusal, so a result is asserted before it is dereferenced. The CBC functions instead change the
 * caller's buffer in place and report success alone, which is why the expected bytes are kept in
 * separate strings there.
 */
#include "common/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/hashing.hpp"

namespace tk_core::crypto {
namespace {

// Takes two digits at a time in base 16, upper or lower case, so "0A" gives the byte 10. Testing i
// + 1 against the size drops an odd last digit and copes with an empty string, where size() - 1
// would wrap around. std::stoi throws on a pair that does not start with a number.
std::string unhex(std::string_view h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// Views the container's memory through data() and size() without copying it. The elements must be
// one byte wide, because size() is passed on as a byte count. The digits come out in lower case,
// so expected text compared with them directly must be lower case too.
template <class Range>
std::string hex_of(const Range& r) {
    return hashing::hex(std::string_view(reinterpret_cast<const char*>(r.data()), r.size()));
}

struct KdfCase {
    std::string password, salt;
    std::uint32_t iterations;
    std::string expected;
};

TEST(Crypto, Pbkdf2HmacSha1MatchesRfc6070) {
    using namespace std::string_literals;
    // The s suffix in the last case keeps the embedded zero bytes: "pass\0word"s is 9 bytes long,
    // while the plain literal would end after "pass".
    const KdfCase cases[] = {
        {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {"pass\0word"s, "sa\0lt"s, 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const auto& c : cases) {
        // The vector sets the length to ask for. Its 50 digits in the fourth case mean 25 bytes,
        // more than one 20-byte SHA-1 output, so a second block has to be computed and cut; the
        // last case asks for 16 bytes, less than one block.
        auto key = pbkdf2_hmac_sha1(bytes_of(c.password), bytes_of(c.salt), c.iterations, c.expected.size() / 2);
        ASSERT_TRUE(key) << c.iterations;
        EXPECT_EQ(hex_of(*key), c.expected);
    }
}

TEST(Crypto, Pbkdf2HmacSha256MatchesRfc7914) {
    const KdfCase cases[] = {
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
    };
    for (const auto& c : cases) {
        // 64 bytes are two whole SHA-256 outputs, matching the 128 hex digits of each expected
        // value.
        auto key = pbkdf2_hmac_sha256(bytes_of(c.password), bytes_of(c.salt), c.iterations, 64);
        ASSERT_TRUE(key) << c.iterations;
        EXPECT_EQ(hex_of(*key), c.expected);
    }
}

TEST(Crypto, Pbkdf2RefusesZeroIterations) {
    EXPECT_FALSE(pbkdf2_hmac_sha1(bytes_of("p"), bytes_of("s"), 0, 32));
    EXPECT_FALSE(pbkdf2_hmac_sha256(bytes_of("p"), bytes_of("s"), 0, 32));
}

// RFC 3394 section 4, the cases with a 256-bit key-encryption key.
TEST(Crypto, KeyWrapMatchesRfc3394) {
    const std::string kek = unhex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    const std::pair<std::string, std::string> cases[] = {
        {"00112233445566778899AABBCCDDEEFF", "64E8C3F9CE0F5BA263E9777905818A2A93C8191E7D6E8AE7"},
        {"00112233445566778899AABBCCDDEEFF0001020304050607",
         "A8F9BC1612C68B3FF6E6F4FBE30E71E4769C8B80A32CB8958CD5D17D6B254DA1"},
        {"00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F",
         "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21"},
    };
    for (const auto& [plain_hex, wrapped_hex] : cases) {
        const std::string plain = unhex(plain_hex), wrapped = unhex(wrapped_hex);
        auto w = aes256_key_wrap(bytes_of(kek), bytes_of(plain));
        ASSERT_TRUE(w);
        // The wrapped vectors are in upper case, so they are decoded and encoded again to give
        // both sides the same lower case. Wrapping adds one 8-byte block: 16 bytes in, 24 out.
        EXPECT_EQ(hex_of(*w), hashing::hex(wrapped));
        auto u = aes256_key_unwrap(bytes_of(kek), bytes_of(wrapped));
        ASSERT_TRUE(u);
        EXPECT_EQ(hex_of(*u), hashing::hex(plain));
    }
}

// Key wrap carries an integrity value inside the wrapped data, so changed bytes or a wrong key
// must end in a refusal and not in a wrong key handed back.
TEST(Crypto, KeyUnwrapRefusesBadInput) {
    const std::string kek(32, '\x01');
    auto good = aes256_key_wrap(bytes_of(kek), bytes_of(std::string(32, 'k')));
    ASSERT_TRUE(good);
    std::string tampered(good->begin(), good->end());
    // Flips a single bit, in a copy, so that the intact bytes in good still serve the checks
    // below.
    tampered[5] ^= 1;
    const std::string other_kek(32, '\x02');
    EXPECT_FALSE(aes256_key_unwrap(bytes_of(kek), bytes_of(tampered)));
    EXPECT_FALSE(aes256_key_unwrap(bytes_of(other_kek), ByteView(*good)));
    EXPECT_FALSE(aes256_key_unwrap(bytes_of(std::string(16, 'x')), ByteView(*good)));  // key not 32 bytes
    EXPECT_FALSE(aes256_key_unwrap(bytes_of(kek), bytes_of(std::string(16, 'x'))));    // shorter than 24
    EXPECT_FALSE(aes256_key_unwrap(bytes_of(kek), bytes_of(std::string(28, 'x'))));    // not whole 8-byte blocks
    EXPECT_FALSE(aes256_key_unwrap(bytes_of(kek), ByteView{}));
}

// NIST SP 800-38A F.2.5 and F.2.6 (CBC-AES256).
TEST(Crypto, CbcMatchesSp800_38a) {
    const std::string key = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const std::string iv = unhex("000102030405060708090a0b0c0d0e0f");
    const std::string plain = unhex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const std::string cipher = unhex(
        "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
        "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
    std::string buf = plain;
    ASSERT_TRUE(aes256_cbc_encrypt(bytes_of(key), bytes_of(iv), mutable_bytes_of(buf)));
    EXPECT_EQ(hashing::hex(buf), hashing::hex(cipher));
    // Decrypts what the encryption left in buf, with the same starting iv. The 64 bytes make four
    // blocks, so the chaining from block to block is covered both ways, and the size stays the
    // same because no padding is added.
    ASSERT_TRUE(aes256_cbc_decrypt(bytes_of(key), bytes_of(iv), mutable_bytes_of(buf)));
    EXPECT_EQ(hashing::hex(buf), hashing::hex(plain));
}

TEST(Crypto, CbcRefusesBadShapesAndLeavesEmptyDataAlone) {
    const std::string key(32, 'k'), iv(16, '\0');
    // One byte more than a block. The refusal must come before anything is written, which the
    // comparison afterwards checks.
    std::string ragged(17, 'x');
    EXPECT_FALSE(aes256_cbc_decrypt(bytes_of(key), bytes_of(iv), mutable_bytes_of(ragged)));
    EXPECT_EQ(ragged, std::string(17, 'x'));
    std::string block(16, 'x');
    // Key and iv are wrong one at a time, with the rest valid, so each length check has to work by
    // itself.
    EXPECT_FALSE(aes256_cbc_decrypt(bytes_of(std::string(31, 'k')), bytes_of(iv), mutable_bytes_of(block)));
    EXPECT_FALSE(aes256_cbc_decrypt(bytes_of(key), bytes_of(std::string(8, '\0')), mutable_bytes_of(block)));
    std::string empty;
    // Zero bytes are a whole number of blocks, so this is a success with nothing to do.
    EXPECT_TRUE(aes256_cbc_decrypt(bytes_of(key), bytes_of(iv), mutable_bytes_of(empty)));
    EXPECT_TRUE(empty.empty());
}

TEST(Crypto, WipeClearsTheWholeBuffer) {
    std::string text(40, 's');
    // Shrinking keeps the allocation, so old characters remain in memory past the new size. A wipe
    // that went by size() would clear three bytes and leave those behind.
    text.resize(3);
    const char* data = text.data();
    wipe(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.data(), data);  // same buffer, not a fresh one
    EXPECT_EQ(std::string(data, 40), std::string(40, '\0'));
}

}  // namespace
}  // namespace tk_core::crypto
