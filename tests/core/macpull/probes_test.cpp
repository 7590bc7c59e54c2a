/*
 * Checks three functions about copying databases on a Mac: which sources a finished pull offers,
 * whether WhatsApp's database is present under a home folder, and how many bytes its databases
 * take. Each probe runs on a temporary home folder in which the test lays out the container.
 * DeniedFiles simulates refused access for as long as it is in scope.
 */
#include "macpull/probes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "denied_files.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace library = tk_core::library;
namespace macpull = tk_core::macpull;

constexpr std::string_view refused =
    "File error: This computer did not allow reading WhatsApp's folder. Copy its database into a folder of your own "
    "and use A copied file or backup.";

TEST(MacPullSources, OnlyWhatThePullTookInOrder) {
    macpull::MacPull pull;
    pull.dir = "/store/MacPulls/2024-05-09-103456-789";
    // With no flag set there are no sources, even though the pull has a folder.
    EXPECT_TRUE(macpull::sources(pull).empty());
    pull.has_messages = pull.has_calls = pull.has_whatsapp = true;
    EXPECT_THAT(macpull::sources(pull),
                ::testing::ElementsAre(library::Source{library::ChatDbFile{pull.dir / "chat.db"}},
                                       library::Source{library::CallHistory{pull.dir / "CallHistory.storedata"}},
                                       library::Source{library::WhatsappFile{pull.dir / "ChatStorage.sqlite"}}));
    // Dropping the first two flags must leave the third source unchanged, so each flag governs its
    // own file.
    pull.has_messages = false;
    pull.has_calls = false;
    EXPECT_THAT(macpull::sources(pull), ::testing::ElementsAre(library::Source{
                                            library::WhatsappFile{pull.dir / "ChatStorage.sqlite"}}));
}

TEST(WhatsappPresent, AnswersFromTheContainer) {
    tk_test::TempDir home;
    fs::path container = home / std::string(macpull::whatsapp_container);
    // The result is either a value or an error. Comparing it with false also requires a value, so
    // a refusal could not pass as absence here.
    EXPECT_EQ(macpull::whatsapp_present(home.path()), false);  // no container at all
    fs::create_directories(container);
    EXPECT_EQ(macpull::whatsapp_present(home.path()), false);  // container without the database
    fs::create_directories(container / "ChatStorage.sqlite");
    EXPECT_EQ(macpull::whatsapp_present(home.path()), false);  // not a regular file
    fs::remove(container / "ChatStorage.sqlite");
    home.write(std::string(macpull::whatsapp_container) + "/ChatStorage.sqlite", "db");
    EXPECT_EQ(macpull::whatsapp_present(home.path()), true);
}

TEST(WhatsappPresent, RefusedContainerIsTheFileError) {
    tk_test::TempDir home;
    fs::path container = home / std::string(macpull::whatsapp_container);
    fs::create_directories(container);
    {
        // The database is missing and the folder cannot be listed.
        tk_test::DeniedFiles denied(container, /*reads=*/true, /*listings=*/true);
        auto r = macpull::whatsapp_present(home.path());
        // A refused folder must be an error and not false, because the probe cannot know whether
        // the database is there.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), library::Error::Kind::file);
        EXPECT_EQ(r.error().message(), refused);
    }
    // Written between the two blocks, when the first denial has ended and the second has not
    // begun.
    home.write(std::string(macpull::whatsapp_container) + "/ChatStorage.sqlite", "db");
    {
        // The database is there but cannot be examined.
        tk_test::DeniedFiles denied(container, /*reads=*/true, /*listings=*/false);
        auto r = macpull::whatsapp_present(home.path());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), refused);
    }
}

TEST(WhatsappBytes, SumsTheDatabasesAndTheirCompanions) {
    tk_test::TempDir home;
    EXPECT_EQ(macpull::whatsapp_bytes(home.path()), 0u);
    std::string c = std::string(macpull::whatsapp_container) + "/";
    home.write(c + "ChatStorage.sqlite", std::string(100, 'x'));
    home.write(c + "ChatStorage.sqlite-wal", std::string(20, 'x'));
    home.write(c + "LID.sqlite-shm", std::string(3, 'x'));
    home.write(c + "other.sqlite", std::string(1000, 'x'));
    fs::create_directories(home / (c + "ContactsV2.sqlite"));
    // 100 + 20 + 3 = 123: the database, its -wal companion and the -shm of another database. The
    // 1000 bytes of other.sqlite are left out, and the folder named ContactsV2.sqlite adds
    // nothing.
    EXPECT_EQ(macpull::whatsapp_bytes(home.path()), 123u);
}

}  // namespace
