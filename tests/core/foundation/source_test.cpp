/*
 * Pins the stored JSON of a source, meaning where a library was opened from, together with its
 * device details and load options. Each kind of source is a variant named by the "kind" tag; the
 * writers put the tag first, while the reader takes it at any place in an object. Three writers
 * (to_json, to_json_text and to_value) must agree, and read_source must turn their output back
 * into an equal source. The refusals compare whole error sentences, so changing a word in the
 * reader breaks these tests.
 */
#include "foundation/source.hpp"

#include <gtest/gtest.h>

namespace tk_core::library {
namespace {

// For well-formed JSON only: the result is unwrapped without a check, so that refusals seen by the
// tests come from the readers and not from the parser.
json::Value parsed(std::string_view text) { return json::parse(text).value(); }

// Reports a failed read with its text and reason, then carries on with a default source. ASSERT
// cannot be used here, because it returns void.
Source read_ok(std::string_view text) {
    auto s = read_source(parsed(text));
    EXPECT_TRUE(s) << text << ": " << (s ? "" : s.error().message());
    return s.value_or(Source{});
}

DeviceInfo with_udid(std::string u) {
    DeviceInfo d;
    d.udid = std::move(u);
    return d;
}

DeviceInfo named(std::string n) {
    DeviceInfo d;
    d.name = std::move(n);
    return d;
}

std::string text_of(const Source& s) { return to_json_text(s).value(); }

// The order is model, iOS version, name, udid, serial; the array form of a device further down
// relies on the same order.
const DeviceInfo phone{"iPhone15,2", "17.4", "Ann's iPhone", "00008110-000A1B2C3D4E5F60", "F2LXX"};

TEST(Source, EveryVariantRoundTrips) {
    // One entry for each kind. Devices appear filled, absent (null) and present with nothing known
    // (an object of nulls), as these are three different values.
    const std::pair<Source, const char*> cases[] = {
        {MacLibrary{"/Users/a/Library/Messages"}, R"({"kind":"mac_library","messages_dir":"/Users/a/Library/Messages"})"},
        {ChatDbFile{"/tmp/x/chat.db"}, R"({"kind":"chat_db_file","path":"/tmp/x/chat.db"})"},
        {IphoneBackup{"/b/1", phone},
         R"({"kind":"iphone_backup","backup_dir":"/b/1","device":{"model":"iPhone15,2","ios_version":"17.4",)"
         R"("name":"Ann's iPhone","udid":"00008110-000A1B2C3D4E5F60","serial":"F2LXX"}})"},
        {WhatsappBackup{"/b/2", std::nullopt}, R"({"kind":"whatsapp_backup","backup_dir":"/b/2","device":null})"},
        {WhatsappFile{"/w/ChatStorage.sqlite"}, R"({"kind":"whatsapp_file","path":"/w/ChatStorage.sqlite"})"},
        {CallHistory{"/c/CallHistory.storedata"}, R"({"kind":"call_history","path":"/c/CallHistory.storedata"})"},
        {IphoneCalls{"/b/3", DeviceInfo{}},
         R"({"kind":"iphone_calls","backup_dir":"/b/3","device":{"model":null,"ios_version":null,"name":null,"udid":null,"serial":null}})"},
        {IphoneVoicemail{"/b/ü", std::nullopt}, R"({"kind":"iphone_voicemail","backup_dir":"/b/ü","device":null})"},
    };
    // Each pair is checked both ways, so the text is at once the expected output and an input. The
    // value form is compared with an independent parse of that text, and its tag with kind_tag.
    for (const auto& [source, text] : cases) {
        EXPECT_EQ(text_of(source), text);
        EXPECT_EQ(read_ok(text), source) << text;
        EXPECT_EQ(to_value(source).value(), nlohmann::json::parse(text));
        EXPECT_EQ(to_value(source).value()["kind"], kind_tag(source));
    }
    EXPECT_EQ(kind_tag(Source{IphoneVoicemail{}}), "iphone_voicemail");
    // Both lookups return a pointer into the source, or null if that kind has no such member, so
    // callers must check before using it.
    EXPECT_EQ(*backup_dir_of(Source{IphoneCalls{"/b/3", {}}}), "/b/3");
    EXPECT_EQ(backup_dir_of(Source{ChatDbFile{"/x"}}), nullptr);
    EXPECT_EQ(*device_of(Source{IphoneBackup{"/b", phone}}), phone);
    EXPECT_EQ(device_of(Source{MacLibrary{"/m"}}), nullptr);
}

TEST(Source, ReadingIsLenientWhereAllowed) {
    // A null device and an absent one read the same and are written back as null.
    const Source a = read_ok(R"({"kind":"iphone_backup","backup_dir":"/b","device":null})");
    // The tag comes last here; the reader has to find it before it can know which members to
    // expect.
    const Source b = read_ok(R"({"backup_dir":"/b","kind":"iphone_backup"})");
    EXPECT_EQ(a, b);
    EXPECT_EQ(text_of(b), R"({"kind":"iphone_backup","backup_dir":"/b","device":null})");
    // An empty device object is a device with nothing known: another source.
    const Source c = read_ok(R"({"kind":"iphone_backup","backup_dir":"/b","device":{}})");
    // "No device" and "a device with nothing known" must stay apart, in memory as well as in the
    // stored value.
    EXPECT_NE(a, c);
    EXPECT_NE(to_value(a).value(), to_value(c).value());
    // Members the variant lacks are ignored, a device among them.
    EXPECT_EQ(read_ok(R"({"path":"/p","kind":"chat_db_file","device":5,"backup_dir":1})"), Source{ChatDbFile{"/p"}});
    // Array form, tag first.
    EXPECT_EQ(read_ok(R"(["chat_db_file","/p"])"), Source{ChatDbFile{"/p"}});
    // After the tag, the members follow in the order in which they are written.
    EXPECT_EQ(read_ok(R"(["iphone_calls","/b",{"udid":"U"}])"),
              (Source{IphoneCalls{"/b", with_udid("U")}}));
}

TEST(Source, PathsCompareByteForByte) {
    // std::filesystem::path treats "/a//b" and "/a/b" as equal, so its own comparison would not
    // do. Sources are told apart by their exact bytes, as their stored form is.
    EXPECT_NE(Source{ChatDbFile{"/a/b/"}}, Source{ChatDbFile{"/a/b"}});
    EXPECT_NE(Source{ChatDbFile{"/a//b"}}, Source{ChatDbFile{"/a/b"}});
    // The same path under another kind is another source.
    EXPECT_NE(Source{ChatDbFile{"/a"}}, Source{WhatsappFile{"/a"}});
    EXPECT_NE(to_value(Source{MacLibrary{"/a/"}}).value(), to_value(Source{MacLibrary{"/a"}}).value());
}

TEST(Source, RefusedInputsGiveTheReadersWords) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The tag is matched exactly, including case, and a repeated key is refused even if both
    // values agree. Lengths in the array errors leave out the tag: ["chat_db_file"] has length 0
    // and ["chat_db_file","/p",1] has length 2. An array must also name the device, so
    // ["iphone_backup","/b"] fails with length 1, although an object may omit it.
    const Case cases[] = {
        {R"({"kind":"Chat_db_file","path":"/p"})",
         "unknown variant `Chat_db_file`, expected one of `mac_library`, `chat_db_file`, `iphone_backup`, "
         "`whatsapp_backup`, `whatsapp_file`, `call_history`, `iphone_calls`, `iphone_voicemail`"},
        {R"({"path":"/p"})", "missing field `kind`"},
        {R"({"kind":"chat_db_file"})", "missing field `path`"},
        {R"({"kind":"mac_library","path":"/p"})", "missing field `messages_dir`"},
        {R"({"kind":"iphone_backup","device":null})", "missing field `backup_dir`"},
        {R"({"kind":3,"path":"/p"})", "invalid type: integer `3`, expected variant identifier"},
        {R"({"kind":null,"path":"/p"})", "invalid type: null, expected variant identifier"},
        {R"("chat_db_file")", "invalid type: string \"chat_db_file\", expected internally tagged enum Source"},
        {R"(7)", "invalid type: integer `7`, expected internally tagged enum Source"},
        {R"({"kind":"chat_db_file","path":7})", "invalid type: integer `7`, expected path string"},
        {R"({"kind":"chat_db_file","path":null})", "invalid type: null, expected path string"},
        {R"({"kind":"iphone_backup","backup_dir":"/b","device":"x"})",
         "invalid type: string \"x\", expected struct DeviceInfo"},
        {R"({"kind":"iphone_backup","backup_dir":"/b","device":{"udid":5}})",
         "invalid type: integer `5`, expected a string"},
        {R"({"kind":"chat_db_file","kind":"chat_db_file","path":"/p"})", "duplicate field `kind`"},
        {R"({"kind":"chat_db_file","path":"/p","path":"/q"})", "duplicate field `path`"},
        {R"([])", "invalid length 0, expected internally tagged enum Source"},
        {R"(["chat_db_file"])", "invalid length 0, expected struct variant Source::ChatDbFile with 1 element"},
        {R"(["iphone_backup","/b"])", "invalid length 1, expected struct variant Source::IphoneBackup with 2 elements"},
        {R"(["chat_db_file","/p",1])", "invalid length 2, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        auto s = read_source(parsed(c.text));
        ASSERT_FALSE(s) << c.text;
        EXPECT_EQ(s.error().message(), c.error) << c.text;
    }
}

TEST(Source, PathThatIsNotUtf8CannotBeWritten) {
    // A lone 0xFF byte is a valid file name on Linux but never valid UTF-8, so JSON cannot hold
    // it. Writing has to fail, since a replaced character would point to another path.
    const Source s = IphoneBackup{std::string("/b/\xff"), phone};
    EXPECT_EQ(to_json(s).error().message(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(to_json_text(s).error().message(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(to_value(s).error().message(), "path contains invalid UTF-8 characters");
}

TEST(DeviceInfo, StoredFormAndReader) {
    // Unknown members are written as null and not dropped, and with an indent of 2 the text has
    // this exact layout.
    EXPECT_EQ(json::dump(to_json(named("N")), 2),
              "{\n  \"model\": null,\n  \"ios_version\": null,\n  \"name\": \"N\",\n  \"udid\": null,\n"
              "  \"serial\": null\n}");
    auto back = parse_device_info(json::dump(to_json(phone), 2));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, phone);

    // Unknown keys are skipped, and null reads the same as a missing key.
    auto extra = parse_device_info(R"({"udid":"U","color":"red","model":null})");
    ASSERT_TRUE(extra);
    EXPECT_EQ(*extra, with_udid("U"));

    struct Case {
        const char* text;
        const char* error;
    };
    // A key counts as given even when its first value is null, so the third case is a duplicate as
    // well. An empty array is refused although an empty object is a valid device: the array form
    // needs all five elements.
    const Case cases[] = {
        {R"({"udid":5})", "invalid type: integer `5`, expected a string"},
        {R"({"udid":"a","udid":"b"})", "duplicate field `udid`"},
        {R"({"udid":null,"udid":"b"})", "duplicate field `udid`"},
        {R"({"name":["x"]})", "invalid type: sequence, expected a string"},
        {R"([])", "invalid length 0, expected struct DeviceInfo with 5 elements"},
        {R"(true)", "invalid type: boolean `true`, expected struct DeviceInfo"},
    };
    for (const auto& c : cases) {
        auto d = parse_device_info(c.text);
        ASSERT_FALSE(d) << c.text;
        EXPECT_EQ(d.error().message(), c.error) << c.text;
    }
    // Array form in member order.
    auto arr = parse_device_info(R"(["m",null,"n","u","s"])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(*arr, (DeviceInfo{"m", std::nullopt, "n", "u", "s"}));
}

TEST(LoadOptions, DefaultsAndRefusals) {
    EXPECT_EQ(json::dump(to_json(LoadOptions{true, false})), R"({"attachments":true,"contacts":false})");
    // Both options default to true, whether the object is empty or the whole value is null.
    EXPECT_EQ(read_load_options(parsed("{}")), (LoadOptions{true, true}));
    EXPECT_EQ(read_load_options(parsed("null")), (LoadOptions{true, true}));
    EXPECT_EQ(read_load_options(parsed(R"({"attachments":false,"other":1})")), (LoadOptions{false, true}));
    // By position, attachments come first and contacts second.
    EXPECT_EQ(read_load_options(parsed(R"([false,false])")), (LoadOptions{false, false}));
    // Null may stand for the whole value but not for a single option, where only a boolean is
    // accepted.
    EXPECT_EQ(read_load_options(parsed(R"({"contacts":null})")).error().message(),
              "invalid type: null, expected a boolean");
    EXPECT_EQ(read_load_options(parsed(R"({"contacts":"yes"})")).error().message(),
              "invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(read_load_options(parsed(R"("all")")).error().message(),
              "invalid type: string \"all\", expected struct LoadOptions");
}

TEST(SourceFileHash, BytesAcrossTheUnsignedRange) {
    // Zero, 2^63 and 2^64-1: the last two do not fit a signed 64-bit number and would come out
    // negative if the size passed through one.
    for (uint64_t bytes : {uint64_t{0}, uint64_t{INT64_MAX} + 1, UINT64_MAX}) {
        const SourceFileHash h{"chat.db-wal", bytes, std::string(64, 'a')};
        EXPECT_EQ(json::dump(to_json(h)),
                  R"({"file":"chat.db-wal","bytes":)" + std::to_string(bytes) + R"(,"sha256":")" + std::string(64, 'a') + "\"}");
    }
}

}  // namespace
}  // namespace tk_core::library
