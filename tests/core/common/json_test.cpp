/*
 * Checks the JSON layer from text to typed records and back, comparing either the values read or
 * the error wording. Two small record readers, one nested in the other, are built from field
 * tables, and the same tables serve records written as objects, matched by name, and as arrays,
 * matched by position. Many messages are compared as whole strings, so a change of wording in the
 * readers fails here even when the accepted input stays the same. The later tests work on parsed
 * values directly and cover number ranges, tagged records, times and the writer.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

namespace tk_core::json {
namespace {

// A record with one field of each kind of presence, a nested record and a list.
struct Inner {
    std::string name;
};

struct Sample {
    uint64_t count = 0;
    std::optional<std::string> label;
    // Starts as true, so the object form shows the default surviving an absent member, and the
    // array form shows a read false replacing it.
    bool flag = true;
    std::vector<int64_t> ids;
    std::optional<Inner> inner;
};

Result<Inner> read_inner(const Value& v) {
    Inner in;
    // The entry refers to a member of the local record and read_record fills it through the table,
    // so the record must be declared before the table and outlive it.
    const Field fields[] = {required_field("name", in.name, read_string)};
    if (auto r = read_record(v, "struct Inner", fields); !r) return std::unexpected(r.error());
    return in;
}

// The order of the table is the order of the array form: [7,"b",false,[1],["m"]] gives count 7,
// label "b", flag false, ids {1} and an inner record read from ["m"].
Result<Sample> read_sample(const Value& v) {
    Sample s;
    // The three kinds differ in what they accept. A required field must be there, an optional one
    // may be absent or null, and a default one may be absent but not null, so "flag":null is
    // refused.
    const Field fields[] = {
        required_field("count", s.count, read_u64),
        optional_field("label", s.label, read_string),
        default_field("flag", s.flag, read_bool),
        default_field("ids", s.ids, [](const Value& e) { return read_list(e, read_i64); }),
        optional_field("inner", s.inner, read_inner),
    };
    // The error goes up unchanged, so a fault in the nested record reads "missing field `name`"
    // without naming inner.
    if (auto r = read_record(v, "struct Sample", fields); !r) return std::unexpected(r.error());
    return s;
}

Result<Sample> read_sample_text(std::string_view text) { return read_text(text, read_sample); }

TEST(Json, ReadsObjectAndArrayForms) {
    // The members come in another order than the table, with an unknown one first that must be
    // skipped. The numbers are the largest u64 and both ends of i64.
    auto s = read_sample_text(R"({"extra":[1,{"x":2}],"label":"a","count":18446744073709551615,
                                  "ids":[-9223372036854775808,9223372036854775807],"inner":{"name":"n"}})");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->count, UINT64_MAX);
    EXPECT_EQ(s->label, "a");
    EXPECT_TRUE(s->flag);
    EXPECT_EQ(s->ids, (std::vector<int64_t>{INT64_MIN, INT64_MAX}));
    ASSERT_TRUE(s->inner);
    EXPECT_EQ(s->inner->name, "n");

    // A null label and an absent inner must both end as an empty optional.
    auto minimal = read_sample_text(R"({"count":0,"label":null})");
    ASSERT_TRUE(minimal);
    EXPECT_FALSE(minimal->label);
    EXPECT_FALSE(minimal->inner);
    EXPECT_TRUE(minimal->ids.empty());

    auto arr = read_sample_text(R"([7,"b",false,[1],["m"]])");
    ASSERT_TRUE(arr) << arr.error().message();
    EXPECT_EQ(arr->count, 7u);
    EXPECT_EQ(arr->label, "b");
    EXPECT_FALSE(arr->flag);
    EXPECT_EQ(arr->inner->name, "m");
}

TEST(Json, RefusedRecordsGiveExactTexts) {
    struct Case {
        const char* text;
        // An empty text marks a case that must be accepted.
        const char* error;
    };
    // An integer above the u64 range arrives as floating point, hence the wording for
    // 18446744073709551616. In the array form the reported length is the index of the first absent
    // element that has no default: [1,null] may leave out flag and ids, so it fails at inner,
    // index 4.
    const Case cases[] = {
        {R"({})", "missing field `count`"},
        {R"({"label":"a"})", "missing field `count`"},
        {R"({"count":1,"count":2})", "duplicate field `count`"},
        {R"({"count":1,"label":null,"label":"x"})", "duplicate field `label`"},
        {R"({"count":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"count":2.5})", "invalid type: floating point `2.5`, expected u64"},
        {R"({"count":1.0})", "invalid type: floating point `1.0`, expected u64"},
        {R"({"count":18446744073709551616})", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {R"({"count":"1"})", "invalid type: string \"1\", expected u64"},
        {R"({"count":1,"label":5})", "invalid type: integer `5`, expected a string"},
        {R"({"count":1,"label":"a\"b"})", ""},
        {R"({"count":1,"flag":null})", "invalid type: null, expected a boolean"},
        {R"({"count":1,"ids":{}})", "invalid type: map, expected a sequence"},
        {R"({"count":1,"ids":[1,9223372036854775808]})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"count":1,"inner":{}})", "missing field `name`"},
        {R"({"count":1,"inner":true})", "invalid type: boolean `true`, expected struct Inner"},
        {R"("x")", "invalid type: string \"x\", expected struct Sample"},
        {R"(null)", "invalid type: null, expected struct Sample"},
        {R"([])", "invalid length 0, expected struct Sample with 5 elements"},
        {R"([1,null])", "invalid length 4, expected struct Sample with 5 elements"},
        {R"([1,null,true])", "invalid length 4, expected struct Sample with 5 elements"},
        {R"([1,null,true,[],null,0])", "invalid length 6, expected fewer elements in array"},
        {R"({"count":1,"inner":[]})", "invalid length 0, expected struct Inner with 1 element"},
    };
    for (const auto& c : cases) {
        auto s = read_sample_text(c.text);
        if (*c.error == '\0') {
            EXPECT_TRUE(s) << c.text;
            continue;
        }
        ASSERT_FALSE(s) << c.text;
        EXPECT_EQ(s.error().message(), c.error) << c.text;
    }
}

TEST(Json, RepeatedMembersKeptOrLastWins) {
    // Both members named a are kept, giving size 3. This is how read_tag can still report a
    // repeated tag when it is handed a value already parsed.
    auto keep = parse(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(keep);
    ASSERT_EQ(keep->size(), 3u);
    // An unknown member given twice is no error for a record.
    auto s = read_sample_text(R"({"x":1,"x":2,"count":4})");
    ASSERT_TRUE(s);

    // The later value takes the place of the first one, so a still comes before b when written.
    auto last = parse(R"({"a":1,"b":2,"a":{"c":3}})", Duplicates::last_wins);
    ASSERT_TRUE(last);
    EXPECT_EQ(dump(*last), R"({"a":{"c":3},"b":2})");
}

TEST(Json, ParseRefusesBadText) {
    for (const char* text : {"", "{", "[1,]", "{\"a\":1}x", "\"\xff\"", "{'a':1}", "01", "[1] [2]"}) {
        auto v = parse(text);
        ASSERT_FALSE(v) << text;
        EXPECT_FALSE(v.error().message().empty());
        // Messages must not open with a bracketed prefix.
        EXPECT_NE(v.error().message().front(), '[') << v.error().message();
    }
    // The parser's words quote the token it stopped in: a long one only by its start.
    const std::string long_token = "[\"" + std::string(1 << 20, 'a') + "\x01\"]";
    // A raw control byte is not allowed inside a JSON string, so the parser stops only after it
    // has taken in a token of more than a million letters.
    const auto cut = parse(long_token);
    ASSERT_FALSE(cut);
    EXPECT_LT(cut.error().message().size(), 300u) << cut.error().message().substr(0, 300);
    // The excerpt is the opening quote and 39 letters, 40 characters together, followed by an
    // ellipsis.
    EXPECT_NE(cut.error().message().find("last read: '\"" + std::string(39, 'a') + "\u2026'"), std::string::npos)
        << cut.error().message().substr(0, 300);
    // The two depths only bracket the limit: 200 nested arrays must fail and 100 must pass.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    auto v = parse(deep);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "recursion limit exceeded");
    std::string ok(100, '[');
    ok += std::string(100, ']');
    EXPECT_TRUE(parse(ok));
}

TEST(Json, NumbersKeepTheirFullRange) {
    auto v = parse(R"([18446744073709551615,-9223372036854775808,9223372036854775807,0,-0,1e2])");
    ASSERT_TRUE(v);
    EXPECT_EQ(read_u64((*v)[0]), UINT64_MAX);
    EXPECT_EQ(read_i64((*v)[1]), INT64_MIN);
    EXPECT_EQ(read_i64((*v)[2]), INT64_MAX);
    // A signed maximum also fits u64, so the reader must judge by value and not by how the number
    // was stored.
    EXPECT_EQ(read_u64((*v)[2]), uint64_t{INT64_MAX});
    EXPECT_EQ(read_i64((*v)[0]).error().message(), "invalid value: integer `18446744073709551615`, expected i64");
    EXPECT_EQ(read_u32((*v)[2]).error().message(), "invalid value: integer `9223372036854775807`, expected u32");
    EXPECT_EQ(read_i32((*v)[1]).error().message(), "invalid value: integer `-9223372036854775808`, expected i32");
    EXPECT_EQ(read_usize((*v)[1]).error().message(), "invalid value: integer `-9223372036854775808`, expected usize");
    EXPECT_EQ(read_u64((*v)[4]), 0u);
    EXPECT_EQ(read_f64((*v)[5]), 100.0);
    EXPECT_EQ(read_f64((*v)[0]), 18446744073709551615.0);
    // The integer -0 is written as 0, while 1e2 was read as floating point and keeps a decimal
    // part as 100.0.
    EXPECT_EQ(dump(*v), R"([18446744073709551615,-9223372036854775808,9223372036854775807,0,0,100.0])");
}

TEST(Json, TaggedRecords) {
    // read_tag answers with an index into this list, so "three" gives 2, and the same order
    // appears in the error text.
    const std::string_view tags[] = {"one", "two", "three"};
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"kind":"One"})", "unknown variant `One`, expected one of `one`, `two`, `three`"},
        {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"x":1})", "missing field `kind`"},
        {R"({"kind":"one","kind":"two"})", "duplicate field `kind`"},
        {R"(true)", "invalid type: boolean `true`, expected internally tagged enum T"},
        {R"([])", "invalid length 0, expected internally tagged enum T"},
    };
    for (const auto& c : cases) {
        // The parse result is dereferenced unchecked, so each text in the table must be valid
        // JSON.
        auto r = read_tag(*parse(c.text), "kind", tags, "internally tagged enum T");
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(read_tag(*parse(R"({"a":1,"kind":"three"})"), "kind", tags, "e"), 2u);
    // In the array form the tag is the first element.
    EXPECT_EQ(read_tag(*parse(R"(["two",1])"), "kind", tags, "e"), 1u);

    std::string path;
    const Field fields[] = {required_field("path", path, read_string)};
    // The tag member is passed over and not treated as a field. In the array form it is not
    // counted either, so ["one"] has length 0.
    ASSERT_TRUE(read_tagged_fields(*parse(R"({"path":"p","kind":"one"})"), "kind", "struct variant T::One", fields));
    EXPECT_EQ(path, "p");
    ASSERT_TRUE(read_tagged_fields(*parse(R"(["one","q"])"), "kind", "struct variant T::One", fields));
    EXPECT_EQ(path, "q");
    EXPECT_EQ(read_tagged_fields(*parse(R"(["one"])"), "kind", "struct variant T::One", fields).error().message(),
              "invalid length 0, expected struct variant T::One with 1 element");
    // The wording changes with the number of variants: one stands alone, two are joined by "or",
    // and three are listed after "one of".
    EXPECT_EQ(unknown_variant("x", std::span(tags).first(2)).message(), "unknown variant `x`, expected `one` or `two`");
    EXPECT_EQ(unknown_variant("x", std::span(tags).first(1)).message(), "unknown variant `x`, expected `one`");
}

TEST(Json, TimesReadAndWrite) {
    auto t = read_time(Value("2024-05-01T12:20:30.5+02:00"));
    ASSERT_TRUE(t);
    // Taking off the two hours of offset turns 12:20:30.5 into 10:20:30.5, and the fraction is
    // written with three digits.
    EXPECT_EQ(time_value(*t), Value("2024-05-01T10:20:30.500Z"));
    EXPECT_EQ(time_or_null(std::nullopt), Value(nullptr));
    EXPECT_EQ(read_time(Value("2024-05-01")).error().message(), "premature end of input");
    EXPECT_EQ(read_time(Value(5)).error().message(),
              "invalid type: integer `5`, expected an RFC 3339 formatted date and time string");
}

TEST(Json, WritingKeepsOrderIndentAndNulls) {
    // The keys are added out of alphabetical order, so a writer that sorted them would fail here.
    Value v = Value::object();
    v["z"] = 1;
    v["a"] = or_null(std::nullopt);
    v["m"] = list_value(std::vector<std::string>{"x", "é"}, [](const std::string& s) { return Value(s); });
    v["e"] = Value::array();
    v["o"] = Value::object();
    EXPECT_EQ(dump(v), R"({"z":1,"a":null,"m":["x","é"],"e":[],"o":{}})");
    // Empty containers stay on one line even when indenting.
    EXPECT_EQ(dump(v, 2), "{\n  \"z\": 1,\n  \"a\": null,\n  \"m\": [\n    \"x\",\n    \"é\"\n  ],\n"
                          "  \"e\": [],\n  \"o\": {}\n}");
    EXPECT_EQ(dump(Value("a\x01\"\\\n")), R"("a\u0001\"\\\n")");
    // Bytes that are not UTF-8 never make writing fail.
    EXPECT_EQ(dump(Value("a\xff")), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace tk_core::json
