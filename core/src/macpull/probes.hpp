#pragma once
// What a Mac pull can be opened as, and what this Mac's WhatsApp holds, asked of the home folder
// without copying anything.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/source.hpp"
#include "macpull/record.hpp"
#include "platform/platform.hpp"

namespace tk_core::macpull {

// WhatsApp's shared group container below the home folder.
inline constexpr std::string_view whatsapp_container = platform::places::whatsapp_container;

// The pull's sources, only those it took, in this order: "chat.db", "CallHistory.storedata",
// "ChatStorage.sqlite" in the pull's folder.
std::vector<library::Source> sources(const MacPull& pull);

// Whether WhatsApp's chat database is a regular file in its container. Missing is no error when
// the container is missing or can be listed; a refused container, or a database that cannot be
// examined, gives the file error "macOS did not allow reading WhatsApp's folder. ...".
[[nodiscard]] std::expected<bool, library::Error> whatsapp_present(const std::filesystem::path& home);

// The bytes of WhatsApp's three databases and their "-wal" and "-shm" files, as far as they are
// regular files.
std::uint64_t whatsapp_bytes(const std::filesystem::path& home);

// The names above, each database followed by its "-wal" and "-shm" files.
std::vector<std::string> whatsapp_files();

}  // namespace tk_core::macpull
