/*
 * Checks that macOS and iOS address books are found, read and turned into a map from phone number
 * or e-mail address to a name. Each test builds small SQLite books in its own temporary folder,
 * loads them through Contacts and asks for names with name_of(). Damaged, missing or partly
 * unreadable books must still load and simply give fewer names, which is why value() is called on
 * the results without a check. Other tests hold a lock on a book, or leave rows in its "-wal"
 * file, to show that reading neither waits for the book's owner nor touches its folder.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "address_books.hpp"
#include "common/sqlite.hpp"
#include "contacts/contacts.hpp"
#include "denied_files.hpp"
#include "fixture_db.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace tk_core::contacts {
namespace {

namespace fs = std::filesystem;
using tk_test::Card;

// find_files() takes no file name, so the fixtures must use exactly this one; a file called
// other.abcddb in the same tree is passed over.
constexpr const char* book = "AddressBook-v22.abcddb";

// Takes only the name out of the lookup result; nullopt means that the handle has no name in the
// book.
std::optional<std::string> name_of(const Contacts& c, std::string_view handle) {
    return c.lookup_detail(handle).first;
}

TEST(FindFiles, SearchesThreeLevelsBelowTheFolder) {
    tk_test::TempDir dir;
    dir.write(std::string("root/") + book, "");
    dir.write(std::string("root/Sources/A/") + book, "");
    dir.write(std::string("root/a/b/c/") + book, "");    // inside three nested folders: found
    dir.write(std::string("root/a/b/c/d/") + book, "");  // one more: not found
    dir.write("root/a/other.abcddb", "");
    fs::create_directories(dir / "elsewhere/x");
    dir.write(std::string("elsewhere/x/") + book, "");
    fs::create_directory_symlink(dir / "elsewhere", dir / "root/link");  // a link to a folder counts

    // The limit counts folders below the root: a/b/c is three down and is searched, a/b/c/d is
    // not. The linked folder counts like a real one, so link/x is two down.
    auto found = find_files(dir / "root", 3);
    std::vector<std::string> rel;
    for (const auto& p : found) rel.push_back(p.lexically_relative(dir / "root").string());
    // Directory iteration has no defined order, so the paths are sorted before they are compared.
    std::ranges::sort(rel);
    EXPECT_EQ(rel, (std::vector<std::string>{"AddressBook-v22.abcddb", "Sources/A/AddressBook-v22.abcddb",
                                             "a/b/c/AddressBook-v22.abcddb", "link/x/AddressBook-v22.abcddb"}));
    EXPECT_EQ(find_files(dir / "root", 0).size(), 1u);
    EXPECT_TRUE(find_files(dir / "missing", 3).empty());
    {
        tk_test::DeniedFiles denied(dir / "root/Sources");
        // Only the one book under the denied folder is lost, 4 - 1 = 3; a folder that cannot be
        // read does not end the search.
        EXPECT_EQ(find_files(dir / "root", 3).size(), 3u);
    }
}

TEST(MacAddressBook, NamesCardsByPersonOrOrganisation) {
    tk_test::TempDir dir;
    // The organisation serves as the name only when both first and last name are blank, so "Carr"
    // wins over "Ignored Inc" while a card whose names are just spaces becomes "Blank Names Ltd".
    tk_test::write_mac_addressbook(dir / book, {
        {.first = "Ann", .phones = {"+1 (555) 010-0001"}, .emails = {" Ann@Example.COM "}},
        {.first = "Bo", .last = "Lind", .phones = {"555 010 0002"}},
        {.last = "Carr", .organization = "Ignored Inc", .phones = {"5550100003"}},
        {.organization = "Acme", .phones = {"5550100004"}, .emails = {"info@acme.test"}},
        {.first = "  ", .last = " ", .organization = "Blank Names Ltd", .phones = {"5550100005"}},
        {.phones = {"5550100006"}},                                // no name at all
        {.first = "Second", .phones = {"+1 555 010 0001"}},         // the first card read keeps the number
        {.first = "Nobody", .emails = {"Unknown caller"}},          // no key
    });
    Contacts c = Contacts::from_mac_addressbook(dir.path()).value();
    EXPECT_EQ(name_of(c, "15550100001"), "Ann");
    EXPECT_EQ(name_of(c, "ann@example.com"), "Ann");
    EXPECT_EQ(name_of(c, "5550100002"), "Bo Lind");
    EXPECT_EQ(name_of(c, "5550100003"), "Carr");
    EXPECT_EQ(name_of(c, "5550100004"), "Acme");
    EXPECT_EQ(name_of(c, "info@acme.test"), "Acme");
    EXPECT_EQ(name_of(c, "5550100005"), "Blank Names Ltd");
    EXPECT_EQ(name_of(c, "5550100006"), std::nullopt);
    // The size counts handles, not cards: two each for Ann and Acme, one each for Bo Lind, Carr
    // and Blank Names Ltd. The nameless card, the repeated number and the address that is no key
    // add nothing.
    EXPECT_EQ(c.size(), 7u);
}

TEST(MacAddressBook, ReadsEveryBookUnderTheFolder) {
    tk_test::TempDir dir;
    tk_test::write_mac_addressbook(dir / book, {{.first = "Home", .phones = {"5550100001"}}});
    tk_test::write_mac_addressbook(dir / "Sources/X" / book, {{.first = "Work", .emails = {"w@x.test"}}});
    Contacts c = Contacts::from_mac_addressbook(dir.path()).value();
    EXPECT_EQ(name_of(c, "5550100001"), "Home");
    EXPECT_EQ(name_of(c, "w@x.test"), "Work");
}

TEST(MacAddressBook, DamagedBooksGiveFewerNames) {
    tk_test::TempDir dir;
    const std::vector<Card> cards = {{.first = "Ann", .phones = {"5550100001"}, .emails = {"ann@x.test"}}};
    // Starts from an empty Contacts on every call, so no name can carry over from an earlier case.
    // Loading has to report success even for a damaged or missing file.
    auto names = [&](const fs::path& file) {
        Contacts c;
        EXPECT_TRUE(c.load_mac_file(file));
        return std::pair{name_of(c, "5550100001"), name_of(c, "ann@x.test")};
    };
    const auto both = std::pair{std::optional<std::string>("Ann"), std::optional<std::string>("Ann")};
    const auto neither = std::pair{std::optional<std::string>(), std::optional<std::string>()};

    tk_test::write_mac_addressbook(dir / "nophones" / book, cards);
    tk_test::make_sqlite(dir / "nophones" / book, "DROP TABLE ZABCDPHONENUMBER;");
    EXPECT_EQ(names(dir / "nophones" / book), neither);  // the e-mail query is never reached

    tk_test::write_mac_addressbook(dir / "nomail" / book, cards);
    tk_test::make_sqlite(dir / "nomail" / book, "DROP TABLE ZABCDEMAILADDRESS;");
    // Phone numbers are read before e-mail addresses, so names already found by number survive
    // when the address table is gone. The reverse case above loses both.
    EXPECT_EQ(names(dir / "nomail" / book), std::pair(both.first, std::optional<std::string>()));

    tk_test::write_mac_addressbook(dir / "noorg" / book, cards);
    tk_test::make_sqlite(dir / "noorg" / book, "ALTER TABLE ZABCDRECORD DROP COLUMN ZORGANIZATION;");
    // Dropping one name column loses numbers and addresses alike, although both tables that hold
    // them are intact.
    EXPECT_EQ(names(dir / "noorg" / book), neither);

    dir.write("garbage/" + std::string(book), "this is not a database, not even close to one......");
    EXPECT_EQ(names(dir / "garbage" / book), neither);
    EXPECT_EQ(names(dir / "missing" / book), neither);
    EXPECT_FALSE(fs::exists(dir / "missing"));  // read-only: nothing is created

    // Values that are not text are skipped row by row.
    tk_test::write_mac_addressbook(dir / "types" / book, cards);
    tk_test::make_sqlite(dir / "types" / book,
                         "INSERT INTO ZABCDRECORD VALUES (2, 'Num', NULL, NULL, NULL);"
                         "INSERT INTO ZABCDPHONENUMBER (ZOWNER, ZFULLNUMBER) VALUES (2, 5550100009);"
                         "INSERT INTO ZABCDRECORD VALUES (3, X'4142', NULL, NULL, NULL);"
                         "INSERT INTO ZABCDEMAILADDRESS (ZOWNER, ZADDRESS) VALUES (3, X'61407A');"
                         "INSERT INTO ZABCDRECORD VALUES (4, CAST(X'C328' AS TEXT), NULL, NULL, NULL);"
                         "INSERT INTO ZABCDPHONENUMBER (ZOWNER, ZFULLNUMBER) VALUES (4, '5550100010');");
    Contacts typed;
    ASSERT_TRUE(typed.load_mac_file(dir / "types" / book));
    // The two entries are the number and address of Ann's card; the added rows give none and do
    // not disturb those already there.
    EXPECT_EQ(typed.size(), 2u);
    EXPECT_EQ(name_of(typed, "5550100009"), std::nullopt);
    EXPECT_EQ(name_of(typed, "5550100010"), std::nullopt);  // a name that is not UTF-8 is no text
}

TEST(MacAddressBook, LockedBookIsReadFromItsCopyWithoutWaiting) {
    tk_test::TempDir dir;
    tk_test::write_mac_addressbook(dir / book, {{.first = "Ann", .phones = {"5550100001"}}});
    auto holder = sqlite::Connection::open(dir / book, {.mode = sqlite::Mode::read_write});
    ASSERT_TRUE(holder);
    // The exclusive lock makes any other SQLite connection to this file fail as busy, so Ann's
    // name can only be found if the reader goes round the original. The COMMIT comes after the
    // lookup to keep the lock in place throughout.
    ASSERT_TRUE(holder->exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;"));
    EXPECT_EQ(name_of(Contacts::from_mac_addressbook(dir.path()).value(), "5550100001"), "Ann");
    ASSERT_TRUE(holder->exec("COMMIT;"));
}

// Rows written in WAL mode and left in the "-wal" file, as a running address book leaves them.
void add_in_wal(const fs::path& file, std::string_view sql) {
    auto db = sqlite::Connection::open(file, {.mode = sqlite::Mode::read_write});
    ASSERT_TRUE(db);
    // Automatic checkpoints are switched off before the rows are written, since one would move
    // them into the main file.
    ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"));
    // When its last connection closes, SQLite normally checkpoints the "-wal" into the main file
    // and deletes it. This setting stops that, so the rows are still only in the "-wal" after db
    // is destroyed.
    ASSERT_EQ(sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    ASSERT_TRUE(db->exec(sql));
}

// Gives one line per entry with its path and size, folders counted as 0, sorted so that two
// listings can be compared directly. It shows entries that appear, vanish or change size, but not
// a change of content that keeps the size.
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        out.push_back(fmt::format("{} {}", e.path().lexically_relative(folder).string(),
                                  e.is_regular_file() ? fs::file_size(e.path()) : 0));
    }
    std::ranges::sort(out);
    return out;
}

// Books are read from private copies of the main file and its "-wal": every row is read, also
// those only in the "-wal", and nothing appears beside the book, whose folder may be read-only.
TEST(AddressBooks, ReadFromCopiesWithTheirWalLeavingTheFolderAsItWas) {
    tk_test::TempDir dir;
    const fs::path mac = dir / "mac" / book;
    // Card 1 goes into the main file and card 2 only into the "-wal", so finding both names proves
    // that the two files were read together. The iOS book below is set up the same way.
    tk_test::write_mac_addressbook(mac, {{.first = "Ann", .phones = {"5550100001"}}});
    add_in_wal(mac, "INSERT INTO ZABCDRECORD VALUES (2, 'Wal', 'Mac', NULL, NULL);"
                    "INSERT INTO ZABCDPHONENUMBER (ZOWNER, ZFULLNUMBER) VALUES (2, '5550100002');");
    const fs::path ios = dir / "ios/AddressBook.sqlitedb";
    tk_test::write_ios_addressbook(ios, {{.first = "Bo", .phones = {"5550100003"}}});
    add_in_wal(ios, "INSERT INTO ABPerson VALUES (2, 'Wal', 'Ios', NULL);"
                    "INSERT INTO ABMultiValue (record_id, property, value) VALUES (2, 3, '5550100004');");
    for (const fs::path& file : {mac, ios}) {
        // Without a filled "-wal" the lookups below would say nothing about reading one, so the
        // test stops here if the setup did not produce it.
        ASSERT_GT(fs::file_size(file.string() + "-wal"), 0u) << file;
        // Without write permission nothing can be created in the folder, so a reader that needs a
        // helper file beside the book would fail here.
        fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    }
    const auto before = listing(dir.path());

    const Contacts from_mac = Contacts::from_mac_addressbook(mac.parent_path()).value();
    EXPECT_EQ(name_of(from_mac, "5550100001"), "Ann");
    EXPECT_EQ(name_of(from_mac, "5550100002"), "Wal Mac");
    const Contacts from_ios = Contacts::from_ios_addressbook(ios).value();
    EXPECT_EQ(name_of(from_ios, "5550100003"), "Bo");
    EXPECT_EQ(name_of(from_ios, "5550100004"), "Wal Ios");
    EXPECT_EQ(listing(dir.path()), before);

    // Deleting files needs write permission on their folder, so it is given back before the
    // temporary folder is cleaned up.
    for (const fs::path& file : {mac, ios}) fs::permissions(file.parent_path(), fs::perms::owner_all);
}

TEST(MacAddressBook, HomeFolderBook) {
    tk_test::TempDir dir;
    tk_test::ScopedEnv home("TK_TEST_HOME", (dir / "home").string());
    // Must be a fatal check: the next statement dereferences this path and writes a book there,
    // which has to land inside the temporary folder and not in a real home folder.
    ASSERT_EQ(mac_addressbook_dir(), dir / "home/Library/Application Support/AddressBook");
    tk_test::write_mac_addressbook(*mac_addressbook_dir() / "Sources/S1" / book,
                                   {{.first = "Ann", .phones = {"5550100001"}}});
    EXPECT_EQ(name_of(Contacts::from_mac_addressbook(*mac_addressbook_dir()).value(), "5550100001"), "Ann");
}

TEST(IosAddressBook, ReadsPhonesAndAddressesOnly) {
    tk_test::TempDir dir;
    const fs::path file = dir / "AddressBook.sqlitedb";
    tk_test::write_ios_addressbook(file, {
        {.first = "Ann", .last = "Berg", .phones = {"+46 70 123 45 67"}, .emails = {"ANN@X.TEST"}},
        {.first = "Bo", .phones = {"0701234500"}},
        {.first = " ", .organization = "Acme", .phones = {"5550100004"}},
        {.phones = {"5550100006"}},
    });
    tk_test::make_sqlite(file,
                         "INSERT INTO ABMultiValue (record_id, property, value) VALUES (1, 5, '5550100099');"
                         "INSERT INTO ABMultiValue (record_id, property, value) VALUES (1, 3, NULL);"
                         "INSERT INTO ABMultiValue (record_id, property, value) VALUES (2, 4, 12345678);");
    Contacts c = Contacts::from_ios_addressbook(file).value();
    EXPECT_EQ(name_of(c, "46701234567"), "Ann Berg");
    EXPECT_EQ(name_of(c, "ann@x.test"), "Ann Berg");
    // The number is stored with a leading 0 and is found without it.
    EXPECT_EQ(name_of(c, "701234500"), "Bo");
    EXPECT_EQ(name_of(c, "5550100004"), "Acme");
    // The four handles are Ann's number and address and one number each for Bo and Acme.
    EXPECT_EQ(c.size(), 4u);  // neither property 5 nor the nameless card nor the integer value
}

// Four ways to fail, one result: a missing file, a file that is no database, a missing name column
// and a missing value table each give an empty Contacts rather than an error.
TEST(IosAddressBook, UnreadableBooksAreEmpty) {
    tk_test::TempDir dir;
    EXPECT_EQ(Contacts::from_ios_addressbook(dir / "missing.sqlitedb").value().size(), 0u);
    EXPECT_EQ(Contacts::from_ios_addressbook(dir.write("damaged", std::string(4096, 'x'))).value().size(), 0u);
    const fs::path nocol = dir / "nocol.sqlitedb";
    tk_test::write_ios_addressbook(nocol, {{.first = "Ann", .phones = {"5550100001"}}});
    tk_test::make_sqlite(nocol, "ALTER TABLE ABPerson DROP COLUMN Organization;");
    EXPECT_EQ(Contacts::from_ios_addressbook(nocol).value().size(), 0u);
    const fs::path notable = dir / "notable.sqlitedb";
    tk_test::make_sqlite(notable, "CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY, First, Last, Organization);");
    EXPECT_EQ(Contacts::from_ios_addressbook(notable).value().size(), 0u);
}

TEST(IosAddressBook, FoundInBackupFolders) {
    tk_test::TempDir dir;
    const std::string name = "31bb7ba8914766d4ba40d6dfb6113c8b614be442";
    // In a backup the book lies under its fixed file name, in a folder named after that name's
    // first two characters.
    tk_test::write_ios_addressbook(dir / "plain/31" / name, {{.first = "Ann", .phones = {"5550100001"}}});
    EXPECT_EQ(name_of(Contacts::from_ios_backup(dir / "plain").value(), "5550100001"), "Ann");
    // The same number carries another name here, so "Bo" can only come from the copy under
    // Snapshot.
    tk_test::write_ios_addressbook(dir / "snap/Snapshot/31" / name, {{.first = "Bo", .phones = {"5550100001"}}});
    EXPECT_EQ(name_of(Contacts::from_ios_backup(dir / "snap").value(), "5550100001"), "Bo");
    // This folder was never created; a backup without a book counts as an empty one.
    EXPECT_EQ(Contacts::from_ios_backup(dir / "empty").value().size(), 0u);
    dir.write("damaged/31/" + name, std::string(2048, '\xAB'));
    EXPECT_EQ(Contacts::from_ios_backup(dir / "damaged").value().size(), 0u);
}

}  // namespace
}  // namespace tk_core::contacts
