#pragma once
// Writes Protocol Buffers fields for blob fixtures.
#include <cstdint>
#include <string>
#include <string_view>

namespace tk_test::pb {

std::string varint(std::uint64_t value);
// A varint field.
std::string number(std::uint32_t field, std::uint64_t value);
// A length-delimited field (text, bytes or a nested message).
std::string bytes(std::uint32_t field, std::string_view payload);

}  // namespace tk_test::pb
