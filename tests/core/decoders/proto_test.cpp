/*
 * Feeds hand-written protobuf wire data to fields, which splits a blob into a flat list of
 * numbered values, and to string, which picks a text out of such a list. A value is a Varint,
 * Fixed64, Fixed32 or Bytes. Bytes payloads point into the blob, so the blob has to stay alive as
 * long as the list is used. A fault anywhere gives no list at all, not the fields read so far.
 */
#include "decoders/proto.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fuzz_findings.hpp"

namespace tk_core::proto {
namespace {

using namespace std::string_literals;

// A tag is the field number times 8 plus the wire type, so 0x25 is field 4 with type 5. The varint
// 96 01 is 0x16 + (1 << 7) = 150, and fixed values are little-endian. Field 1 occurs twice and is
// listed twice, in input order.
TEST(Proto, ReadsEveryWireTypeInOrder) {
    // 1: varint 150; 2: fixed64; 3: "hi"; 4: fixed32; 1 again: varint 1; 5: empty bytes.
    const std::string blob =
        "\x08\x96\x01"
        "\x11\x01\x02\x03\x04\x05\x06\x07\x08"
        "\x1a\x02hi"
        "\x25\x78\x56\x34\x12"
        "\x08\x01"
        "\x2a\x00"s;
    auto list = fields(blob);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 6u);
    EXPECT_EQ((*list)[0].number, 1u);
    EXPECT_EQ(std::get<Varint>((*list)[0].value).value, 150u);
    EXPECT_EQ(std::get<Fixed64>((*list)[1].value).value, 0x0807060504030201u);
    const auto payload = std::get<Bytes>((*list)[2].value).value;
    EXPECT_EQ(payload, "hi");
    // The payload starts at offset 14: 3 bytes for the first field, 9 for the second, then a tag
    // and a length.
    EXPECT_EQ(payload.data(), blob.data() + 14);  // a view, not a copy
    EXPECT_EQ(std::get<Fixed32>((*list)[3].value).value, 0x12345678u);
    EXPECT_EQ((*list)[4].number, 1u);
    EXPECT_EQ(std::get<Varint>((*list)[4].value).value, 1u);
    EXPECT_EQ(std::get<Bytes>((*list)[5].value).value, "");
}

// The parser does not descend by itself, since a nested message looks like any other payload; the
// caller runs fields on it again. The literal is split because a, b and c are hex digits.
TEST(Proto, NestedMessagesAreReadFromPayloads) {
    const std::string blob = "\x0a\x05\x12\x03" "abc"s;
    auto outer = fields(blob);
    ASSERT_TRUE(outer);
    auto inner = fields(std::get<Bytes>((*outer)[0].value).value);
    ASSERT_TRUE(inner);
    EXPECT_EQ(string(*inner, 2), "abc");
}

TEST(Proto, VarintLimits) {
    auto one = [](const std::string& blob) -> std::optional<std::uint64_t> {
        auto list = fields(blob);
        if (!list) return std::nullopt;
        return std::get<Varint>(list->at(0).value).value;
    };
    // Nine bytes carry 63 bits, 7 each, and the tenth supplies bit 63.
    EXPECT_EQ(one("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s), UINT64_MAX);
    EXPECT_EQ(one("\x08\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"s), 1ull << 63);
    // Only the lowest bit of the tenth byte lands in the value.
    EXPECT_EQ(one("\x08\x80\x80\x80\x80\x80\x80\x80\x80\x80\x7f"s), 1ull << 63);
    EXPECT_EQ(one("\x08\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"s), std::nullopt);  // eleven bytes
    // A tag whose number needs more than 32 bits keeps the low 32.
    auto list = fields("\x80\x80\x80\x80\x80\x01\x00"s);  // tag 2^35 gives number 2^32, cut to 0
    // The number left after the cut is 0, which is refused like a field number 0 written directly.
    EXPECT_FALSE(list);
    list = fields("\x88\x80\x80\x80\x80\x01\x00"s);  // tag 2^35 + 8 gives number 1 after the cut
    ASSERT_TRUE(list);
    EXPECT_EQ(list->at(0).number, 1u);
}

// In the overflow case the length is 2^64 - 1 and the position after it is 11. Their sum wraps
// round to 10, inside the blob, so the length has to be compared with the bytes that remain and
// not added first.
TEST(Proto, FaultsGiveNoList) {
    struct Case {
        const char* what;
        std::string blob;
        bool ok;
    };
    const Case cases[] = {
        {"empty input is an empty list", "", true},
        {"valid fields then a group start", "\x08\x01\x0b"s, false},
        {"group end", "\x0c"s, false},
        {"wire type 6", "\x0e\x00"s, false},
        {"wire type 7", "\x0f\x00"s, false},
        {"field number 0", "\x00\x01"s, false},
        {"fixed32 with three bytes left", "\x0d\x01\x02\x03"s, false},
        {"fixed64 with seven bytes left", "\x09\x01\x02\x03\x04\x05\x06\x07"s, false},
        {"length one byte past the end", "\x0a\x03" "ab"s, false},
        {"length that would overflow the position", "\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s, false},
        {"varint value missing", "\x08"s, false},
        {"varint cut inside", "\x08\x80"s, false},
        {"tag cut inside", "\x80"s, false},
        {"length missing", "\x0a"s, false},
        {"length ending exactly at the end", "\x0a\x02" "ab"s, true},
    };
    for (const auto& c : cases) EXPECT_EQ(fields(c.blob).has_value(), c.ok) << c.what;
    EXPECT_TRUE(fields("")->empty());
}

// Fields of number 5 with another wire type are passed over, but the first length-delimited one
// decides. If it is not valid UTF-8 there is no text, and if it is empty the text is empty; a
// later field is not tried in either case.
TEST(Proto, StringTakesTheFirstLengthDelimitedField) {
    // Payloads are views, so each blob must outlive its field list.
    struct Case {
        const char* what;
        std::string blob;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"varint 5 first, then texts", "\x28\x07\x2a\x02ok\x2a\x03" "two"s, "ok"},
        {"first text not UTF-8, second not tried", "\x2a\x01\xff\x2a\x02ok"s, std::nullopt},
        {"empty payload", "\x2a\x00\x2a\x02ok"s, ""},
        {"fixed32 numbered 5 is no text", "\x2d\x01\x02\x03\x04"s, std::nullopt},
        {"no field 5", "\x32\x02ok"s, std::nullopt},
    };
    for (const auto& c : cases) {
        auto list = fields(c.blob);
        ASSERT_TRUE(list) << c.what;
        EXPECT_EQ(string(*list, 5), c.text) << c.what;
    }
}

// There is nothing to compare here: the test passes if no saved input makes the parser or the text
// reader crash.
TEST(Proto, FuzzFindingsStayFixed) {
    for (const auto& f : tk_test::fuzz_findings("proto_fuzz")) {
        if (auto list = fields(f.bytes)) {
            for (const auto& field : *list) string(*list, field.number);
        }
    }
}

}  // namespace
}  // namespace tk_core::proto
