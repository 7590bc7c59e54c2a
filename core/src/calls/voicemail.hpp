#pragma once
// iPhone voicemail (voicemail.db of a backup) as one chat per caller and one message per voicemail,
// with the recording as its attachment and the phone's transcript, when there is one, in its text.
//
//   auto chats = voicemail::chats(db, contacts);                       // never holds an error
//   auto msgs = voicemail::messages(db, contacts, backup_dir, {1});   // the first caller's voicemail
//   voicemail::has_rows(path);                                        // reads a private copy
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "contacts/contacts.hpp"
#include "foundation/error.hpp"
#include "foundation/model.hpp"

namespace tk_core::voicemail {

// One row of table `voicemail`; optional columns that the table lacks read as their fallback.
struct Row {
    std::int64_t rowid = 0;
    std::int64_t date = 0;                    // Unix seconds as stored, truncated
    std::optional<std::string> sender;        // none when blank
    std::optional<std::string> callback_num;  // none when blank
    double duration = 0;
    double trashed_date = 0;  // seconds since 2001; 0 when not deleted
    std::optional<std::int64_t> flags;
    friend bool operator==(const Row&, const Row&) = default;
};

// The sender, else the callback number, else "Unknown caller".
std::string caller_handle(const Row& row);

// The rows by date, then ROWID; rows whose values do not convert are left out. None without the
// table; a table that breaks while being read fails.
[[nodiscard]] std::expected<std::vector<Row>, library::Error> rows(sqlite::Connection& db);

// Whether table `voicemail` has the column (exact name); false also when its columns cannot be read.
bool has_col(sqlite::Connection& db, std::string_view column);

// Caller key -> chat id, numbered from 1 in the order the keys first appear.
std::map<std::string, std::int64_t> chat_ids(std::span<const Row> rows);

// One chat per caller, latest first.
[[nodiscard]] std::expected<std::vector<model::ChatSummary>, library::Error> chats(sqlite::Connection& db,
                                                                     const contacts::Contacts& contacts);

// The voicemail of the given chats in row order. `backup_dir` is empty for a source that is not a
// backup; its recordings and transcripts are then not looked for.
[[nodiscard]] std::expected<std::vector<model::Message>, library::Error> messages(sqlite::Connection& db,
                                                                    const contacts::Contacts& contacts,
                                                                    const std::filesystem::path& backup_dir,
                                                                    std::span<const std::int64_t> chat_ids);

// The number of rows of table `voicemail`; 0 on any error.
std::int64_t total(sqlite::Connection& db);

// True when the file is a database with at least one voicemail; read from a private copy.
bool has_rows(const std::filesystem::path& file);

// The time of Unix seconds when plausible: from 2007-01-01 UTC to a day after now, both included.
std::optional<time::UtcTime> unix_time(std::int64_t seconds);

std::filesystem::path audio_file(const std::filesystem::path& backup_dir, std::int64_t rowid);
std::filesystem::path transcript_file(const std::filesystem::path& backup_dir, std::int64_t rowid);

namespace transcript_result {
struct NoFile {
    friend bool operator==(const NoFile&, const NoFile&) = default;
};
struct Found {
    std::string text;  // trimmed, possibly empty
    std::optional<double> confidence;
    friend bool operator==(const Found&, const Found&) = default;
};
struct Unrecognised {
    friend bool operator==(const Unrecognised&, const Unrecognised&) = default;
};
}  // namespace transcript_result

using Transcript = std::variant<transcript_result::NoFile, transcript_result::Found, transcript_result::Unrecognised>;

// The transcript property list at the path.
Transcript transcript(const std::filesystem::path& path);

}  // namespace tk_core::voicemail
