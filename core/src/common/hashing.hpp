#pragma once
// SHA-1 and SHA-256 of bytes and of whole files, lower-case hex and base64.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.hpp"

namespace tk_core::hashing {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

Sha1Digest sha1(std::string_view bytes);
Sha256Digest sha256(std::string_view bytes);

// Streamed in fixed-size chunks: memory stays constant whatever the file size.
[[nodiscard]] std::expected<Sha1Digest, IoError> sha1_file(const std::filesystem::path& path);
[[nodiscard]] std::expected<Sha256Digest, IoError> sha256_file(const std::filesystem::path& path);

// A whole file's size and SHA-256 (64 lower-case hex digits), streamed; the export manifest and
// the pull store hash their files with it. Only a regular file, never through a symbolic link.
struct FileDigest {
    std::uint64_t bytes = 0;
    std::string sha256;
    friend bool operator==(const FileDigest&, const FileDigest&) = default;
};
[[nodiscard]] std::expected<FileDigest, IoError> sha256_path(const std::filesystem::path& path);

// An incremental SHA-256, for hashing data while it is written elsewhere.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    void update(std::string_view bytes);
    Sha256Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::string hex(std::string_view bytes);
template <size_t N>
std::string hex(const std::array<std::uint8_t, N>& digest) {
    return hex(std::string_view(reinterpret_cast<const char*>(digest.data()), N));
}

std::string sha1_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// RFC 4648 base64 with padding.
std::string base64_encode(std::string_view bytes);
// Refuses anything but canonical padded base64 (no white space).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tk_core::hashing
