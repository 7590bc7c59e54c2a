#pragma once
// What a place holds before anything is loaded: this Mac now (`mac`), an iPhone backup folder
// (`backup`) and a copy of this Mac (`pull_counts`, kept in the copy's "pull-counts.json"). Every
// figure comes from opening the source as a private snapshot and reading all its messages.
//
//   auto rows = available::mac(home);                 // or the Full Disk Access sentence
//   auto rows = available::backup(dir);               // never fails: errors sit in their rows
//   auto counts = available::pull_counts(*macpull::record_of(dir));
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "available/counts.hpp"
#include "foundation/error.hpp"
#include "foundation/source.hpp"
#include "macpull/record.hpp"
#include "foundation/model.hpp"

namespace tk_core::available {

// Every message of the source, the snapshot removed again afterwards.
[[nodiscard]] std::expected<std::vector<model::Message>, library::Error> read(const library::Source& source);

// `tally` of the source's messages, or a row carrying only the key and the error's sentence.
TypeCount counted(std::string_view key, const library::Source& source);

// Messages, attachments, WhatsApp (when there), calls (when there) and contacts of this Mac.
// Fails only when its Messages library cannot be read.
[[nodiscard]] std::expected<std::vector<TypeCount>, library::Error> mac(const std::filesystem::path& home);

// The kinds the backup holds, each followed by its attachments row when it has attachments,
// then its contacts when the address book is there. Never fails: errors sit in their rows.
std::vector<TypeCount> backup(const std::filesystem::path& backup_dir);

// The figures of a copy of this Mac: read from its count file when that reads, else counted and
// kept there. Fails on the first source that cannot be read, keeping nothing.
[[nodiscard]] std::expected<PullCounts, library::Error> pull_counts(const macpull::MacPull& pull);

}  // namespace tk_core::available
