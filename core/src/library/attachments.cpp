#include "library/attachments.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/files.hpp"
#include "foundation/backup_files.hpp"
#include "library/library.hpp"
#include "foundation/snapshot_files.hpp"

namespace tk_core::library {

namespace fs = std::filesystem;

namespace {

// Ids are written into the statement text, at most this many per statement.
constexpr std::size_t ids_per_statement = 20'000;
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

// Whether the path, with every link and ".." resolved, lies inside the folder (also resolved).
bool resolves_inside(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    const auto inner = fs::weakly_canonical(path, ec);
    if (ec) return false;
    const auto outer = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    // A trailing empty element (folder written with a final separator) matches anything.
    return o == outer.end() || (std::next(o) == outer.end() && o->empty());
}

// Where a stored attachment path is (or would be) in this copy; none when it has no place here.
std::optional<fs::path> expected_path(const Source& source, std::string_view stored) {
    if (const auto* backup = std::get_if<IphoneBackup>(&source)) return backup_file(backup->backup_dir, sms_attachment_hash(stored));
    const auto folder = own_folder(source);
    if (!folder) return std::nullopt;
    fs::path path = stored.starts_with(messages_prefix) ? *folder / fs::path(stored.substr(messages_prefix.size()))
                                                        : expand_home(stored);
    // A path that leads out of the source's own folder does not count.
    if (!resolves_inside(path, *folder)) return std::nullopt;
    return path;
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
std::optional<fs::path> file_by_guid(const Library& lib, const std::string& guid,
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
    const auto folder = own_folder(lib.source());
    if (chosen && folder && !resolves_inside(*chosen, *folder)) return std::nullopt;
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

model::Attachment make_attachment(const Library& lib, const Row& row) {
    std::optional<fs::path> path;
    if (row.filename) path = expected_path(lib.source(), *row.filename);
    if ((!path || !is_present(lib.source(), *path)) && row.guid) {
        if (auto found = file_by_guid(lib, *row.guid, row.transfer_name)) path = std::move(found);
    }
    model::Attachment a;
    a.name = name_of(row);
    a.mime_type = row.mime_type;
    a.size = row.total_bytes > 0 ? static_cast<std::uint64_t>(row.total_bytes) : 0;
    a.is_sticker = row.is_sticker != 0;
    a.state = path && is_present(lib.source(), *path) ? model::AttachmentState::present : model::AttachmentState::missing;
    if (path) a.path = path->string();
    return a;
}

std::string statement(const Library& lib, std::span<const std::int64_t> ids) {
    const auto& columns = lib.attachment_columns();
    return fmt::format(
        "select j.message_id, a.filename, a.transfer_name, a.mime_type, coalesce(a.total_bytes,0), {}, {}, {} "
        "from message_attachment_join j join attachment a on a.ROWID = j.attachment_id "
        "where j.message_id in ({}) order by j.message_id, a.ROWID",
        columns.contains("is_sticker") ? "a.is_sticker" : "0",
        columns.contains("hide_attachment") ? "a.hide_attachment" : "0", columns.contains("guid") ? "a.guid" : "null",
        fmt::join(ids, ","));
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

std::expected<AttachmentsByMessage, Error> attachments_for(const Library& lib, std::span<const std::int64_t> message_ids) {
    AttachmentsByMessage out;
    for (std::size_t from = 0; from < message_ids.size(); from += ids_per_statement) {
        const auto chunk = message_ids.subspan(from, std::min(ids_per_statement, message_ids.size() - from));
        auto st = lib.conn().prepare(statement(lib, chunk));
        if (!st) return std::unexpected(Error::from_database(st.error()));
        st->for_each([&](const sqlite::Statement& r) {
            auto row = read_row(r);
            if (!row || row->hide != 0) return;
            out[row->message_id].push_back(make_attachment(lib, *row));
        });
    }
    return out;
}

}  // namespace tk_core::library
