/*
 * Builds property lists in memory, passes them to parse and checks the Summary that comes back.
 * The keys "ep", "rp" and "otr" become the sets of edited, retracted and message parts, and "ec"
 * maps part numbers to arrays of version dictionaries, whose "d" is a time and "t" a text. The
 * optional second argument of parse is a reference time, and a version time too far from it is
 * kept only as text. Bad entries are dropped one by one; parse as a whole fails only when the
 * input is no property list or its root is not a dictionary.
 */
#include "decoders/summary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/files.hpp"
#include "common/plist.hpp"
#include "fuzz_findings.hpp"
#include "decoders/typedstream.hpp"
#include "times.hpp"

namespace tk_core::summary {
namespace {

using plist::Array;
using plist::Dict;
using plist::Value;
using time::UtcTime;
using Parts = std::set<std::uint64_t>;

// If the list cannot be written, value() throws and the test fails here, instead of handing parse
// an empty input.
std::string binary(const Dict& d) { return plist::write_binary(Value(d)).value(); }

using tk_test::utc;

// Nested calls build the deeper layouts, such as a dictionary under "ec" that holds an array under
// "0".
Dict with(std::string key, Value v) {
    Dict d;
    d.set(std::move(key), std::move(v));
    return d;
}

// The one version of a summary whose "ec" holds a single version dictionary.
Version one_version(Dict stored, std::optional<UtcTime> reference) {
    auto s = parse(binary(with("ec", with("0", Array{Value(std::move(stored))}))), reference);
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns a Version. The test below it therefore has to guard the access to
    // versions[0].
    EXPECT_TRUE(s);
    if (!s || s->versions.size() != 1) {
        ADD_FAILURE() << "expected one version";
        return {};
    }
    return s->versions[0];
}

Value data_value(std::string_view bytes) { return Value(plist::Data{std::string(bytes)}); }

// The same content is stored in binary and XML form and must give equal results. Both version
// times lie minutes after the reference, so they are kept as times. Part 0 is not retracted, so
// the message is not fully unsent.
TEST(Summary, ReadsPlistlibFixturesInBothForms) {
    for (const char* name : {"edited.bplist", "edited.xml"}) {
        auto bytes = files::read_file(std::filesystem::path(TK_TEST_DATA_DIR) / "summary" / name);
        ASSERT_TRUE(bytes) << name;
        auto s = parse(*bytes, utc(2024, 3, 5, 9, 0));
        ASSERT_TRUE(s) << name;
        EXPECT_EQ(s->edited_parts, Parts{0});
        EXPECT_EQ(s->retracted_parts, Parts{1});
        EXPECT_EQ(s->message_parts, (Parts{0, 1}));
        EXPECT_FALSE(s->fully_unsent());
        ASSERT_EQ(s->versions.size(), 2u) << name;
        EXPECT_EQ(s->versions[0], (Version{std::nullopt, "Hello there", 0, utc(2024, 3, 5, 9, 15)}));
        EXPECT_EQ(s->versions[1], (Version{std::nullopt, "Hello there \xF0\x9F\x98\x80", 0, utc(2024, 3, 5, 9, 16, 30)}));
    }
}

TEST(Summary, NotASummary) {
    EXPECT_FALSE(parse("", std::nullopt));
    EXPECT_FALSE(parse("not a property list", std::nullopt));
    // An array and a string are valid property lists, but the root has to be a dictionary.
    EXPECT_FALSE(parse(plist::write_binary(Value(Array{Value(1)})).value(), std::nullopt));
    EXPECT_FALSE(parse(plist::write_xml(Value("text")).value(), std::nullopt));
    auto bytes = binary(with("rp", Array{Value(0)}));
    // A binary property list ends in a trailer of fixed size that is found from the end of the
    // data, so losing one byte makes the whole list unreadable.
    EXPECT_FALSE(parse(bytes.substr(0, bytes.size() - 1), std::nullopt));

    // A dictionary without any known key still counts as a summary, with everything empty.
    auto empty = parse(binary(with("other", Value(1))), std::nullopt);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->versions.empty());
    EXPECT_TRUE(empty->edited_parts.empty() && empty->retracted_parts.empty() && empty->message_parts.empty());
}

// A part is a non-negative integer or a string of decimal digits with at most one plus sign in
// front. From the array just 0, "1" and "+2" pass, and the repeated 0 collapses in the set. Signs,
// fractions, booleans, blanks and 2^64, which no longer fits, are dropped without harm to their
// neighbours. For a dictionary the keys are read as parts, and any other type gives an empty set.
TEST(Summary, PartSetsFromArraysAndDictionaryKeys) {
    Dict d;
    d.set("ep", Array{Value(0), Value("1"), Value("+2"), Value("-3"), Value("x"), Value(-1), Value(1.5), Value(true),
                      Value(""), Value("+"), Value("++4"), Value("18446744073709551616"), Value(0)});
    Dict keys;
    for (const char* k : {"7", "+5", "x", "-1", "18446744073709551615", " 3"}) keys.set(k, Value(true));
    d.set("rp", Value(keys));
    d.set("otr", Value("not a set"));
    auto s = parse(plist::write_xml(Value(d)).value(), std::nullopt);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->edited_parts, (Parts{0, 1, 2}));
    EXPECT_EQ(s->retracted_parts, (Parts{5, 7, UINT64_MAX}));
    EXPECT_TRUE(s->message_parts.empty());

