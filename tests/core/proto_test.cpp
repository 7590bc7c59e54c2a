/*
 * Checks the reader of the protobuf wire format. fields() turns a blob into a list of numbered
 * values in the order they were written, or into nothing when a part of it is malformed, and
 * string() then looks up a text in such a list by field number. Nested messages are not opened by
 * fields() itself: a caller passes a payload back to it.
 */
#include "proto.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/files.hpp"

namespace tk_core::proto {
namespace {

using namespace std::string_literals;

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
    // The fields before it take 3 and 9 bytes, and its own tag and length 2, so the payload starts
    // at offset 14.
    EXPECT_EQ(payload.data(), blob.data() + 14);  // a view, not a copy
    EXPECT_EQ(std::get<Fixed32>((*list)[3].value).value, 0x12345678u);
    EXPECT_EQ((*list)[4].number, 1u);
    EXPECT_EQ(std::get<Varint>((*list)[4].value).value, 1u);
    EXPECT_EQ(std::get<Bytes>((*list)[5].value).value, "");
}

TEST(Proto, NestedMessagesAreReadFromPayloads) {
    // The literal is split because "\x03abc" would be read as one long hex escape. Field 1 holds 5
    // bytes, which are themselves field 2 with the 3 bytes "abc".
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
    // Ten bytes are the longest varint accepted: nine of them carry 7 bits each, 63 in all, and
    // the tenth adds the last bit.
    EXPECT_EQ(one("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s), UINT64_MAX);
    EXPECT_EQ(one("\x08\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"s), 1ull << 63);
    // Only the lowest bit of the tenth byte lands in the value.
    EXPECT_EQ(one("\x08\x80\x80\x80\x80\x80\x80\x80\x80\x80\x7f"s), 1ull << 63);
    EXPECT_EQ(one("\x08\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"s), std::nullopt);  // eleven bytes
    // A tag whose number needs more than 32 bits keeps the low 32.
    auto list = fields("\x80\x80\x80\x80\x80\x01\x00"s);  // tag 2^35 gives number 2^32, cut to 0
    // The number is cut to 32 bits before it is checked, so this one is refused as field number 0.
    EXPECT_FALSE(list);
    list = fields("\x88\x80\x80\x80\x80\x01\x00"s);  // tag 2^35 + 8 gives number 1 after the cut
    ASSERT_TRUE(list);
    EXPECT_EQ(list->at(0).number, 1u);
}

TEST(Proto, FaultsGiveNoList) {
    struct Case {
        const char* what;
        std::string blob;
        bool ok;
    };
    // One fault voids the whole list, including valid fields read before it. The overflow case has
    // the length UINT64_MAX: added to the position it would wrap round to a small number and seem
    // to fit.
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

TEST(Proto, StringTakesTheFirstLengthDelimitedField) {
    // The tag 0x28 is field 5 as a varint, which is passed over; 0x2a is field 5 with a length,
    // and the first of those two is the answer.
    auto list = fields("\x28\x07\x2a\x02ok\x2a\x03" "two"s);
    ASSERT_TRUE(list);
    EXPECT_EQ(string(*list, 5), "ok");
    EXPECT_EQ(string(*list, 6), std::nullopt);

    list = fields("\x2a\x01\xff\x2a\x02ok"s);
    ASSERT_TRUE(list);
    EXPECT_EQ(string(*list, 5), std::nullopt);  // the first is not UTF-8; the second is not tried

    list = fields("\x2a\x00\x2a\x02ok"s);
    ASSERT_TRUE(list);
    EXPECT_EQ(string(*list, 5), "");

    list = fields("\x2d\x01\x02\x03\x04"s);  // a fixed32 numbered 5 is no text
    ASSERT_TRUE(list);
    EXPECT_EQ(string(*list, 5), std::nullopt);
}

TEST(Proto, FuzzFindingsStayFixed) {
    const std::filesystem::path dir = std::filesystem::path(TK_TEST_DATA_DIR) / "fuzz" / "proto_fuzz";
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no kept inputs";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        auto bytes = files::read_file(entry.path());
        ASSERT_TRUE(bytes) << entry.path();
        if (auto list = fields(*bytes)) {
            // The results are dropped on purpose: an input passes when parsing and lookup end
            // normally. The fields are views into bytes, which outlives the list here.
            for (const auto& f : *list) string(*list, f.number);
        }
    }
}

}  // namespace
}  // namespace tk_core::proto
