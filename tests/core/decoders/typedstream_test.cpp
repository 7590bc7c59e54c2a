/*
 * Pins the byte layout and the text rules of the typedstream decoder. Some tests round-trip blobs
 * from encode_for_tests, where the length starts at byte 73; others feed hand-made blobs that hold
 * little more than the NSString marker, a plus sign, a length and the text. decode_text and
 * text_view must agree on them, with nullopt for a refused blob. body_text and decode_part_text
 * are then checked for what they add, which is the readable start of a cut text and the clean-up
 * of a part's text.
 */
#include "decoders/typedstream.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fuzz_findings.hpp"

namespace tk_core::typedstream {
namespace {

using namespace std::string_literals;

TEST(Typedstream, EncodedTextsDecodeBackAcrossLengthForms) {
    struct Case {
        std::string text;
        std::size_t form_bytes;
    };
    // The sizes sit on both sides of each change of length form: 127 is the last length held in
    // one byte, 128 to 65,535 take 0x81 plus two bytes, and 65,536 upwards takes 0x82 plus four.
    // The third text itself contains "NSString+", so the decoder has to take the text from the
    // first marker and not from the one inside it.
    const Case cases[] = {
        {"", 1},
        {"abc", 1},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\x94 NSString+", 1},
        {std::string(127, 'a'), 1},
        {std::string(128, 'b'), 3},
        {std::string(255, 'c'), 3},
        {std::string(256, 'd'), 3},
        {std::string(65'535, 'e'), 3},
        {std::string(65'536, 'f'), 5},
        {std::string(70'000, 'g') + "\xF0\x9F\x98\x80", 5},
    };
    for (const auto& c : cases) {
        const std::string blob = encode_for_tests(c.text);
        // A fixed 73-byte head, the length form, the text and a 6-byte tail: for "abc" that is 73
        // + 1 + 3 + 6 = 83. The check is fatal because the lines below index into the blob at
        // these offsets.
        ASSERT_EQ(blob.size(), 73 + c.form_bytes + c.text.size() + 6) << c.text.size();
        EXPECT_EQ(blob.substr(60, 8), "NSString");
        EXPECT_EQ(blob.substr(blob.size() - 6), "\x86\x84\x02\x69\x49\x01"s);
        const auto form = static_cast<unsigned char>(blob[73]);
        // In the one-byte form the byte is the length itself; in the longer forms it is a tag and
        // the length follows it.
        const std::size_t expected_form = c.form_bytes == 1 ? c.text.size() : c.form_bytes == 3 ? 0x81 : 0x82;
        EXPECT_EQ(form, expected_form);
        EXPECT_EQ(decode_text(blob), c.text) << c.text.size();
        // The view reads the same bytes in place.
        const auto view = text_view(blob);
        ASSERT_TRUE(view) << c.text.size();
        EXPECT_EQ(*view, c.text);
        // The pointer must lie inside the blob, right after the length form, which shows that
        // nothing was copied. A view is therefore valid only as long as its blob.
        EXPECT_EQ(view->data(), blob.data() + 73 + c.form_bytes);
    }
}

TEST(Typedstream, EncoderWritesTheFixedShape) {
    const std::string blob = encode_for_tests("abc");
    EXPECT_EQ(blob.size(), 83u);
    // The s suffix keeps the zero bytes inside the literal, which would otherwise end it early.
    // The break before "abc" ends the hex escape, since a, b and c are hex digits themselves.
    const std::string expected =
        "\x04\x0bstreamtyped\x81\xe8\x03\x84\x01\x40\x84\x84\x84\x12NSAttributedString\x00\x84\x84\x08"
        "NSObject\x00\x85\x92\x84\x84\x84\x08NSString\x01\x94\x84\x01+\x03"
        "abc\x86\x84\x02\x69\x49\x01"s;
    EXPECT_EQ(blob, expected);
    // Lengths are stored low byte first: 300 is 0x012C, written 2C 01, and 65,536 is 0x00010000,
    // written 00 00 01 00.
    EXPECT_EQ(encode_for_tests(std::string(300, 'x')).substr(73, 3), "\x81\x2c\x01"s);
    EXPECT_EQ(encode_for_tests(std::string(65'536, 'x')).substr(73, 5), "\x82\x00\x00\x01\x00"s);
}

TEST(Typedstream, HandMadeBlobs) {
    const std::string m = "NSString";
    struct Case {
        const char* what;
        std::string blob;
        std::optional<std::string> text;
    };
    // The plus sign counts only within the twelve bytes after the marker, so eleven filler bytes
    // pass and twelve do not. A refused text does not end the search. In the last case the first
    // length, 0x14, covers exactly the 20 bytes that follow, the 0xFF among them spoils that text,
    // and the search must resume inside it to find the second marker with its two-byte text.
    const Case cases[] = {
        {"empty blob", "", std::nullopt},
        {"shorter than a marker", "NSStrin", std::nullopt},
        {"bare marker", m, std::nullopt},
        {"no signature or class names needed", m + "+\x03" "abc", "abc"},
        {"plus as twelfth byte after the marker", m + std::string(11, 'x') + "+\x02hi", "hi"},
        {"plus as thirteenth byte is outside", m + std::string(12, 'x') + "+\x02hi", std::nullopt},
        {"marker without plus", m + "\x01\x94\x84\x01\x03" "abc", std::nullopt},
        {"length form 0x80", m + "+\x80" "abc", std::nullopt},
        {"length form 0x83", m + "+\x83\x03\x00\x00\x00" "abc"s, std::nullopt},
        {"length form 0xFF", m + "+\xFF" "abc", std::nullopt},
        {"zero length is present and empty", m + "+\x00"s, ""},
        {"plus at the very end", m + "+", std::nullopt},
        {"text ends at the last byte", m + "+\x04" "abcd", "abcd"},
        {"text one byte past the end", m + "+\x05" "abcd", std::nullopt},
        {"16-bit length", m + "+\x81\x03\x00" "abc"s, "abc"},
        {"16-bit length cut", m + "+\x81\x03", std::nullopt},
        {"32-bit length", m + "+\x82\x03\x00\x00\x00" "abc"s, "abc"},
        {"32-bit length cut", m + "+\x82\x03\x00\x00"s, std::nullopt},
        {"32-bit length far past the end", m + "+\x82\xFF\xFF\xFF\xFF" "abc", std::nullopt},
        {"longer class name without the marker", "NSMutableString+\x03" "abc", std::nullopt},
        {"only the first plus is tried", m + "+\x09+\x01x", std::nullopt},
        {"invalid UTF-8 then a second marker", m + "+\x02\xC3\x28" + m + "+\x02ok", "ok"},
        {"surrogate text", m + "+\x03\xED\xA0\x80", std::nullopt},
        {"overlong text", m + "+\x02\xC0\x80", std::nullopt},
        {"text cut inside a character", m + "+\x01\xC3\xA9", std::nullopt},
        {"object replacement kept as is", m + "+\x04\xEF\xBF\xBC ", "\xEF\xBF\xBC "},
        {"marker inside the text of a bad first marker", m + "+\x14" + m + "+\x02\xC3\xA9\xFF" + "zzzzzzz",
         "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_text(c.blob), c.text) << c.what;
        EXPECT_EQ(text_view(c.blob), c.text) << c.what;
    }
}

// After the first rejected stretch the decoder answers from a table of
// well-formed runs; these blobs check that it agrees with a direct check.
TEST(Typedstream, LaterMarkersAreCheckedLikeTheFirst) {
    const std::string m = "NSString";
    // 0xFF occurs in no well-formed UTF-8, so this first text is refused and the marker in each
    // case's rest is reached on the later path.
    const std::string bad_first = m + "+\x01\xFF";
    struct Case {
        const char* what;
        std::string rest;
        std::optional<std::string> text;
    };
    // Validity is judged over the declared length alone: with length 2 a stray continuation byte
    // behind the text does no harm, while length 1 over a two-byte character is refused.
    const Case cases[] = {
        {"cut character", m + "+\x01\xC3\xA9", std::nullopt},
        {"whole character", m + "+\x02\xC3\xA9", "\xC3\xA9"},
        {"stray continuation after the text", m + "+\x02\xC3\xA9\xA9", "\xC3\xA9"},
        {"starts on a continuation byte", m + "+\x02\xA9\x41", std::nullopt},
        {"bad byte inside", m + "+\x03" "a\xFF" "b", std::nullopt},
        {"empty", m + "+\x00"s, ""},
        {"emoji to the end", m + "+\x05\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
        {"cut, then a good third marker", m + "+\x01\xE2" + m + "+\x03\xE2\x82\xAC", "\xE2\x82\xAC"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_text(bad_first + c.rest), c.text) << c.what;
}

// A message body whose archive was stored cut short: the string's declared length runs past the
// blob's end. Its readable start is the text, marked as cut; a whole text is never marked.
TEST(Typedstream, BodyTextKeepsTheReadableStartOfACutText) {
    const std::string m = "NSString";
    // The encoder's shape with a 16-bit length of 300 over a text of 15 bytes, then the archive's
    // next bytes and the next class name, where the stored blob ends.
    std::string cut = encode_for_tests("This is parsing");
    // The one-byte length 15 gives way to the three-byte form of 300, far more than the 38 bytes
    // left behind it. Reading has to stop at the tail's 0x86, which cannot start a UTF-8
    // character.
    cut.replace(73, 1, "\x81\x2c\x01"s);
    cut += "\x92\x84\x84\x84\x0cNSDictionary";
    struct Case {
        const char* what;
        std::string blob;
        std::optional<std::string> text;
        bool cut;
    };
    // A half character at the end is dropped, so "caf" plus 0xC3 reads as "caf". When no byte is
    // readable there is no result at all, not an empty one marked as cut.
    const Case cases[] = {
        {"cut body", cut, "This is parsing", true},
        {"whole body", encode_for_tests("whole"), "whole", false},
        {"whole empty body", encode_for_tests(""), "", false},
        {"cut inside a character", m + "+\x09" "caf\xC3", "caf", true},
        {"nothing readable", m + "+\x09\x86\x84", std::nullopt, false},
        {"cut 32-bit length", m + "+\x82\xFF\xFF\xFF\xFF" "abc", "abc", true},
        {"a later whole text wins over a cut first", m + "+\x7F" "abc" + m + "+\x02ok", "ok", false},
        {"no marker", "This is parsing", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = body_text(c.blob);
        ASSERT_EQ(got.has_value(), c.text.has_value());
        if (!got) continue;
        EXPECT_EQ(got->text, *c.text);
        EXPECT_EQ(got->cut, c.cut);
    }
    EXPECT_EQ(decode_text(cut), std::nullopt) << "the exact decoder still refuses it";
}

TEST(Typedstream, PartTextsLoseObjectReplacementsAndOuterSpace) {
    // A text that is empty after the clean-up stays an empty string, whereas a blob without a
    // marker gives nullopt. The trimmed space includes U+2003, not just ASCII blanks.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {encode_for_tests("\xEF\xBF\xBC "), ""},
        {encode_for_tests(" \xE2\x80\x83" "a\xEF\xBF\xBC" "b \n"), "ab"},
        {encode_for_tests("a \xEF\xBF\xBD b"), "a \xEF\xBF\xBD b"},  // only U+FFFC goes
        {"no marker", std::nullopt},
    };
    for (const auto& [blob, text] : cases) EXPECT_EQ(decode_part_text(blob), text);
}

TEST(Typedstream, FuzzFindingsStayFixed) {
    for (const auto& f : tk_test::fuzz_findings("typedstream_fuzz")) {
        // Refusing an input is fine here. A decoded text must occur byte for byte in the input,
        // because the decoder copies a stretch and never rewrites it.
        if (auto text = decode_text(f.bytes)) {
            EXPECT_NE(f.bytes.find(*text), std::string::npos) << f.name;
        }
    }
}

}  // namespace
}  // namespace tk_core::typedstream
