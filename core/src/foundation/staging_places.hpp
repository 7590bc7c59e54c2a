#pragma once
// Places outside the application folder that a writer of ours fills before they take their final
// name: an export's staging folder in the folder the user chose (up to all of its plaintext), an
// update's download and unpacked archive beside the installed versions. A crash leaves them
// there, so each writer records its place in the application folder before it makes it, and
// start-up removes the places of processes that no longer run.
//
//   std::optional<staging::Record> record;
//   if (auto r = staging::Record::make(records, place)) record = std::move(*r); else return r.error();
//   ... make and fill `place`; the record goes with the object ...
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/io_error.hpp"

namespace tk_core::staging {

// A place's name starts with one of these and its owner's process id (then nothing or "-..."),
// so that a record can never name anything else for removal.
inline constexpr std::array<std::string_view, 3> place_prefixes{".tk-export-", ".download-", ".partial-"};

// This process's record of one place, removed when the object goes (the place has its final name
// or is gone by then).
class Record {
public:
    // Writes the record of `place` into the folder `records` (made when missing), synced to the
    // disk, before the caller makes the place. With `records` empty nothing is recorded. Fails
    // with the system's error; the caller then makes nothing.
    [[nodiscard]] static std::expected<Record, IoError> make(const std::filesystem::path& records,
                                                             const std::filesystem::path& place);
    // The record of a claim: an empty folder made to hold a name until a finished folder is
    // renamed onto it (folder_rename). The sweep removes the claim only while it is empty.
    [[nodiscard]] static std::expected<Record, IoError> claim(const std::filesystem::path& records,
                                                              const std::filesystem::path& place);
    Record(Record&& other) noexcept;
    Record& operator=(Record&& other) noexcept;
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    ~Record();

private:
    explicit Record(std::filesystem::path file) : file_(std::move(file)) {}
    static std::expected<Record, IoError> write(const std::filesystem::path& records,
                                                const std::filesystem::path& place, std::string_view prefix);
    std::filesystem::path file_;
};

// For each record in `records` of a process that no longer runs: removes its place when the
// place's name is one of `place_prefixes` with that process's id (never following a link), or a
// claimed place when it is an empty folder, then the record. Records of running processes stay.
// Failures are ignored; the number of places removed.
std::uint64_t sweep(const std::filesystem::path& records);

// folder_rename::rename_no_replace, with a claim it makes on `to` recorded in `records` first.
[[nodiscard]] std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                                     const std::filesystem::path& to,
                                                                     const std::filesystem::path& records);

}  // namespace tk_core::staging