    // This is the largest part as an integer, not a string; it lies above the signed 64-bit range
    // and must come back unchanged from the binary form.
    auto huge = parse(binary(with("ep", Array{Value(std::uint64_t{UINT64_MAX})})), std::nullopt);
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->edited_parts, Parts{UINT64_MAX});
}

// A message is fully unsent when at least one part is retracted and the retracted set covers all
// message parts. With no message parts listed, a single retracted part is enough, while two empty
// sets give false.
TEST(Summary, FullyUnsent) {
    struct Case {
        Parts rp, otr;
        bool fully;
    };
    const Case cases[] = {
        {{0, 1}, {0, 1}, true},
        {{1}, {0, 1}, false},
        {{0}, {}, true},
        {{}, {0}, false},
        {{}, {}, false},
        {{0, 1, 2}, {1}, true},
    };
    for (const auto& c : cases) {
        Summary s;
        s.retracted_parts = c.rp;
        s.message_parts = c.otr;
        EXPECT_EQ(s.fully_unsent(), c.fully);
    }
}

// The seconds serve as labels that show where each version came from. Keys "1" and "+1" both mean
// part 1, so their versions end up together, 10 and 11 before 12. The string inside the array, the
// key "x" and the value that is not an array are skipped.
TEST(Summary, VersionsOrderedByPartThenStoredOrder) {
    auto version = [](int64_t seconds) { return Value(with("d", Value(seconds))); };
    Dict ec;
    ec.set("1", Array{version(10), version(11)});
    ec.set("0", Array{version(20), Value("skipped"), version(21)});
    ec.set("x", Array{version(30)});
    ec.set("2", Value("not an array"));
    ec.set("+1", Array{version(12)});
    auto s = parse(binary(with("ec", Value(ec))), std::nullopt);
    ASSERT_TRUE(s);
    std::vector<std::pair<std::uint64_t, int64_t>> got;
    for (const auto& v : s->versions) {
        // The epoch is subtracted to get the stored label back, and -1 would mark a version that
        // lost its time.
        got.emplace_back(v.part, v.time ? v.time->unix_seconds() - time::apple_epoch_unix : -1);
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, int64_t>>{{0, 20}, {0, 21}, {1, 10}, {1, 11}, {1, 12}}));

    // An "ec" of the wrong type costs the versions but does not make parse fail.
    EXPECT_TRUE(parse(binary(with("ec", Array{})), std::nullopt)->versions.empty());
}

