#include "protobuf_writer.hpp"

namespace tk_test::pb {

std::string varint(std::uint64_t value) {
    std::string out;
    do {
        auto b = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
        if (value) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (value);
    return out;
}

std::string number(std::uint32_t field, std::uint64_t value) { return varint(std::uint64_t{field} << 3) + varint(value); }

std::string bytes(std::uint32_t field, std::string_view payload) {
    return varint((std::uint64_t{field} << 3) | 2) + varint(payload.size()) + std::string(payload);
}

}  // namespace tk_test::pb
