/*
 * Pins the sentences users see for each kind of library error, and how errors from the system, the
 * file layer and the database engine are sorted into those kinds. The factories fill in a path or
 * a description, and message() builds the sentence from it. Permission errors become the blocked
 * kind, whose advice the other kinds must not repeat, while the missing file stays a plain file
 * error that keeps its code.
 */
#include "foundation/error.hpp"

#include <cerrno>
#include <gtest/gtest.h>

namespace tk_core::library {
namespace {

TEST(LibraryError, Sentences) {
    EXPECT_EQ(Error::not_found("/tmp/x/chat.db").message(), "No messages database found at /tmp/x/chat.db");
    EXPECT_EQ(Error::blocked("/home/a/Library/Messages").message(),
              "Your account may not read /home/a/Library/Messages. Give it read permission, or pick a copy of "
              "chat.db instead");
    EXPECT_EQ(Error::unsupported("/Users/a/notes.db").message(),
              "/Users/a/notes.db is not a Messages, WhatsApp or call history database");
    EXPECT_EQ(Error::other("Choose Messages, WhatsApp or calls to pull.").message(),
              "Choose Messages, WhatsApp or calls to pull.");
    // An other error is its own text with no prefix, so an empty one gives an empty sentence.
    EXPECT_EQ(Error::other("").message(), "");
    EXPECT_EQ(Error::database("no such table: message").message(), "Database error: no such table: message");

    const std::string encrypted = Error::encrypted().message();
    EXPECT_EQ(encrypted,
              "This iPhone backup is encrypted. Enter its backup password to open it: the one chosen when "
              "\"Encrypt local backup\" was turned on in Finder, not the phone's passcode.");
    EXPECT_EQ(encrypted.size(), 164u);

    // Only the Blocked sentence sends the user to a copy of chat.db.
    for (const auto& e : {Error::not_found("p"), Error::encrypted(), Error::unsupported("p"), Error::other("x"),
                          Error::database("x"), Error::file(std::make_error_code(std::errc::io_error))}) {
        EXPECT_EQ(e.message().find("pick a copy of chat.db"), std::string::npos) << e.message();
    }
}

TEST(LibraryError, ConversionsFromSystemErrors) {
    const std::error_code denied(EACCES, std::generic_category());
    const Error blocked = Error::from_io(denied);
    EXPECT_EQ(blocked.kind(), Error::Kind::blocked);
    EXPECT_EQ(blocked.message(), "Your account may not read " + denied.message() +
                                     ". Give it read permission, or pick a copy of chat.db instead");
    EXPECT_NE(blocked.message().find("pick a copy of chat.db"), std::string::npos);
    // EPERM is treated like EACCES, and the system category like the generic one used above, so
    // the test for a refused read must not depend on the category.
    EXPECT_EQ(Error::from_io(std::error_code(EPERM, std::system_category())).kind(), Error::Kind::blocked);

    const std::error_code missing(ENOENT, std::system_category());
    const Error file = Error::from_io(missing);
    EXPECT_EQ(file.kind(), Error::Kind::file);
    // The original code is kept next to the sentence, so a caller can still tell which system
    // error it was.
    EXPECT_EQ(file.code(), missing);
    EXPECT_EQ(file.message(), "File error: No such file or directory");

    // From the file layer the description names the path.
    EXPECT_EQ(Error::from_io(IoError{"/x/chat.db", missing}).message(),
              "File error: /x/chat.db: No such file or directory");
    // The kind follows from the code, whichever layer reports it.
    EXPECT_EQ(Error::from_io(IoError{"/x", denied}).kind(), Error::Kind::blocked);

    const Error db = Error::from_database(sqlite::Error{26, "file is not a database"});
    EXPECT_EQ(db.kind(), Error::Kind::database);
    // The engine's number is stored but not shown in the message.
    EXPECT_EQ(db.engine_code(), 26);
    EXPECT_EQ(db.message(), "Database error: file is not a database");
}

}  // namespace
}  // namespace tk_core::library
