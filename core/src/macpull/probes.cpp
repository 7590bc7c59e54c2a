/*
 * Turns a pull into the sources it can be opened as, and examines WhatsApp's files below a home
 * folder without opening them. The presence check and the size both go through stat_file, so a
 * fault injected for reads reaches them too. Only whatsapp_present reports a refusal;
 * whatsapp_bytes counts a file it cannot examine as nothing.
 */
#include "macpull/probes.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/files.hpp"
#include "platform/platform.hpp"
#include "platform/words.hpp"

namespace tk_core::macpull {

namespace fs = std::filesystem;

namespace {

std::string whatsapp_refused() {
    return platform::computer_at_start() +
           " did not allow reading WhatsApp's folder. Copy its database into a folder of your own and use A copied "
           "file or backup.";
}

// stat() through the file layer's seam, so that tests can refuse it like a read.
std::error_code stat_file(const fs::path& path, struct stat& st) {
    if (auto fault = files::injected_fault(path, files::Op::read)) return *fault;
    if (::stat(path.c_str(), &st) != 0) return {errno, std::generic_category()};
    return {};
}

}  // namespace

// has_contacts gives no entry of its own, so a pull of contacts alone yields an empty list.
std::vector<library::Source> sources(const MacPull& pull) {
    std::vector<library::Source> out;
    if (pull.has_messages) out.emplace_back(library::ChatDbFile{pull.dir / "chat.db"});
    if (pull.has_calls) out.emplace_back(library::CallHistory{pull.dir / "CallHistory.storedata"});
    if (pull.has_whatsapp) out.emplace_back(library::WhatsappFile{pull.dir / "ChatStorage.sqlite"});
    return out;
}

std::expected<bool, library::Error> whatsapp_present(const fs::path& home) {
    const fs::path container = home / whatsapp_container;
    struct stat st{};
    std::error_code ec = stat_file(container / "ChatStorage.sqlite", st);
    if (!ec) return S_ISREG(st.st_mode);
    auto refused = std::unexpected(library::Error::file_message(whatsapp_refused()));
    if (ec != std::errc::no_such_file_or_directory) return refused;
    // "No such file" alone does not show whether the container can be read. Listing it tells the
    // cases apart: access denied is a refusal, and any other outcome means there is no database.
    auto listing = files::list_dir(container);
    if (!listing && platform::is_access_denied(listing.error().code)) return refused;
    return false;
}

std::vector<std::string> whatsapp_files() {
    std::vector<std::string> names;
    for (std::string_view db : {"ChatStorage.sqlite", "ContactsV2.sqlite", "LID.sqlite"}) {
        // Three databases with three suffixes give nine names; the empty suffix stands for the
        // database itself.
        for (std::string_view suffix : {"", "-wal", "-shm"}) names.push_back(std::string(db) + std::string(suffix));
    }
    return names;
}

std::uint64_t whatsapp_bytes(const fs::path& home) {
    const fs::path container = home / whatsapp_container;
    std::uint64_t total = 0;
    for (const std::string& name : whatsapp_files()) {
        struct stat st{};
        if (!stat_file(container / name, st) && S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
    }
    return total;
}

}  // namespace tk_core::macpull
