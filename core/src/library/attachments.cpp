#include "library/attachments.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/files.hpp"
#include "foundation/backup_files.hpp"
#include "library/library.hpp"
#include "foundation/snapshot_files.hpp"

namespace tk_core::library {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view messages_prefix = "~/Library/Messages/";

// The folder a Mac library's or copied database's stored paths must stay inside: the Messages
// folder, or the folder that holds the database file. None for other sources.
std::optional<fs::path> own_folder(const Source& source) {
    if (const auto* mac = std::get_if<MacLibrary>(&source)) return mac->messages_dir;
    if (const auto* file = std::get_if<ChatDbFile>(&source)) {
        if (!file->path.has_parent_path()) return std::nullopt;
        return file->path.parent_path();
    }
    return std::nullopt;
}

// Where a path leads, with every link and ".." resolved (as fs::weakly_canonical gives it), and
// whether it is known to name nothing: a folder on its way is missing.
struct RealPath {
    fs::path path;
    bool missing = false;
};

// Real paths of the paths of one read. Attachment files share their folders, so each folder is
// resolved once: the real path of a plain entry (no link, no "." or "..") is its folder's real
// path and its name, and the entries of a missing folder are missing without a look-up.
class RealPaths {
public:
    std::optional<RealPath> of(const fs::path& path) {
        std::error_code ec;
        const auto absolute = fs::absolute(path, ec);
        if (ec) return std::nullopt;
        return resolve(absolute);
    }

private:
    // A resolved folder, kept as plain text: a read may resolve tens of thousands.
    struct Folder {
        std::string real;
        bool missing = false;
    };

    std::optional<RealPath> resolve(const fs::path& path) {
        const auto name = path.filename();
        const auto parent = path.parent_path();
        if (name.empty() || name == "." || name == ".." || parent == path) return weakly_canonical(path);
        // A reference to an entry stays valid while the map grows.
        const auto [at, fresh] = folders_.try_emplace(parent.native());
        auto& folder = at->second;
        if (fresh) {
            if (auto real = resolve(parent)) folder = Folder{real->path.native(), real->missing};
        }
        if (folder && folder->missing) return RealPath{fs::path(folder->real) / name, true};
        struct stat st {};
        const bool failed = ::lstat(path.c_str(), &st) != 0;
        if (failed ? errno != ENOENT && errno != ENOTDIR : S_ISLNK(st.st_mode)) return weakly_canonical(path);
        if (!folder) return std::nullopt;
        return RealPath{fs::path(folder->real) / name, failed};
    }

    static std::optional<RealPath> weakly_canonical(const fs::path& path) {
        std::error_code ec;
        auto real = fs::weakly_canonical(path, ec);
        if (ec) return std::nullopt;
        return RealPath{std::move(real)};
    }

    std::unordered_map<std::string, std::optional<Folder>> folders_;
};

// The source's own folder as given, and resolved; found once per read.
class OwnFolder {
public:
    explicit OwnFolder(const Source& source) : given(own_folder(source)) {
        if (given) resolved = real_.of(*given);
    }

    // The real path of a path that, with every link and ".." resolved, lies inside the folder;
    // none for a path outside it.
    std::optional<RealPath> inside(const fs::path& path) {
        if (!resolved) return std::nullopt;
        auto inner = real_.of(path);
        if (!inner) return std::nullopt;
        const auto& outer = resolved->path;
        auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner->path.begin(), inner->path.end());
        // A trailing empty element (folder written with a final separator) matches anything.
        if (o == outer.end() || (std::next(o) == outer.end() && o->empty())) return inner;
        return std::nullopt;
    }
    bool holds(const fs::path& path) { return inside(path).has_value(); }

    std::optional<fs::path> given;

private:
    RealPaths real_;
    std::optional<RealPath> resolved;
};

