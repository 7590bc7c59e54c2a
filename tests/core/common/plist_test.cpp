/*
 * Exercises the property list reader and both writers: fixture files, XML literals and binary
 * lists assembled by hand go in, and the resulting values, times or refusals are compared. One
 * function builds a tree with the supported types; it is the expected result for the fixtures and,
 * with a few additions, the input of the round trips. For refused binary input, one helper lays
 * out a complete list from raw objects and another overwrites a single number in its trailer. The
 * fixture tests need their files under TK_TEST_DATA_DIR, while the replay test skips itself when
 * its directory is absent.
 */
#include "common/plist.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "common/files.hpp"

namespace tk_core::plist {
namespace {

namespace fs = std::filesystem;

}  // namespace

// Shows values as XML (or their kind) in failure messages.
void PrintTo(const Value& v, std::ostream* os) {
    // GoogleTest finds PrintTo through the namespace of Value, and that lookup does not see into
    // unnamed namespaces, so the unnamed one is closed before this function and opened again after
    // it. The fallback covers values that XML cannot hold, such as an infinite date.
    auto xml = write_xml(v);
    *os << (xml ? *xml : std::string(v.kind_name()));
}

namespace {

std::string fixture(std::string_view name) {
    return files::read_file(fs::path(TK_TEST_DATA_DIR) / "plist" / name).value();
}

// The result of from_civil is dereferenced unchecked, so callers must pass a date that exists.
Date civil_date(int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
    return from_utc(*time::UtcTime::from_civil(y, mo, d, h, mi, s));
}

// What make_fixtures.py writes into types.*.plist.
Value python_types() {
    // Both fixtures are compared with this whole tree, so a change here needs matching fixtures.
    // The integers sit where the binary form needs a wider number: 255 and 256, 65535 and 65536,
    // then 2^32, the first that no longer fits four bytes.
    Array integers;
    for (int64_t i : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{255}, int64_t{256}, int64_t{65535},
                      int64_t{65536}, int64_t{1} << 32, std::numeric_limits<int64_t>::min(),
                      std::numeric_limits<int64_t>::max()}) {
        integers.emplace_back(i);
    }
    // These two lie above the int64_t maximum, so they cannot join the loop and must be stored as
    // unsigned.
    integers.emplace_back(uint64_t{1} << 63);
    integers.emplace_back(std::numeric_limits<uint64_t>::max());
    // The length is given because the first byte is zero and would otherwise end the string at
    // once. Twenty rounds make 80 bytes, too many for the short count held in a binary object's
    // marker byte.
    std::string bytes;
    for (int k = 0; k < 20; ++k) bytes += std::string("\x00\x01\xfe\xff", 4);

    // Built from the innermost dictionary outwards, since each is put into the next once it is
    // filled.
    Dict k3;
    k3.set("k", "deep");
    Dict k2;
    k2.set("k", k3);
    Dict k1;
    k1.set("k", k2);
    Dict inner;
    inner.set("inner", Array{1, Array{2, Array{3, Dict{}}}});
    Dict nested;
    nested.set("list", Array{inner, Array{}});
    nested.set("dict", k1);

