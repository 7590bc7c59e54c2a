/*
 * Compares the typedstream text decoder with a plain second implementation on the same bytes and
 * aborts when they differ, be it in the text or in whether one was found. Input that is itself
 * valid UTF-8 is also encoded and must decode back unchanged.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "decoders/typedstream.hpp"

namespace {

// The plain reading, checking each candidate text afresh; the decoder must agree.
std::optional<std::string> reference(std::string_view b) {
    const std::string_view marker = "NSString";
    std::size_t s = 0;
    // s is never past the end, since it only moves behind a marker that was found whole, so the
    // subtraction can't wrap.
    while (b.size() - s >= 8) {
        std::size_t p = b.find(marker, s);
        if (p == std::string_view::npos) return std::nullopt;
        s = p + 8;
        // The '+' must lie within the 12 bytes after the marker. A rejected candidate goes on from
        // s, right behind its marker.
        std::size_t q = p + 8;
        while (q < std::min(b.size(), p + 20) && b[q] != '+') ++q;
        if (q >= std::min(b.size(), p + 20) || q + 1 >= b.size()) continue;
        auto u = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(b[i])); };
        std::uint64_t n = u(q + 1);
        std::size_t start = q + 2;
        if (n == 0x81) {
            if (q + 3 >= b.size()) continue;
            // Little-endian: the bytes 2C 01 give 0x2C | 0x01 << 8 = 300.
            n = u(q + 2) | u(q + 3) << 8;
            start = q + 4;
        } else if (n == 0x82) {
            if (q + 5 >= b.size()) continue;
            n = u(q + 2) | u(q + 3) << 8 | u(q + 4) << 16 | u(q + 5) << 24;
            start = q + 6;
        } else if (n >= 0x80) {
            continue;
        }
        if (start + n > b.size()) continue;
        std::string_view text = b.substr(start, n);
        if (tk_core::utf8::is_valid(text)) return std::string(text);
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (tk_core::typedstream::decode_text(bytes) != reference(bytes)) std::abort();
    if (tk_core::utf8::is_valid(bytes)) {
        if (tk_core::typedstream::decode_text(tk_core::typedstream::encode_for_tests(bytes)) != bytes) std::abort();
    }
    return 0;
}
