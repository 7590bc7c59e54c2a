/*
 * Writes small address book databases into a temporary directory and compares the whole map that
 * mac_photos builds from them, from normalised handle to image bytes. Comparing the whole map also
 * shows that rejected cards leave no entry behind. A thumbnail is either stored inside the record
 * or kept in a file that the record names, and the helpers below build both forms. The last test
 * covers data_url, which turns image bytes into a base64 URL.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <vector>

#include "address_books.hpp"
#include "contacts/contacts.hpp"
#include "damaged_db.hpp"
#include "fixture_db.hpp"
#include "temp_dir.hpp"

namespace tk_core::contacts {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr const char* book = "AddressBook-v22.abcddb";
// The two PNG values share their signature and differ only after it, so a test can tell which card
// a photo came from.
const std::string png = "\x89PNG\r\n\x1A\n-one"s;
const std::string png2 = "\x89PNG\r\n\x1A\n-two"s;
const std::string jpeg = "\xFF\xD8\xFF\xE0-jpeg"s;
const std::string gif = "GIF89a-gif"s;
// The s suffix keeps the leading zero bytes, at which a plain C string would end. The literal is
// split because the f of ftyp is a hex digit and would be read as part of the \x18 escape.
const std::string heic = "\0\0\0\x18" "ftypheic"s;

// The first byte of the stored value tells the two forms apart: 1 means the image follows, 2 means
// the name of an external file follows.
std::string inline_blob(const std::string& image) { return "\x01"s + image; }
std::string external_blob(const std::string& name) { return "\x02"s + name; }

// The support directory sits next to the book. An existing directory is no error, so a test can
// call this several times, and the temporary stream is closed at the end of its statement, before
// mac_photos reads the file.
void write_external(const fs::path& book_dir, const std::string& name, const std::string& bytes) {
    fs::create_directories(book_dir / ".AddressBook-v22_SUPPORT/_EXTERNAL_DATA");
    std::ofstream(book_dir / ".AddressBook-v22_SUPPORT/_EXTERNAL_DATA" / name, std::ios::binary) << bytes;
}

// Only the first two cards yield photos, and Inline does so under both its phone and its e-mail.
// The zero bytes after the external name are dropped before the file is looked up. Files named
// "ab.cd" and "x y" do exist, so those cards fail because of the name and not because a file is
// missing. The other cards fail on a slash, a missing file, an image format that is not accepted,
// an unknown first byte, an empty value or a handle without a key.
TEST(ContactPhotos, InlineAndExternalThumbnails) {
    tk_test::TempDir dir;
    const std::string ext = "A1B2C3D4-0000-4000-8000-00000000000F";
    write_external(dir.path(), ext, jpeg);
    write_external(dir.path(), "ab.cd", jpeg);
    write_external(dir.path(), "x y", jpeg);
    tk_test::write_mac_addressbook(dir / book, {
        {.first = "Inline", .phones = {"+1 555 010 0001"}, .emails = {"Inline@X.test"},
         .thumbnail = inline_blob(png)},
        {.first = "External", .phones = {"5550100002"}, .thumbnail = external_blob(ext + "\0\0\0"s)},
        {.first = "Dot", .phones = {"5550100003"}, .thumbnail = external_blob("ab.cd")},
        {.first = "Blank", .phones = {"5550100004"}, .thumbnail = external_blob("x y")},
        {.first = "Slash", .phones = {"5550100005"}, .thumbnail = external_blob("../" + ext)},
        {.first = "Missing", .phones = {"5550100006"}, .thumbnail = external_blob("DEADBEEF")},
        {.first = "Gif", .phones = {"5550100007"}, .thumbnail = inline_blob(gif)},
        {.first = "Heic", .phones = {"5550100008"}, .thumbnail = inline_blob(heic)},
        {.first = "Tag", .phones = {"5550100009"}, .thumbnail = "\x03"s + png},
        {.first = "Empty", .phones = {"5550100010"}, .thumbnail = "\x01"s},
        {.first = "OnlyNul", .phones = {"5550100011"}, .thumbnail = "\x02\0\0"s},
        {.first = "NoKey", .emails = {"Unknown caller"}, .thumbnail = inline_blob(png)},
    });
    PhotoMap photos = mac_photos(dir.path());
    EXPECT_EQ(photos, (PhotoMap{{"15550100001", png}, {"inline@x.test", png}, {"5550100002", jpeg}}));
}

// A key whose cards show different photos is left out, but the other keys of those cards remain: A
// and B lose 5550100001 and keep their e-mails. C and D agree on 5550100002 until H, from the
// other book, disagrees, so agreement has to be judged across books. F and G have no usable photo
// and do not count against E.
TEST(ContactPhotos, SharedKeysKeepOnlyAgreeingPhotos) {
    tk_test::TempDir dir;
    tk_test::write_mac_addressbook(dir / book, {
        {.first = "A", .phones = {"5550100001"}, .emails = {"a@x.test"}, .thumbnail = inline_blob(png)},
        {.first = "B", .phones = {"5550100001"}, .emails = {"b@x.test"}, .thumbnail = inline_blob(png2)},
        {.first = "C", .phones = {"5550100002"}, .thumbnail = inline_blob(png)},
        {.first = "D", .phones = {"555 010 0002"}, .thumbnail = inline_blob(png)},
        {.first = "E", .phones = {"5550100003"}, .thumbnail = inline_blob(jpeg)},
        {.first = "F", .phones = {"5550100003"}},                                            // no photo
        {.first = "G", .phones = {"5550100003"}, .thumbnail = external_blob("DEADBEEF")},  // missing file
    });
    // A third card in another book disagrees about a key that agreed within the first.
    tk_test::write_mac_addressbook(dir / "Sources/S" / book,
                                   {{.first = "H", .phones = {"5550100002"}, .thumbnail = inline_blob(jpeg)}});
    PhotoMap photos = mac_photos(dir.path());
    EXPECT_EQ(photos, (PhotoMap{{"a@x.test", png}, {"b@x.test", png2}, {"5550100003", jpeg}}));
}

TEST(ContactPhotos, UnreadableBooksGiveNoPhotos) {
    tk_test::TempDir dir;
    tk_test::write_mac_addressbook(dir / "a" / book,
                                   {{.first = "A", .phones = {"5550100001"}, .thumbnail = inline_blob(png)}});
    // The card is written first and the column dropped afterwards, so the file is still a valid
    // database that lacks just what the photo query needs.
    tk_test::make_sqlite(dir / "a" / book, "ALTER TABLE ZABCDRECORD DROP COLUMN ZTHUMBNAILIMAGEDATA;");
    dir.write("b/" + std::string(book), "not a database at all, just some text bytes here.");
    tk_test::write_mac_addressbook(dir / "c" / book,
                                   {{.first = "C", .emails = {"c@x.test"}, .thumbnail = inline_blob(png)}});
    tk_test::make_sqlite(dir / "c" / book, "DROP TABLE ZABCDPHONENUMBER;");
    EXPECT_TRUE(mac_photos(dir.path()).empty());
    EXPECT_TRUE(mac_photos(dir / "missing").empty());
}

TEST(ContactPhotos, ADamagedBookLeavesOutOnlyItsOwnPhotos) {
    tk_test::TempDir dir;
    tk_test::write_mac_addressbook(dir / book,
                                   {{.first = "A", .phones = {"5550100001"}, .thumbnail = inline_blob(png)}});
    // Another account's book breaks part way: the photos read before the break go too.
    std::vector<tk_test::Card> cards;
    // Padding to seven digits gives each card its own key, from +15550000000 to +15550000299. No
    // photo can therefore drop out through a shared key, and a JPEG in the result could only come
    // from the damaged book.
    for (int i = 0; i < 300; ++i)
        cards.push_back({.first = "B", .phones = {fmt::format("+1555{:07}", i)}, .thumbnail = inline_blob(jpeg)});
    tk_test::write_mac_addressbook(dir / "Sources/S" / book, cards);
    tk_test::break_table_midway(dir / "Sources/S" / book, "ZABCDPHONENUMBER");
    EXPECT_EQ(mac_photos(dir.path()), (PhotoMap{{"5550100001", png}}));
}

// The type is chosen from the leading bytes, with both TIFF byte orders accepted, and a signature
// cut short by one byte gives no URL. The lengths 3, 4 and 5 also exercise base64 with no, two and
// one padding characters.
TEST(ContactPhotos, DataUrls) {
    struct Case {
        std::string bytes;
        std::optional<std::string> url;
    };
    const std::vector<Case> cases = {
        {"\xFF\xD8\xFF"s, "data:image/jpeg;base64,/9j/"},
        {"\x89PNG"s, "data:image/png;base64,iVBORw=="},
        {"MM\0\x2A"s, "data:image/tiff;base64,TU0AKg=="},
        {"II\x2A\0\x08"s, "data:image/tiff;base64,SUkqAAg="},
        {""s, std::nullopt},
        {"\xFF\xD8"s, std::nullopt},
        {"\x89PN"s, std::nullopt},
        {"MM\0"s, std::nullopt},
        {gif, std::nullopt},
        {heic, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(data_url(c.bytes), c.url) << c.bytes;
}

}  // namespace
}  // namespace tk_core::contacts
