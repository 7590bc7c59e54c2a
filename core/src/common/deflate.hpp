#pragma once
// Deflate compression in the zlib format (RFC 1950), as PDF streams carry it.
#include <string>
#include <string_view>

namespace tk_core::deflate {

// The data compressed at the given level (0..9; 6 is zlib's default). Never fails: a buffer zlib
// refuses (out of memory) is a programming fault and throws.
std::string compress(std::string_view data, int level = 6);

}  // namespace tk_core::deflate
