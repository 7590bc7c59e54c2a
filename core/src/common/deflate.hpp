#pragma once
// Deflate compression in the zlib format (RFC 1950), as PDF streams carry it. libdeflate does the work:
// the same format as zlib's at about twice the speed, which the PDF export's page streams need.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tk_core::deflate {

// The data compressed at the given level (1..12; 6 is the usual balance). Out of memory throws.
std::string compress(std::string_view data, int level = 6);

// The data of one zlib stream, which must inflate to at most `cap` bytes and end exactly where
// the input ends; none for damaged data or a larger result.
std::optional<std::string> inflate(std::string_view data, std::size_t cap);

}  // namespace tk_core::deflate
