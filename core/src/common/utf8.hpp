#pragma once
// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF. The one decoder and encoder of the program.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tk_core::utf8 {

// Length (1 to 4) of the well-formed character that starts at `pos`, or 0 when
// the bytes there do not start one (including a character cut by the end).
std::size_t char_length(std::string_view bytes, std::size_t pos) noexcept;

// The code point that starts at `pos`, moving `pos` past it; none (and `pos`
// unchanged) when the bytes there do not start a well-formed character.
std::optional<char32_t> next(std::string_view bytes, std::size_t& pos) noexcept;

bool is_valid(std::string_view bytes) noexcept;

// Appends the UTF-8 form of `cp`, a code point up to U+10FFFF that is not a surrogate.
void append(std::string& out, char32_t cp);

}  // namespace tk_core::utf8
