#pragma once
// The top-level fields of a Protocol Buffers message, read without a schema.
// Only what the readers need: no groups, packed arrays, zigzag or writing.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tk_core::proto {

struct Varint {
    std::uint64_t value;
};
struct Fixed64 {
    std::uint64_t value;
};
// A view into the buffer given to fields(): valid as long as that buffer is.
struct Bytes {
    std::string_view value;
};
struct Fixed32 {
    std::uint32_t value;
};

using Value = std::variant<Varint, Fixed64, Bytes, Fixed32>;

struct Field {
    std::uint32_t number;
    Value value;
};

// The fields in input order, repeated numbers kept; none for any fault in the
// encoding (no partial list). An empty input gives an empty list.
std::optional<std::vector<Field>> fields(std::string_view bytes);

// A copy of the first length-delimited field with this number, when it is
// valid UTF-8; none otherwise (a later field of the same number is not tried).
std::optional<std::string> string(std::span<const Field> fields, std::uint32_t number);

}  // namespace tk_core::proto
