/*
 * Removes from a pulled backup folder each file whose name is not in a set worked out beforehand.
 * keep_set builds that set from fixed database names plus media names computed from rows in those
 * databases, so it has to run while the databases are still in place. trim_to then walks the
 * folder, and "Snapshot" after it, through open directory handles, adding sizes to one shared
 * Trimmed. A missing set means that names are unknown and stops the trim, while an empty set is a
 * valid answer that lets the files go.
 */
#include "pulls/trim.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/fd.hpp"
#include "common/sqlite.hpp"
#include "foundation/backup_files.hpp"
#include "foundation/snapshot_files.hpp"
#include "whatsapp/messages.hpp"

namespace tk_core::backup {

namespace fs = std::filesystem;
namespace names = library::backup_names;

namespace {

constexpr std::array<std::string_view, 3> kept_top_files = {"pull.json", "device.json", "decrypted.json"};
constexpr const char* snapshot = "Snapshot";

// Whether the path is a regular file reached from the folder through real folders only.
bool plain_file_inside(const fs::path& folder, const fs::path& path) {
    // Each step of the path is checked, not just its end. For folder /b and path /b/3d/3dab, /b/3d
    // must be a directory and /b/3d/3dab a regular file.
    std::error_code ec;
    fs::path at = folder;
    const fs::path relative = path.lexically_relative(folder);
    if (relative.empty() || *relative.begin() == "..") return false;
    for (auto part = relative.begin(); part != relative.end(); ++part) {
        at /= *part;
        const bool last = std::next(part) == relative.end();
        // symlink_status reports a link as a link, so a linked folder or file matches neither
        // expected type. A missing path fails the same way.
        const fs::file_type type = fs::symlink_status(at, ec).type();
        if (type != (last ? fs::file_type::regular : fs::file_type::directory)) return false;
    }
    return true;
}

// The first column of every row as text, from a database of the backup opened read-only; none
// when the table breaks part way, since the rows after the break are not known.
std::optional<std::vector<std::string>> column_texts(const fs::path& folder, std::string_view name, std::string_view sql) {
    // An empty list means there is nothing to add and the trim may go on; nullopt makes keep_set
    // give up, and nothing is removed.
    std::vector<std::string> texts;
    const fs::path path = library::backup_file(folder, name);
    if (!plain_file_inside(folder, path)) return texts;
    auto db = sqlite::Connection::open_uri(library::immutable_uri(path), {.mode = sqlite::Mode::read_only});
    if (!db) return texts;
    auto statement = db->prepare(sql);
    if (!statement) return texts;
    const auto end = statement->for_each([&](const sqlite::Statement& row) {
        if (auto text = row.text(0)) texts.push_back(std::move(*text));
    });
    if (end == sqlite::Step::error) return std::nullopt;
    return texts;
}

// A folder held open, so that a walk inside it never follows a link put in its place.
using Dir = fd::Fd;

Dir open_dir_at(int parent, const char* name) {
    // With O_NOFOLLOW and O_DIRECTORY the open fails when the name is a link or a plain file,
    // leaving the handle empty for the caller to test.
    return Dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

struct Entry {
    std::string name;
    bool is_dir = false;  // the entry itself; a link to a folder is not one
    std::uint64_t size = 0;
};

// The entries of an open folder; an entry whose metadata cannot be read has size 0.
std::vector<Entry> entries_of(const Dir& dir) {
    std::vector<Entry> entries;
    // closedir also closes the descriptor its stream was given, so the stream gets a duplicate and
    // the caller's handle stays open. Duplicates share one read position, hence the rewind before
    // reading.
    int fd = ::dup(dir.get());
    if (fd < 0) return entries;
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
        ::close(fd);
        return entries;
    }
    ::rewinddir(stream);
    while (dirent* item = ::readdir(stream)) {
        std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        Entry entry{std::string(name)};
        struct stat st {};
        if (::fstatat(dir.get(), item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.is_dir = S_ISDIR(st.st_mode);
            entry.size = static_cast<std::uint64_t>(st.st_size);
        } else {
            // Without metadata the type comes from the directory listing. An entry of unknown type
            // counts as a file, and if it is really a folder, the plain unlink fails and it stays.
            entry.is_dir = item->d_type == DT_DIR;
        }
        // The list is complete before the caller deletes anything, so no removal disturbs a
        // listing in progress.
        entries.push_back(std::move(entry));
    }
    ::closedir(stream);
    return entries;
}

bool remove_file_at(const Dir& dir, const std::string& name) {
    return ::unlinkat(dir.get(), name.c_str(), 0) == 0;
}

// AT_REMOVEDIR fails on a folder that still holds something, so the result is ignored: a folder
// with kept files simply stays.
void remove_dir_if_empty(const Dir& parent, const std::string& name) {
    (void)::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
}

// One two-digit sub-folder, one level deep: kept names stay, every other file goes.
void trim_subfolder(const Dir& parent, const std::string& name, const std::unordered_set<std::string>& keep,
                    Trimmed& result) {
    {
        Dir sub = open_dir_at(parent.get(), name.c_str());
        if (!sub) return;
        for (const Entry& entry : entries_of(sub)) {
            if (keep.contains(entry.name)) {
                result.kept += entry.size;
            } else if (remove_file_at(sub, entry.name)) {
                // Bytes count as removed only after the unlink succeeded.
                result.removed += entry.size;
            }
        }
    }
    remove_dir_if_empty(parent, name);
}

void walk(const Dir& dir, bool pulled_folder, const std::unordered_set<std::string>& keep, Trimmed& result) {
    for (const Entry& entry : entries_of(dir)) {
        if (entry.is_dir) {
            // "Snapshot" holds sub-folders of its own, one level deeper than trim_subfolder
            // reaches, so trim_to walks it separately.
            if (pulled_folder && entry.name == snapshot) continue;
            trim_subfolder(dir, entry.name, keep, result);
            continue;
        }
        bool kept_top = false;
        for (std::string_view top : kept_top_files) kept_top = kept_top || entry.name == top;
        // These files stay without being added to either total.
        if (kept_top) continue;
        if (remove_file_at(dir, entry.name)) result.removed += entry.size;
    }
}

}  // namespace

std::optional<std::unordered_set<std::string>> keep_set(const fs::path& folder, const KeepTypes& keep) {
    std::unordered_set<std::string> set;
    auto add = [&](std::string_view name) { set.emplace(name); };
    if (keep.messages) add(names::sms_db);
    if (keep.contacts) add(names::address_book);
    if (keep.calls) add(names::call_history);
    if (keep.whatsapp) {
        for (auto name : {names::whatsapp_chat_storage, names::whatsapp_contacts, names::whatsapp_lid,
                          names::whatsapp_call_history})
            add(name);
    }
    if (keep.messages) {
        const auto stored = column_texts(folder, names::sms_db, "select filename from attachment where filename is not null");
        if (!stored) return std::nullopt;
        // The attachment table holds paths from the phone, while the backup names files by hash,
        // so each path is turned into its hashed name.
        for (const std::string& file : *stored) set.insert(library::sms_attachment_hash(file));
    }
    if (keep.voicemail) {
        add(names::voicemail_db);
        const auto ids = column_texts(folder, names::voicemail_db, "select cast(ROWID as text) from voicemail");
        if (!ids) return std::nullopt;
        // Voicemail files are named after their row: id 7 gives the SHA-1 of
        // "HomeDomain-Library/Voicemail/7.amr" and that of the matching ".transcript".
        for (const std::string& id : *ids) {
            set.insert(library::sha1_hex("HomeDomain-Library/Voicemail/" + id + ".amr"));
            set.insert(library::sha1_hex("HomeDomain-Library/Voicemail/" + id + ".transcript"));
        }
    }
    if (keep.whatsapp) {
        const auto stored = column_texts(folder, names::whatsapp_chat_storage,
                                         "select ZMEDIALOCALPATH from ZWAMEDIAITEM where ZMEDIALOCALPATH is not null");
        if (!stored) return std::nullopt;
        // One media path can yield several names, and all of them are kept.
        for (const std::string& media : *stored)
            for (std::string& name : whatsapp::media_hashes(media)) set.insert(std::move(name));
    }
    return set;
}

Trimmed trim_to(const fs::path& folder, const KeepTypes& keep) {
    // This must come before any removal, as it reads the databases in the folder.
    const auto set = keep_set(folder, keep);
    Trimmed result;
    // Media a damaged database names past its break would go with everything else: keep it all.
    if (!set) return result;
    Dir top = open_dir_at(AT_FDCWD, folder.c_str());
    if (!top) return result;
    walk(top, true, *set, result);
    {
        // Opened relative to the held top folder; if "Snapshot" is absent or a link, this pass is
        // skipped.
        Dir shot = open_dir_at(top.get(), snapshot);
        if (shot) walk(shot, false, *set, result);
    }
    remove_dir_if_empty(top, snapshot);
    return result;
}

}  // namespace tk_core::backup
