/*
 * Checks how a WhatsApp identifier becomes a handle and a display name. The fixture writes three
 * SQLite files before each of its tests; load() turns them into four maps, and resolve() combines
 * these with an address book and the names passed in by the caller. When no source has a name, the
 * handle itself serves as the name. The plain tests at the end cover two helper rules, for
 * plausible push names and for the form of LID keys.
 */
#include "whatsapp/directory.hpp"

#include <gtest/gtest.h>

#include "fixture_db.hpp"
#include "temp_dir.hpp"

namespace tk_core::whatsapp {
namespace {

using contacts::Contacts;

// The paths are fixed before SetUp fills the files, so a test can replace one of them before it
// loads the directory.
struct DirectoryFixture : ::testing::Test {
    tk_test::TempDir dir;
    std::filesystem::path contacts_v2 = dir / "ContactsV2.sqlite";
    std::filesystem::path lid = dir / "LID.sqlite";
    std::filesystem::path chat_storage = dir / "ChatStorage.sqlite";

    void SetUp() override {
        // The rows cover one rule after another. Of two names for one identifier the earlier row
        // counts. Names that are empty, a number or not valid UTF-8 give no entry. A bare LID such
        // as 777 is stored under "777@lid", which is why 888 meets "888@lid" from the row before
        // it and loses.
        tk_test::make_sqlite(contacts_v2, R"(
            create table ZWAADDRESSBOOKCONTACT (Z_PK integer primary key, ZWHATSAPPID, ZLID, ZFULLNAME);
            insert into ZWAADDRESSBOOKCONTACT (ZWHATSAPPID, ZLID, ZFULLNAME) values
              ('4915111111111@s.whatsapp.net', null, 'WA Bob'),
              ('4915111111111@s.whatsapp.net', null, 'WA Bob again'),
              ('4915122222222@s.whatsapp.net', null, ''),
              ('4915133333333@s.whatsapp.net', null, 5),
              ('4915144444444@s.whatsapp.net', null, 'WA Anna'),
              ('4915155555555@s.whatsapp.net', null, cast(x'C328' as text)),
              (null, '777', 'Lid Carla'),
              ('888@lid', null, 'From the WhatsApp id'),
              (null, '888', 'From the LID column');
        )");
        // Here the later row wins, for names and phones alike: 999 ends with "+1 999" and "Account
        // Ed". Phones are reduced to a plus and their digits, and "n/a", which has none, gives no
        // entry. An empty display name leaves 555 with a phone only.
        tk_test::make_sqlite(lid, R"(
            create table ZWAZACCOUNT (Z_PK integer primary key, ZIDENTIFIER, ZPHONENUMBER, ZDISPLAYNAME);
            insert into ZWAZACCOUNT (ZIDENTIFIER, ZPHONENUMBER, ZDISPLAYNAME) values
              ('555@lid', '+49 151 5555 5555', ''),
              ('666', 'n/a', 'First account name'),
              ('666', null, 'Last account name'),
              ('999@lid', '+1 000', 'Old'),
              ('999@lid', '+1 999', 'Account Ed');
        )");
        // Push names also take the later row, and an empty one is skipped. The leading space of "
        // Spacey" has to survive loading, as the tests below check for it.
        tk_test::make_sqlite(chat_storage, R"(
            create table ZWAPROFILEPUSHNAME (Z_PK integer primary key, ZJID, ZPUSHNAME);
            insert into ZWAPROFILEPUSHNAME (ZJID, ZPUSHNAME) values
              ('4915199999999@s.whatsapp.net', ' Spacey'),
              ('1203@g.us', ''),
              ('4915177777777@s.whatsapp.net', 'Older push'),
              ('4915177777777@s.whatsapp.net', 'Newer push');
        )");
    }

