#pragma once
// The symmetric primitives that encrypted phone backups use: PBKDF2 (HMAC-SHA1,
// HMAC-SHA256), AES key wrap (RFC 3394, 256-bit key) and AES-256-CBC without
// padding. Key material is held in SecretBytes, which wipes its memory when
// freed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tk_core::crypto {

// Overwrites memory in a way the compiler cannot drop.
void wipe(void* data, std::size_t size);
// Wipes the whole buffer of a string (capacity included), then empties it.
void wipe(std::string& text);

// An allocator that wipes every block before handing it back, so that no copy
// of a key survives a reallocation or destruction.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

using Bytes = std::vector<std::uint8_t>;
// No small-buffer storage (unlike std::string): every byte lives in the wiped block.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::span<std::uint8_t> mutable_bytes_of(std::string& text) {
    return {reinterpret_cast<std::uint8_t*>(text.data()), text.size()};
}

// PBKDF2 with the given HMAC; nothing when iterations is 0 or the library fails.
std::optional<SecretBytes> pbkdf2_hmac_sha1(ByteView password, ByteView salt, std::uint32_t iterations,
                                            std::size_t length);
std::optional<SecretBytes> pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                              std::size_t length);

// RFC 3394 with AES-256 and the default initial value A6A6A6A6A6A6A6A6.
// Unwrap gives nothing when the key is not 32 bytes, the input is shorter than
// 24 bytes or not a multiple of 8, or the integrity check fails.
std::optional<SecretBytes> aes256_key_unwrap(ByteView kek, ByteView wrapped);
// Wrap gives nothing when the key is not 32 bytes or the input is shorter than
// 16 bytes or not a multiple of 8.
std::optional<Bytes> aes256_key_wrap(ByteView kek, ByteView plain);

// AES-256-CBC in place, no padding. False when the key is not 32 bytes, the IV
// not 16 bytes, or the data not a whole number of 16-byte blocks.
bool aes256_cbc_decrypt(ByteView key, ByteView iv, std::span<std::uint8_t> data);
bool aes256_cbc_encrypt(ByteView key, ByteView iv, std::span<std::uint8_t> data);

}  // namespace tk_core::crypto
