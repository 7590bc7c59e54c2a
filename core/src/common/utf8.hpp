#pragma once
// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF.
#include <cstddef>
#include <string_view>

namespace tk_core::utf8 {

// Length (1 to 4) of the well-formed character that starts at `pos`, or 0 when
// the bytes there do not start one (including a character cut by the end).
std::size_t char_length(std::string_view bytes, std::size_t pos);

bool is_valid(std::string_view bytes);

}  // namespace tk_core::utf8