// Times count from the start of 2001. An integer up to 10^12 is in seconds, so 10^12 itself lands
// in the year 33689, and the eighteen-digit value is in nanoseconds. Without a reference any time
// that can be represented is accepted, and the stored text is filled in only when there is none.
// Numbers keep all their digits, while other types are described and cut at 40 characters:
// String(" takes 8 and leaves 32. Characters are counted, not bytes, so a two-byte letter at the
// end stays whole.
TEST(Summary, StoredTimesWithoutReference) {
    struct Case {
        const char* what;
        Value d;
        std::optional<UtcTime> time;
        std::optional<std::string> as_stored;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"nine digits are seconds", Value(700'000'000), utc(2023, 3, 8, 20, 26, 40), std::nullopt},
        {"eighteen digits are nanoseconds", Value(int64_t{700'000'000'123'456'789}),
         utc(2023, 3, 8, 20, 26, 40, 123'456'789), std::nullopt},
        {"the threshold is still seconds", Value(int64_t{1'000'000'000'000}), utc(33689, 9, 27, 1, 46, 40), std::nullopt},
        {"zero is the epoch", Value(0), utc(2001, 1, 1), std::nullopt},
        {"negative seconds", Value(-978'307'200), utc(1970, 1, 1), std::nullopt},
        {"integer past the signed range", Value(std::uint64_t{UINT64_MAX}), std::nullopt, "18446744073709551615"},
        {"date", Value(plist::Date{700'000'000.25}), utc(2023, 3, 8, 20, 26, 40, 250'000'000), std::nullopt},
        {"real with fraction", Value(700'000'000.5), utc(2023, 3, 8, 20, 26, 40, 500'000'000), std::nullopt},
        {"negative real lies before the epoch", Value(-0.5), utc(2000, 12, 31, 23, 59, 59, 500'000'000), std::nullopt},
        {"not-a-number counts as zero", Value(nan), utc(2001, 1, 1), std::nullopt},
        {"real past every date", Value(1e300), std::nullopt, "1" + std::string(300, '0')},
        {"infinite real", Value(-std::numeric_limits<double>::infinity()), std::nullopt, "-inf"},
        {"text", Value("abc"), std::nullopt, "String(\"abc\")"},
        {"boolean", Value(true), std::nullopt, "Boolean(true)"},
        {"uid", Value(plist::Uid{7}), std::nullopt, "Uid(7)"},
        {"data", data_value("\x01\x02"), std::nullopt, "Data([1, 2])"},
        {"long text cut at 40 characters", Value(std::string(50, 'x')), std::nullopt,
         "String(\"" + std::string(32, 'x')},
        {"cut never splits a character", Value(std::string(31, 'x') + "\xC3\xA9\xC3\xA9"), std::nullopt,
         "String(\"" + std::string(31, 'x') + "\xC3\xA9"},
        {"quotes escaped", Value("a\"b\n"), std::nullopt, "String(\"a\\\"b\\n\")"},
        {"array", Value(Array{Value(1), Value("x")}), std::nullopt, "Array([Integer(1), String(\"x\")])"},
        {"dictionary", Value(with("k", Value(1.5))), std::nullopt, "Dictionary({\"k\": Real(1.5)})"},
        {"date beyond the calendar", Value(plist::Date{1e300}), std::nullopt, "Date(1" + std::string(34, '0')},
    };
    for (const auto& c : cases) {
        Version v = one_version(with("d", c.d), std::nullopt);
        EXPECT_EQ(v.time, c.time) << c.what;
        EXPECT_EQ(v.time_as_stored, c.as_stored) << c.what;
    }
    // Without a "d" there is neither a time nor a stored text.
    Version none = one_version(Dict{}, std::nullopt);
    EXPECT_EQ(none.time, std::nullopt);
    EXPECT_EQ(none.time_as_stored, std::nullopt);
}

// The window runs from one day (86,400 s) before the reference to 31 days (2,678,400 s) after it,
// and both ends belong to it. A time outside is given up and its stored value is kept as text. The
// date case lies 200,000.75 s before noon on 1 June, which is 04:26:39.25 on 30 May, and the text
// form drops the fraction. The real ends in .125 because that fraction is exact in binary.
TEST(Summary, PlausibilityWindowAroundTheReference) {
    const UtcTime ref = utc(2024, 6, 1, 12, 0);
    const int64_t ref_apple = ref.unix_seconds() - time::apple_epoch_unix;
    struct Case {
        const char* what;
        Value d;
        bool kept;
        std::string as_stored;
    };
    const Case cases[] = {
        {"two days before", Value(ref_apple - 172'800), false, std::to_string(ref_apple - 172'800)},
        {"exactly one day before", Value(ref_apple - 86'400), true, ""},
        {"a second more than a day before", Value(ref_apple - 86'401), false, std::to_string(ref_apple - 86'401)},
        {"exactly 31 days after", Value(ref_apple + 2'678'400), true, ""},
        {"a second past 31 days", Value(ref_apple + 2'678'401), false, std::to_string(ref_apple + 2'678'401)},
        {"date outside keeps the XML form", Value(plist::Date{static_cast<double>(ref_apple) - 200'000.75}), false,
         "2024-05-30T04:26:39Z"},
        {"real outside keeps its digits", Value(static_cast<double>(ref_apple) + 3e6 + 0.125), false,
         std::to_string(ref_apple + 3'000'000) + ".125"},
    };
    for (const auto& c : cases) {
        Version v = one_version(with("d", c.d), ref);
        EXPECT_EQ(v.time.has_value(), c.kept) << c.what;
        EXPECT_EQ(v.time_as_stored, c.kept ? std::nullopt : std::optional<std::string>(c.as_stored)) << c.what;
    }
    // Near the ends of the time range the window is cut at the end, not lost.
    Version edge = one_version(with("d", Value(0)), UtcTime::max());
    EXPECT_FALSE(edge.time);
    // A day before the minimum cannot be represented, so the lower end of the window stops at the
    // minimum, and a time exactly there is still inside.
    const int64_t first_second = UtcTime::min().unix_seconds() - time::apple_epoch_unix;
    Version low = one_version(with("d", Value(first_second)), UtcTime::min());
    EXPECT_EQ(low.time, UtcTime::min());
}

// The text has the fewest digits that identify the number, written without an exponent and padded
// with zeros. So 1.5e-7 becomes 0.00000015, and the smallest positive double gets 323 zeros before
// its 5. The sign of negative zero is kept.
TEST(Summary, RealTimesAreStoredInPlainDecimal) {
    // Far from the reference, so that the stored text is kept.
    const UtcTime ref = utc(2024, 6, 1);
    const std::pair<double, std::string> cases[] = {
        {0.1, "0.1"},
        {1.5e-7, "0.00000015"},
        {123.0, "123"},
        {-0.0, "-0"},
        {-2.5, "-2.5"},
        {1e21, "1000000000000000000000"},
        {5e-324, "0." + std::string(323, '0') + "5"},
    };
    for (const auto& [r, text] : cases) {
        Version v = one_version(with("d", Value(r)), ref);
        EXPECT_EQ(v.time_as_stored, text) << text;
    }
}

// A text is read only from a data value that decodes as a typedstream. The object replacement
// character (EF BF BC) is removed and white space is trimmed at both ends, including the em space
// E2 80 83, which leaves "ab" in the third case. If nothing remains, the text is empty but
// present, unlike the last three cases, which have none. The version itself survives in every
// case, as one_version requires.
TEST(Summary, VersionTexts) {
    struct Case {
        const char* what;
        std::optional<Value> t;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"plain", data_value(typedstream::encode_for_tests("hi there")), "hi there"},
        {"replacement and space only", data_value(typedstream::encode_for_tests("\xEF\xBF\xBC ")), ""},
        {"replacement inside, trimmed", data_value(typedstream::encode_for_tests("\xE2\x80\x83 a\xEF\xBF\xBC" "b \n")), "ab"},
        {"missing", std::nullopt, std::nullopt},
        {"not data", Value("hi"), std::nullopt},
        {"undecodable", data_value("garbage"), std::nullopt},
    };
    for (const auto& c : cases) {
        Dict stored;
        // For the missing case the key is left out altogether.
        if (c.t) stored.set("t", *c.t);
        EXPECT_EQ(one_version(stored, std::nullopt).text, c.text) << c.what;
    }
}

// Passing a reference makes the saved inputs run through the window check too. Nothing is
// compared; the test passes if no input causes a crash.
TEST(Summary, FuzzFindingsStayFixed) {
    for (const auto& f : tk_test::fuzz_findings("summary_fuzz")) {
        if (auto s = parse(f.bytes, UtcTime::apple_epoch())) s->fully_unsent();
    }
}

}  // namespace
}  // namespace tk_core::summary