    Dict d;
    // Set first although it sorts last, which lets the reading test tell written order from sorted
    // order.
    d.set("zeta", "last key first");
    d.set("ascii", "plain text");
    d.set("unicode", "Grüße 👋 日本 ä");
    d.set("empty", "");
    d.set("markup", "a < b & c > d");
    d.set("integers", integers);
    // 5e-324 is the smallest positive double, so losing digits or flushing to zero would show.
    d.set("reals", Array{0.5, -1.25e300, 3.0, 5e-324});
    d.set("flags", Array{true, false});
    d.set("dates", Array{civil_date(2023, 3, 8, 20, 26, 40), civil_date(1970, 1, 1, 0, 0, 0)});
    d.set("data", Data{bytes});
    // Empty data must stay apart from the empty string stored under "empty".
    d.set("nothing", Data{});
    d.set("nested", nested);
    return d;
}

TEST(Plist, ReadsWhatPythonWrote) {
    Value expected = python_types();
    for (const char* name : {"types.xml.plist", "types.binary.plist"}) {
        SCOPED_TRACE(name);
        // The fixtures repeat no key, so the strict setting must not get in the way.
        auto v = read(fixture(name), {.refuse_duplicate_keys = true});
        ASSERT_TRUE(v) << v.error().message();
        EXPECT_EQ(*v, expected);
        // Written order, not sorted order.
        EXPECT_EQ(v->as_dict()->entries().front().key, "zeta");
        const Array& ints = *v->as_dict()->find("integers")->as_array();
        EXPECT_EQ(ints[2].as_int64(), -1);
        EXPECT_EQ(ints[2].as_uint64(), std::nullopt);
        EXPECT_EQ(ints.back().as_uint64(), std::numeric_limits<uint64_t>::max());
        EXPECT_EQ(ints.back().as_int64(), std::nullopt);
        // -1 and the largest uint64_t share the same 64 bits, all ones, so equality has to take
        // the sign into account.
        EXPECT_NE(ints[2], ints.back());
    }

    // Dates count seconds from the start of 2001, so 0.5 is half a second after that midnight.
    auto fraction = read(fixture("fraction.binary.plist")).value();
    EXPECT_EQ(fraction, Value(Array{Date{0.5}}));
    auto t = to_utc(fraction.as_array()->front().as_date().value()).value();
    EXPECT_EQ(t.to_rfc3339(), "2001-01-01T00:00:00.500Z");
}

TEST(Plist, ReadsUidsAndWritesThemAsCfUidInXml) {
    auto v = read(fixture("uid.binary.plist"));
    ASSERT_TRUE(v) << v.error().message();
    const Dict& top = *v->as_dict();
    // The uids 1, 2, 255, 256 and 2^32 in this fixture need different byte widths in the binary
    // form.
    EXPECT_EQ(top.find("$top")->as_dict()->find("root")->as_uid(), Uid{1});
    const Array& objects = *top.find("$objects")->as_array();
    ASSERT_EQ(objects.size(), 5u);
    EXPECT_EQ(objects[1].as_dict()->find("$class")->as_uid(), Uid{2});
    EXPECT_EQ(objects[2].as_uid(), Uid{255});
    EXPECT_EQ(objects[3].as_uid(), Uid{256});
    EXPECT_EQ(objects[4].as_uid(), Uid{uint64_t{1} << 32});
    EXPECT_EQ(objects[4].kind_name(), "uid");

    // XML lists have no element for a uid, so it is written as a dictionary whose single key is
    // CF$UID, and read_xml must turn exactly that shape back into a uid.
    auto xml = write_xml(*v).value();
    EXPECT_NE(xml.find("<key>CF$UID</key>"), std::string::npos);
    EXPECT_EQ(read_xml(xml).value(), *v);
    // A dictionary with other keys besides CF$UID stays a dictionary.
    auto plain = read_xml("<plist><dict><key>CF$UID</key><integer>1</integer><key>x</key><true/></dict></plist>");
    EXPECT_EQ(plain.value().kind(), Kind::dict);
}

TEST(Plist, DuplicateKeysAreRefusedOnRequestOrTheLastWins) {
    for (const char* name : {"duplicate.xml.plist", "duplicate.binary.plist"}) {
        SCOPED_TRACE(name);
        auto lenient = read(fixture(name)).value();
        // The repeated key leaves one entry holding the later value, 2.
        ASSERT_EQ(lenient.as_dict()->size(), 1u);
        EXPECT_EQ(lenient.as_dict()->find("a")->as_int64(), 2);
        auto strict = read(fixture(name), {.refuse_duplicate_keys = true});
        ASSERT_FALSE(strict);
        EXPECT_EQ(strict.error().message(), "duplicate key \"a\"");
    }
}

TEST(Plist, RoundTripsThroughBothForms) {
    Value v = python_types();
    v.as_dict()->set("uid", Uid{7});
    // An XML parser turns a raw carriage return and line feed into a single line feed, so this
    // text survives only if the writer escapes the carriage return.
    v.as_dict()->set("cr", "line\r\nnext\ttab");
    v.as_dict()->set("reals2", Array{-0.0, std::numeric_limits<double>::infinity(), 1e-310, 0.1});
    auto binary = write_binary(v);
    ASSERT_TRUE(binary) << binary.error().message();
    EXPECT_EQ(read_binary(*binary).value(), v);
    auto xml = write_xml(v);
    ASSERT_TRUE(xml) << xml.error().message();
    EXPECT_EQ(read_xml(*xml).value(), v);

    // Binary keeps what XML cannot: fractions of seconds, NaN bit patterns, long strings and counts.
    Array big;
    // Lengths from 0 to 299 cross the points where a binary count outgrows the marker byte and
    // then a single byte. The array itself has 300 entries, which crosses them too.
    for (int i = 0; i < 300; ++i) big.emplace_back(std::string(static_cast<size_t>(i), 'x'));
    // 70000 characters need a count wider than two bytes.
    Value more(Array{Date{-0.25}, Date{1e12}, std::string(70000, 'y'), big});
    EXPECT_EQ(read_binary(write_binary(more).value()).value(), more);
    // NaN is not equal to itself, so it is checked with isnan and kept out of the compared trees.
    auto nan = read_binary(write_binary(Value(std::numeric_limits<double>::quiet_NaN())).value()).value();
    EXPECT_TRUE(std::isnan(nan.as_real().value()));
    EXPECT_TRUE(std::isnan(read_xml("<plist><real>nan</real></plist>").value().as_real().value()));
}

TEST(Plist, WritesTheUsualXmlLayout) {
    Dict d;
    d.set("Request", "Query & <Type>");
    d.set("Count", -1);
    d.set("Empty", Array{});
    d.set("Blob", Data{"hi"});
    // Keys keep the order in which they were set, an empty array becomes a single tag, and the
    // root dictionary is not indented while its members get one tab.
    EXPECT_EQ(write_xml(d).value(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "\t<key>Request</key>\n"
              "\t<string>Query &amp; &lt;Type&gt;</string>\n"
              "\t<key>Count</key>\n"
              "\t<integer>-1</integer>\n"
              "\t<key>Empty</key>\n"
              "\t<array/>\n"
              "\t<key>Blob</key>\n"
              "\t<data>aGk=</data>\n"
              "</dict>\n"
              "</plist>\n");
}

TEST(Plist, WritersRefuseWhatTheyCannotHold) {
    // XML 1.0 has no way to write this control character, not even as an entity.
    EXPECT_FALSE(write_xml(Value("bell\x07")));
    EXPECT_FALSE(write_xml(Value(std::string("\xff\xfe"))));
    // 0xC3 opens a two-byte UTF-8 sequence whose second byte is absent.
    EXPECT_FALSE(write_binary(Value(std::string("\xc3"))));
    EXPECT_FALSE(write_xml(Value(Date{std::numeric_limits<double>::infinity()})));
    // The XML form writes a year with four digits, so 10000 does not fit.
    EXPECT_FALSE(write_xml(Value(civil_date(10000, 1, 1, 0, 0, 0))));
    // The binary form stores the date as a plain double, which can be infinite.
    EXPECT_TRUE(write_binary(Value(Date{std::numeric_limits<double>::infinity()})));
    // Starts as one empty array and is wrapped max_depth + 1 times, ending at max_depth + 2
    // levels.
    Value deep = Array{};
    for (int i = 0; i < max_depth + 1; ++i) deep = Array{std::move(deep)};
    EXPECT_FALSE(write_xml(deep));
    EXPECT_FALSE(write_binary(deep));
}

// ---- crafted binary lists ----

// Assembles a binary list from whole objects (1-byte references and offsets unless given).
std::string bplist(const std::vector<std::string>& objects, uint64_t top = 0, unsigned ref_size = 1) {
    // Objects follow the 8-byte header end to end, then come the offset table and the 32-byte
    // trailer. For a1 01 and 10 05 the objects start at 8 and 10, and the table at 12 holds 08 0a.
    // Nothing in the objects is checked, so broken lists can be built as well.
    std::string out = "bplist00";
    std::vector<size_t> offsets;
    for (const auto& o : objects) {
        offsets.push_back(out.size());
        out += o;
    }
    size_t table = out.size();
    // Each object starts before the table, so one byte per offset is enough while the table itself
    // starts below 256.
    unsigned offset_size = out.size() < 256 ? 1 : 4;
    for (size_t o : offsets) {
        for (unsigned k = offset_size; k-- > 0;) out += static_cast<char>((o >> (8 * k)) & 0xFF);
    }
    auto be8 = [&](uint64_t v) {
        for (int k = 7; k >= 0; --k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
    };
    // Six zero bytes, two size bytes and three 8-byte numbers add up to the 32 bytes of the
    // trailer.
    out.append(6, '\0');
    out += static_cast<char>(offset_size);
    out += static_cast<char>(ref_size);
    be8(objects.size());
    be8(top);
    be8(table);
    return out;
}

std::string with_trailer(std::string list, size_t at, uint64_t value) {
    // The position counts from the start of the trailer: 8 is the object count, 16 the top object
    // and 24 the table offset. The list must hold at least 32 bytes.
    size_t t = list.size() - 32 + at;
    for (int k = 7; k >= 0; --k) list[t + 7 - static_cast<size_t>(k)] = static_cast<char>((value >> (8 * k)) & 0xFF);
    return list;
}

TEST(Plist, RefusesCraftedBinaryLists) {
    // a1 is an array with one reference, here to object 1, and 10 05 is the one-byte integer 5.
    std::string ok = bplist({std::string("\xa1\x01", 2), std::string("\x10\x05", 2)});
    ASSERT_EQ(read_binary(ok).value(), Value(Array{5}));

    // Exponential sharing: each array holds the next one twice.
    std::vector<std::string> bomb;
    // Each level doubles the work, so 60 arrays of three bytes stand for 2^60 copies of the last
    // integer.
    for (int i = 0; i < 60; ++i) bomb.push_back({'\xa2', static_cast<char>(i + 1), static_cast<char>(i + 1)});
    bomb.push_back(std::string("\x10\x01", 2));
    // A long chain of arrays.
    std::vector<std::string> chain;
    // References take two bytes because the object numbers go beyond 255.
    for (int i = 0; i < 1000; ++i) {
        chain.push_back({'\xa1', static_cast<char>((i + 1) >> 8), static_cast<char>((i + 1) & 0xFF)});
    }
    chain.push_back(std::string("\x09", 1));

    struct Case {
        const char* what;
        std::string bytes;
    };
    // The table offset of 2^64 - 4 wraps to a small number once 4 or more is added, so a plain
    // check of the sum would let it pass. The marker 5e promises 14 characters but three follow,
    // and 6f 10 40 promises 64 UTF-16 units, or 128 bytes.
    const Case cases[] = {
        {"too short", "bplist00"},
        {"cut in the trailer", ok.substr(0, ok.size() - 1)},
        {"object count beyond the table", with_trailer(ok, 8, 1000)},
        {"huge object count", with_trailer(ok, 8, ~uint64_t{0})},
        {"top beyond the objects", with_trailer(ok, 16, 2)},
        {"table offset beyond the end", with_trailer(ok, 24, ~uint64_t{0} - 3)},
        {"table offset inside the header", with_trailer(ok, 24, 3)},
        {"reference past the table", bplist({std::string("\xa1\x07", 2), std::string("\x09", 1)})},
        {"array refers to itself", bplist({std::string("\xa1\x00", 2)})},
        {"cycle through a dict", bplist({std::string("\xd1\x01\x02", 3), std::string("\x51k", 2),
                                         std::string("\xa1\x00", 2)})},
        {"count beyond the input", bplist({std::string("\xaf\x13\x7f\xff\xff\xff\xff\xff\xff\xff", 10)})},
        {"negative count", bplist({std::string("\x4f\x13\xff\xff\xff\xff\xff\xff\xff\xff", 10)})},
        {"string runs into the table", bplist({std::string("\x5e" "abc", 4)})},
        {"utf-16 runs into the table", bplist({std::string("\x6f\x10\x40" "ab", 5)})},
        {"lone surrogate", bplist({std::string("\x61\xd8\x00", 3)})},
        {"non-ASCII in an ASCII string", bplist({std::string("\x51\xe9", 2)})},
        {"dictionary key not a string", bplist({std::string("\xd1\x01\x01", 3), std::string("\x10\x01", 2)})},
        {"null object", bplist({std::string("\x00", 1)})},
        {"set object", bplist({std::string("\xc0", 1)})},
        {"integer of 32 bytes", bplist({std::string("\x15") + std::string(32, '\0')})},
        {"128-bit integer beyond 64 bits", bplist({std::string("\x14\x00\x00\x00\x00\x00\x00\x00\x01", 9) +
                                                   std::string(8, '\0')})},
        {"exponential sharing", bplist(bomb)},
        {"nested too deeply", bplist(chain, 0, 2)},
    };
    for (const auto& c : cases) {
        auto v = read_binary(c.bytes);
        EXPECT_FALSE(v) << c.what;
        if (!v) {
            EXPECT_FALSE(v.error().message().empty()) << c.what;
        }
    }
    // Shared scalars and a shared small container are fine.
    auto shared = read_binary(bplist({std::string("\xa3\x01\x01\x02", 4), std::string("\x51k", 2),
                                      std::string("\xa2\x01\x01", 3)}));
    ASSERT_TRUE(shared) << shared.error().message();
    // The top array refers to objects 1, 1 and 2, and object 2 refers to 1 twice, so sharing is
    // copied out into separate values.
    EXPECT_EQ(*shared, Value(Array{"k", "k", Array{"k", "k"}}));
    // The 128-bit form of a negative number.
    auto negative = read_binary(bplist({std::string("\x14") + std::string(15, '\xff') + "\xfe"}));
    // Fifteen ff bytes and fe are -2 in 128-bit two's complement, which fits int64_t although the
    // upper half is not zero.
    EXPECT_EQ(negative.value().as_int64(), -2);
}

TEST(Plist, RefusesMalformedXml) {
    std::string deep;
    for (int i = 0; i < 600; ++i) deep += "<array>";
    for (int i = 0; i < 600; ++i) deep += "</array>";
    // The refused integers lie one step outside the range: 2^64 and one below the int64_t minimum.
    // 2023 was not a leap year, so 29 February does not exist.
    const char* cases[] = {
        "",
        "not xml at all",
        "<plist></plist>",
        "<plist><true/><true/></plist>",
        "<plist><dict><key>a</key></dict></plist>",
        "<plist><dict><string>a</string><true/></dict></plist>",
        "<plist><dict>text<key>a</key><true/></dict></plist>",
        "<plist><array><unknown/></array></plist>",
        "<plist><true>yes</true></plist>",
        "<plist><string>a<b/></string></plist>",
        "<plist><integer>18446744073709551616</integer></plist>",
        "<plist><integer>-9223372036854775809</integer></plist>",
        "<plist><integer>12abc</integer></plist>",
        "<plist><integer></integer></plist>",
        "<plist><real>1.5x</real></plist>",
        "<plist><date>2023-02-29T00:00:00Z</date></plist>",
        "<plist><date>2023-01-01 00:00:00</date></plist>",
        "<plist><data>!!!!</data></plist>",
        "<plist><string>\xff</string></plist>",
        "<plist><true/></plist><plist><true/></plist>",
    };
    for (const char* c : cases) EXPECT_FALSE(read_xml(c)) << c;
    EXPECT_FALSE(read_xml(deep));

    // Accepted forms: a bare root, white space kept inside strings, comments, CDATA, hex integers,
    // entities, wrapped base64 without padding.
    EXPECT_EQ(read_xml("<string>  a  </string>").value(), Value("  a  "));
    // The comment is dropped, and the text before it, the CDATA part and the entity join into one
    // string.
    EXPECT_EQ(read_xml("<plist><string>a<!-- c --><![CDATA[<b>]]>&#233;</string></plist>").value(),
              Value("a<b>é"));
    EXPECT_EQ(read_xml("<plist><integer> 0x10 </integer></plist>").value(), Value(16));
    EXPECT_EQ(read_xml("<plist><integer>-9223372036854775808</integer></plist>").value(),
              Value(std::numeric_limits<int64_t>::min()));
    // A real too large for a double becomes infinity with its sign, while a whole number out of
    // range is refused.
    EXPECT_EQ(read_xml("<plist><real>-1e999</real></plist>").value(),
              Value(-std::numeric_limits<double>::infinity()));
    EXPECT_EQ(read_xml("<plist><data>\n\taGVs\n\tbG8\n</data></plist>").value(), Value(Data{"hello"}));
    EXPECT_EQ(read_xml("<plist><date>2000-12-31T23:59:59Z</date></plist>").value(), Value(Date{-1}));
}

TEST(Plist, DatesConvertToUtcTimes) {
    EXPECT_EQ(to_utc(Date{0})->to_rfc3339(), "2001-01-01T00:00:00Z");
    // 978307200 seconds lie between the start of 1970 and the start of 2001.
    EXPECT_EQ(to_utc(Date{-978307200})->to_rfc3339(), "1970-01-01T00:00:00Z");
    // A negative fraction must round down to the second before and keep a positive remainder: -0.5
    // is 23:59:59 plus 500 ms.
    EXPECT_EQ(to_utc(Date{-0.5})->to_rfc3339(), "2000-12-31T23:59:59.500Z");
    EXPECT_FALSE(to_utc(Date{std::numeric_limits<double>::quiet_NaN()}));
    EXPECT_FALSE(to_utc(Date{1e300}));
}

TEST(Plist, ReplaysInputsThatOnceFailedTheFuzzer) {
    fs::path dir = fs::path(TK_TEST_DATA_DIR) / "fuzz" / "plist_fuzz";
    if (!fs::exists(dir)) GTEST_SKIP() << "no kept inputs";
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string bytes = files::read_file(entry.path()).value();
        for (bool strict : {false, true}) {
            auto v = read(bytes, {.refuse_duplicate_keys = strict});
            if (v) {
                // A list may be read and still be refused by the writer, so only values that can
                // be written have to come back equal.
                if (auto b = write_binary(*v)) {
                    EXPECT_EQ(read_binary(*b).value(), *v) << entry.path();
                }
            }
        }
    }
}

}  // namespace
}  // namespace tk_core::plist