// Where a stored attachment path is (or would be) in this copy; none when it has no place here.
// `missing` when it is known to name nothing.
std::optional<RealPath> expected_path(const Source& source, OwnFolder& folder, std::string_view stored) {
    if (const auto* backup = std::get_if<IphoneBackup>(&source))
        return RealPath{backup_file(backup->backup_dir, sms_attachment_hash(stored))};
    if (!folder.given) return std::nullopt;
    fs::path path = stored.starts_with(messages_prefix) ? *folder.given / fs::path(stored.substr(messages_prefix.size()))
                                                        : expand_home(stored);
    // A path that leads out of the source's own folder does not count.
    const auto real = folder.inside(path);
    if (!real) return std::nullopt;
    return RealPath{std::move(path), real->missing};
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The regular files directly inside a folder, in listing order; empty when it cannot be listed.
std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> out;
    auto entries = files::list_dir(folder);
    if (!entries) return out;
    for (auto& entry : *entries)
        if (is_file(entry)) out.push_back(std::move(entry));
    return out;
}

// The file of the attachment's own folder (named by its guid) in the Attachments folder: the one
// named like the transfer name, or else the only file there.
std::optional<fs::path> file_by_guid(const Library& lib, OwnFolder& folder, const std::string& guid,
                                     const std::optional<std::string>& transfer_name) {
    auto& index = lib.attachment_index();
    if (!index) index = build_attachment_index(lib);
    const auto found = index->find(guid);
    if (found == index->end()) return std::nullopt;
    const auto files = files_in(found->second);
    std::optional<fs::path> chosen;
    if (transfer_name) {
        const auto match = std::ranges::find_if(files, [&](const fs::path& f) { return f.filename() == *transfer_name; });
        if (match != files.end()) chosen = *match;
    }
    if (!chosen && files.size() == 1) chosen = files.front();
    // The index never leaves the Attachments folder, but a file there may be a link out of it.
    if (chosen && folder.given && !folder.holds(*chosen)) return std::nullopt;
    return chosen;
}

struct Row {
    std::int64_t message_id = 0;
    std::optional<std::string> filename;
    std::optional<std::string> transfer_name;
    std::optional<std::string> mime_type;
    std::int64_t total_bytes = 0;
    std::int64_t is_sticker = 0;
    std::int64_t hide = 0;
    std::optional<std::string> guid;
};

std::optional<Row> read_row(const sqlite::Statement& st) {
    auto message_id = st.integer(0);
    auto filename = st.opt_utf8_text(1);
    auto transfer_name = st.opt_utf8_text(2);
    auto mime_type = st.opt_utf8_text(3);
    auto total_bytes = st.integer(4);
    auto is_sticker = st.integer(5);
    auto hide = st.integer(6);
    auto guid = st.opt_utf8_text(7);
    if (!message_id || !filename || !transfer_name || !mime_type || !total_bytes || !is_sticker || !hide || !guid)
        return std::nullopt;
    return Row{*message_id, std::move(*filename), std::move(*transfer_name), std::move(*mime_type),
               *total_bytes, *is_sticker, *hide, std::move(*guid)};
}

std::string name_of(const Row& row) {
    if (row.transfer_name) return *row.transfer_name;
    if (row.filename) {
        const auto slash = row.filename->rfind('/');
        return slash == std::string::npos ? *row.filename : row.filename->substr(slash + 1);
    }
    return "attachment";
}

// Whether the attachment's file is there; in a backup, only a file the backup holds counts.
bool is_present(const Source& source, const fs::path& path) {
    if (const auto* backup = std::get_if<IphoneBackup>(&source)) return holds(backup->backup_dir, path);
    return is_file(path);
}

model::Attachment make_attachment(const Library& lib, OwnFolder& folder, const Row& row) {
    std::optional<fs::path> path;
    bool missing = false;
    if (row.filename) {
        if (auto expected = expected_path(lib.source(), folder, *row.filename)) {
            path = std::move(expected->path);
            missing = expected->missing;
        }
    }
    bool present = path && !missing && is_present(lib.source(), *path);
    if (!present && row.guid) {
        if (auto found = file_by_guid(lib, folder, *row.guid, row.transfer_name)) {
            path = std::move(found);
            present = is_present(lib.source(), *path);
        }
    }
    model::Attachment a;
    a.name = name_of(row);
    a.mime_type = row.mime_type;
    a.size = row.total_bytes > 0 ? static_cast<std::uint64_t>(row.total_bytes) : 0;
    a.is_sticker = row.is_sticker != 0;
    a.state = present ? model::AttachmentState::present : model::AttachmentState::missing;
    if (path) a.path = path->string();
    return a;
}

