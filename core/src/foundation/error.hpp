#pragma once
// The error of opening and reading a source, and the common error of the core
// library. Each variant is one complete English sentence (message()); the
// application passes it unchanged to the front end, which opens its Full Disk
// Access help for the Blocked sentence.
//
//   return std::unexpected(library::Error::not_found(display::path(p)));
//   return std::unexpected(library::Error::from_io(ec));        // EACCES/EPERM -> Blocked, else File
//   return std::unexpected(library::Error::from_database(e));   // sqlite::Error -> Database
//   return std::unexpected(library::Error::other("Choose Messages, WhatsApp or calls to pull."));
#include <string>
#include <string_view>
#include <system_error>

#include "common/io_error.hpp"
#include "common/sqlite.hpp"

namespace tk_core::library {

class Error {
public:
    // In declared order.
    enum class Kind { not_found, blocked, encrypted, unsupported, other, database, file };

    // Paths are passed as display text (bytes that are not UTF-8 already replaced).
    static Error not_found(std::string path);
    static Error blocked(std::string path);
    static Error encrypted();
    static Error unsupported(std::string path);
    // A complete sentence of the caller's own, shown unchanged.
    static Error other(std::string sentence);
    // Other: the disk that holds the folder (display text) is full.
    static Error disk_full(std::string folder);
    // The database engine's error, with its own message.
    static Error database(std::string engine_message, int engine_code = 0);
    // The system's I/O error, with its own description.
    static Error file(std::error_code code);
    // File carrying a sentence of the caller's own instead of a system error.
    static Error file_message(std::string message);

    // A permission-denied error (EACCES, EPERM) becomes Blocked carrying the
    // system's description; every other error becomes File.
    static Error from_io(std::error_code code);
    // The same for an error of the file layer; the description then names the path.
    static Error from_io(const IoError& e);
    static Error from_database(const sqlite::Error& e);

    Kind kind() const { return kind_; }
    // What the variant carries: the path, the sentence or the engine's message;
    // empty for Encrypted; the system's description for File.
    const std::string& detail() const { return detail_; }
    // The system error of File (and of a converted Blocked); empty otherwise.
    const std::error_code& code() const { return code_; }
    // The engine's result code of Database; 0 otherwise.
    int engine_code() const { return engine_code_; }

    std::string message() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    Error(Kind k, std::string detail) : kind_(k), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
    std::error_code code_;
    int engine_code_ = 0;
};

// The Encrypted sentence (164 characters).
extern const std::string_view encrypted_sentence;

}  // namespace tk_core::library
