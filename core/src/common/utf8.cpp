/*
 * char_length alone decides which bytes form a character: is_valid steps through the input by the
 * lengths it returns, and next decodes only bytes it has accepted, so the two judge the same bytes
 * alike. append goes the other way and checks nothing, so its caller has to hand it a code point
 * that may be encoded.
 */
#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tk_core::utf8 {

namespace {

bool in(std::uint8_t b, std::uint8_t lo, std::uint8_t hi) { return b >= lo && b <= hi; }

}  // namespace

std::size_t char_length(std::string_view bytes, std::size_t pos) noexcept {
    if (pos >= bytes.size()) return 0;
    auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[pos + i]); };
    const std::size_t left = bytes.size() - pos;
    const std::uint8_t b0 = at(0);
    if (b0 < 0x80) return 1;
    // Allowed range of the second byte narrows for the lead bytes that could
    // otherwise make overlong forms, surrogates or values past U+10FFFF.
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because two-byte forms led by them could only hold values below 0x80,
    // which already fit in one byte.
    if (in(b0, 0xC2, 0xDF)) {
        len = 2;
    } else if (in(b0, 0xE0, 0xEF)) {
        len = 3;
        // E0 80 80 would spell U+0000 in three bytes; from A0 on, the least value is E0 A0 80,
        // U+0800. At the other limit, ED A0 80 would be the surrogate U+D800, so ED stops at 9F.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (in(b0, 0xF0, 0xF4)) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // The length test comes first, since at(1) would otherwise read past the end of a cut
    // character.
    if (left < len || !in(at(1), lo, hi)) return 0;
    for (std::size_t i = 2; i < len; ++i) {
        if (!in(at(i), 0x80, 0xBF)) return 0;
    }
    return len;
}

bool is_valid(std::string_view bytes) noexcept {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Runs of ASCII, the common case, are skipped eight bytes at a time.
        while (bytes.size() - pos >= 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + pos, 8);
            // The mask holds the top bit of each byte, so byte order does not matter. On a hit pos
            // stays at the start of the word, and the code below steps over any ASCII ahead of the
            // byte that set the bit.
            if (word & 0x8080808080808080ull) break;
            pos += 8;
        }
        if (pos == bytes.size()) break;
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        std::size_t n = char_length(bytes, pos);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

std::optional<char32_t> next(std::string_view bytes, std::size_t& pos) noexcept {
    const std::size_t len = char_length(bytes, pos);
    if (len == 0) return std::nullopt;
    // Payload bits of the lead byte by length: 7, 5, 4, 3.
    static constexpr std::uint8_t lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    // E2 82 AC gives 0x2 from the lead, then 0x82, then 0x20AC, as each later byte shifts in six
    // bits.
    char32_t cp = static_cast<std::uint8_t>(bytes[pos]) & lead_mask[len];
    for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<std::uint8_t>(bytes[pos + i]) & 0x3F);
    pos += len;
    return cp;
}

void append(std::string& out, char32_t cp) {
    auto put = [&](char32_t byte) { out += static_cast<char>(byte); };
    if (cp < 0x80) {
        put(cp);
    } else if (cp < 0x800) {
        // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
        put(0xC0 | (cp >> 6));
        put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        put(0xE0 | (cp >> 12));
        put(0x80 | ((cp >> 6) & 0x3F));
        put(0x80 | (cp & 0x3F));
    } else {
        put(0xF0 | (cp >> 18));
        put(0x80 | ((cp >> 12) & 0x3F));
        put(0x80 | ((cp >> 6) & 0x3F));
        put(0x80 | (cp & 0x3F));
    }
}

}  // namespace tk_core::utf8