// Every attachment row when most messages are wanted (the caller keeps those of its messages);
// otherwise the rows of the ids bound as a JSON array.
std::string statement(const Library& lib, bool every_row) {
    const auto& columns = lib.attachment_columns();
    return fmt::format(
        "select j.message_id, a.filename, a.transfer_name, a.mime_type, coalesce(a.total_bytes,0), {}, {}, {} "
        "from message_attachment_join j join attachment a on a.ROWID = j.attachment_id{} order by j.message_id, a.ROWID",
        columns.contains("is_sticker") ? "a.is_sticker" : "0",
        columns.contains("hide_attachment") ? "a.hide_attachment" : "0", columns.contains("guid") ? "a.guid" : "null",
        every_row ? "" : " where j.message_id in (select value from json_each(?1))");
}

}  // namespace

std::unordered_map<std::string, fs::path> build_attachment_index(const Library& lib) {
    std::unordered_map<std::string, fs::path> index;
    const auto folder = own_folder(lib.source());
    if (!folder) return index;
    // Folders only, never through a link: three levels below the Attachments folder.
    std::vector<fs::path> level{*folder / "Attachments"};
    for (int depth = 0; depth < 3; ++depth) {
        std::vector<fs::path> next;
        for (const auto& dir : level) {
            auto entries = files::list_dir(dir);
            if (!entries) continue;
            for (auto& entry : *entries) {
                std::error_code ec;
                if (fs::symlink_status(entry, ec).type() == fs::file_type::directory) next.push_back(std::move(entry));
            }
        }
        level = std::move(next);
    }
    for (auto& dir : level) index.emplace(dir.filename().string(), std::move(dir));
    return index;
}

namespace {

// Calls `each` with every shown attachment row of the messages (of every message without ids),
// in message and row order.
template <class F>
std::expected<void, Error> each_row(const Library& lib, sqlite::Connection& conn, const MessageIds* message_ids, F&& each) {
    if (message_ids && message_ids->empty()) return {};
    const bool every_row = !message_ids || message_ids->dense();
    auto st = conn.prepare(statement(lib, every_row));
    if (!st) return std::unexpected(Error::from_database(st.error()));
    if (!every_row) {
        if (auto bound = st->bind(1, message_ids->json()); !bound) return std::unexpected(Error::from_database(bound.error()));
    }
    const auto end = st->for_each([&](const sqlite::Statement& r) {
        auto row = read_row(r);
        if (row && row->hide == 0 && (!message_ids || message_ids->contains(row->message_id))) each(*row);
    });
    if (end == sqlite::Step::error) return std::unexpected(Error::from_database(st->error()));
    return {};
}

}  // namespace

std::expected<AttachmentsByMessage, Error> attachments_for(const Library& lib, const MessageIds& message_ids) {
    return attachments_for(lib, lib.conn(), message_ids);
}

std::expected<AttachmentsByMessage, Error> attachments_for(const Library& lib, sqlite::Connection& conn,
                                                           const MessageIds& message_ids) {
    AttachmentsByMessage out;
    OwnFolder folder(lib.source());
    auto read = each_row(lib, conn, &message_ids, [&](const Row& row) {
        out[row.message_id].push_back(make_attachment(lib, folder, row));
    });
    if (!read) return std::unexpected(read.error());
    return out;
}

std::expected<std::unordered_map<std::int64_t, std::int64_t>, Error> attachment_counts(const Library& lib,
                                                                                       const MessageIds& message_ids) {
    std::unordered_map<std::int64_t, std::int64_t> out;
    auto read = each_row(lib, lib.conn(), &message_ids, [&](const Row& row) { ++out[row.message_id]; });
    if (!read) return std::unexpected(read.error());
    return out;
}

std::expected<std::unordered_map<std::int64_t, std::int64_t>, Error> attachment_counts(const Library& lib, sqlite::Connection& conn) {
    std::unordered_map<std::int64_t, std::int64_t> out;
    auto read = each_row(lib, conn, nullptr, [&](const Row& row) { ++out[row.message_id]; });
    if (!read) return std::unexpected(read.error());
    return out;
}

}  // namespace tk_core::library