    // The connection closes when this returns, so the directory has to hold its names itself and
    // cannot go back to the database.
    Directory load() {
        auto db = sqlite::Connection::open(chat_storage, {.mode = sqlite::Mode::read_write});
        return Directory::load(contacts_v2, lid, *db).value();
    }
};

TEST_F(DirectoryFixture, LoadsTheFourMaps) {
    auto d = load();
    EXPECT_EQ(d.contact_names, (Directory::Map{{"4915111111111@s.whatsapp.net", "WA Bob"},
                                               {"4915144444444@s.whatsapp.net", "WA Anna"},
                                               {"777@lid", "Lid Carla"},
                                               {"888@lid", "From the WhatsApp id"}}));
    // Entry 666 is absent because its two phone values are "n/a" and null. It still has a name in
    // the next map.
    EXPECT_EQ(d.lid_phones, (Directory::Map{{"555@lid", "+4915155555555"}, {"999@lid", "+1999"}}));
    EXPECT_EQ(d.lid_names, (Directory::Map{{"666@lid", "Last account name"}, {"999@lid", "Account Ed"}}));
    EXPECT_EQ(d.push_names, (Directory::Map{{"4915199999999@s.whatsapp.net", " Spacey"},
                                            {"4915177777777@s.whatsapp.net", "Newer push"}}));
}

TEST_F(DirectoryFixture, ResolvesByPrecedence) {
    auto d = load();
    Contacts book;
    // Both numbers also occur in the WhatsApp files: the first has the contact name "WA Anna", the
    // second is the phone behind "555@lid".
    book.add("+49 151 4444 4444", "Anna Address");
    book.add("+49 151 5555 5555", "Dora Address");
    // The member and push names are what a caller knows about one message or member, apart from
    // the maps. The wanted result is handle, name and the source that supplied the name.
    struct Case {
        std::string id;
        std::optional<std::string> member, push;
        Resolved want;
    };
    using enum NameMatch;
    const std::optional<std::string> none;
    // A blank name passed in counts as missing, so the search goes on: a member name of three
    // spaces falls through to the given push name, and an empty push name to the stored one. A
    // given push name beats a stored one. The domain has to match exactly, but the part before it
    // is not checked for digits, so "x y" becomes "+x y".
    const Case cases[] = {
        // The address book beats every WhatsApp name for a number.
        {"4915144444444@s.whatsapp.net", "Member", "Push", {"+4915144444444", "Anna Address", AddressBook}},
        {"4915111111111@s.whatsapp.net", none, none, {"+4915111111111", "WA Bob", WhatsAppContact}},
        // A LID with a phone row gets the digits as its handle, which the address book then names.
        {"555@lid", none, none, {"+4915155555555", "Dora Address", AddressBook}},
        {"999@lid", none, none, {"+1999", "Account Ed", AccountName}},
        // Without a phone row the LID stays the handle; the bare ZLID still names it.
        {"777@lid", none, none, {"777@lid", "Lid Carla", WhatsAppContact}},
        {"888@lid", none, none, {"888@lid", "From the WhatsApp id", WhatsAppContact}},
        {"666@lid", none, none, {"666@lid", "Last account name", AccountName}},
        // Other domains, capitals and a second "@" keep the whole identifier.
        {"4915144444444@S.WHATSAPP.NET", none, none, {"4915144444444@S.WHATSAPP.NET", "4915144444444@S.WHATSAPP.NET", Identifier}},
        {"49151@s.whatsapp.net@x", none, none, {"49151@s.whatsapp.net@x", "49151@s.whatsapp.net@x", Identifier}},
        {"1203@g.us", none, none, {"1203@g.us", "1203@g.us", Identifier}},
        {"777", none, none, {"777", "777", Identifier}},
        {"", none, none, {"", "", Identifier}},
        // Member and push names are trimmed and marked; stored push names are not trimmed.
        {"1@s.whatsapp.net", "\u00A0 Member \t", "Push", {"+1", "~Member", MemberName}},
        {"1@s.whatsapp.net", "   ", " Push ", {"+1", "~Push", PushName}},
        {"4915199999999@s.whatsapp.net", none, none, {"+4915199999999", "~ Spacey", PushName}},
        {"4915199999999@s.whatsapp.net", none, "Given", {"+4915199999999", "~Given", PushName}},
        {"4915177777777@s.whatsapp.net", none, "", {"+4915177777777", "~Newer push", PushName}},
        {"x y@s.whatsapp.net", none, none, {"+x y", "+x y", Identifier}},
    };
    for (const auto& c : cases) EXPECT_EQ(d.resolve(c.id, c.member, c.push, book), c.want) << c.id;
}

TEST_F(DirectoryFixture, MissingFilesAndTablesLeaveMapsEmpty) {
    // The message database is replaced by one that opens normally but has no push name table.
    std::filesystem::remove(chat_storage);
    tk_test::make_sqlite(chat_storage, "create table ZWAMESSAGE (Z_PK integer primary key);");
    // SQLite reads a file's header lazily, so opening such a file can succeed and the error appear
    // at the first query. Loading has to cope with either.
    const auto not_a_database = dir.write("junk.sqlite", "this is not a database, only text that is long enough");
    auto db = sqlite::Connection::open(chat_storage, {.mode = sqlite::Mode::read_write});
    // The first round passes a file that is no database and a path that does not exist, the second
    // passes no paths. Both have to succeed with empty maps, since these sources are optional.
    for (const auto& [cv2, l] : {std::pair{std::optional(not_a_database), std::optional(dir / "absent.sqlite")},
                                 std::pair{std::optional<std::filesystem::path>(), std::optional<std::filesystem::path>()}}) {
        auto d = Directory::load(cv2, l, *db).value();
        EXPECT_TRUE(d.contact_names.empty() && d.lid_phones.empty() && d.lid_names.empty() && d.push_names.empty());
        // With nothing loaded, the handle is still derived from the identifier, and it doubles as
        // the name.
        EXPECT_EQ(d.resolve("5@s.whatsapp.net", std::nullopt, std::nullopt, Contacts{}),
                  (Resolved{"+5", "+5", NameMatch::Identifier}));
    }
    // Looking for an optional file must not create it, which SQLite does when it is opened in a
    // creating mode.
    EXPECT_FALSE(std::filesystem::exists(dir / "absent.sqlite"));
}

TEST(PushNames, OnlyPlausibleNamesAreNames) {
    // Valid base64 alone cannot rule a name out: "Anna" and "Johannes" have lengths divisible by
    // four and use only its letters. The decoded bytes have to look like a message as well.
    // Control characters are refused in both ranges, below the space and around U+0085.
    const std::pair<std::string_view, bool> cases[] = {
        {"Carlo", true},
        {"Anna", true},                   // also valid base64, of bytes that are no message
        {"Johannes", true},               // the same, eight letters long
        {"ZmF0aGVy", true},               // base64 of text ("father")
        {"\U0001F600 Emoji Fan", true},
        {"Ren\u00e9 M\u00fcller", true},
        {"COrlxKIGIABIAQ==", false},      // base64 of protocol-buffer bytes, as found in real files
        {"CAESBAgBEAE=", false},
        {"Car\x01lo", false},
        {"tab\there", false},
        {"Esc\x1b[0m", false},
        {"C1 \u0085 control", false},
        {"\xC3\x28", false},             // not UTF-8
    };
    for (const auto& [name, plausible] : cases) EXPECT_EQ(plausible_push_name(name), plausible) << name;
}

// Contacts and accounts store LIDs with or without the domain, and this gives them one common key.
// An "@" anywhere counts as a domain already present, and empty input is not treated specially.
TEST(NormLid, AppendsTheDomainOnlyWithoutAnAt) {
    EXPECT_EQ(norm_lid("123"), "123@lid");
    EXPECT_EQ(norm_lid("123@lid"), "123@lid");
    EXPECT_EQ(norm_lid("a@b@c"), "a@b@c");
    EXPECT_EQ(norm_lid(""), "@lid");
}

}  // namespace
}  // namespace tk_core::whatsapp
