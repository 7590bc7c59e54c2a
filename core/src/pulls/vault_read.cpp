// Reading the store: records, rebuilding a saved pull, listing, disk use, deletion, clean-up.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <map>
#include <set>

#include "common/deflate.hpp"
#include "common/display.hpp"
#include "common/echo.hpp"
#include "common/fd.hpp"
#include "common/files.hpp"
#include "common/hashing.hpp"
#include "common/private_files.hpp"
#include "foundation/snapshot_files.hpp"
#include "pulls/vault.hpp"
#include "pulls/vault_internal.hpp"

namespace tk_core::vault {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// A deflated 64 KiB block is never much larger than the block.
constexpr std::uint64_t packed_cap = block_size + block_size / 8 + 1024;

// The result of one pass over the record files. Listing and disk use read only `records`;
// collect_locked needs `held` and `all_bytes` as well, because it may delete an object only when
// no record can still name it.
struct Scan {
    std::vector<PullRecord> records;
    std::vector<std::string> unreadable;          // a sentence for each record that could not be read
    std::set<std::string, std::less<>> held;      // what the bytes of a damaged record may name
    bool all_bytes = true;                        // every record file's bytes could be read
};

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Every run of exactly 64 lower-case hex digits: what a damaged record may still name.
void hashes_in(std::string_view text, std::set<std::string, std::less<>>& out) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_hex_digit(text[i])) {
            ++i;
            continue;
        }
        // The whole run is measured before its length is judged, so 65 digits in a row give
        // nothing rather than a 64-digit part of them. An upper-case letter ends a run.
        std::size_t end = i;
        while (end < text.size() && is_hex_digit(text[end])) ++end;
        if (end - i == 64) out.emplace(text.substr(i, 64));
        i = end;
    }
}

// Takes no lock itself; a caller that must not see the store change holds one. A folder that
// cannot be listed gives one sentence and no records.
Scan scan(const fs::path& root) {
    Scan out;
    auto entries = files::list_dir(root / "pulls");
    if (!entries) {
        out.all_bytes = false;
        out.unreadable.push_back(sys_error(root / "pulls", entries.error().code).message());
        return out;
    }
    // Name order first: the stable sort below then keeps records with equal finish times in this
    // order, and the unreadable sentences follow it too.
    std::sort(entries->begin(), entries->end());
    for (const auto& e : *entries) {
        if (e.extension() != ".json") continue;
        auto text = read_record_text(e);
        if (!text) {
            out.all_bytes = false;
            out.unreadable.push_back(unreadable_sentence(e, text.error().message()));
            continue;
        }
        auto record = json::read_text(*text, read_pull_record);
        if (!record) {
            // The text is there but does not parse, so the hashes found in it stand in for the
            // parts the record would have listed, and collect_locked spares those objects.
            hashes_in(*text, out.held);
            out.unreadable.push_back(unreadable_sentence(e, record.error().message()));
            continue;
        }
        out.records.push_back(std::move(*record));
    }
    // Newest pull first: the comparison has its sides swapped.
    std::stable_sort(out.records.begin(), out.records.end(), [](const PullRecord& a, const PullRecord& b) {
        return b.info.finished_at < a.info.finished_at;
    });
    return out;
}

// A relative path of plain components only, so a rebuilt file stays inside its folder.
bool safe_relative(std::string_view path) {
    // A leading slash must go, because joining an absolute path to a folder with `/` drops the
    // folder.
    if (path.empty() || path.front() == '/') return false;
    std::size_t start = 0;
    for (;;) {
        auto end = path.find('/', start);
        auto part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // An empty part covers "a//b" and a trailing slash as in "a/". A NUL would end the path
        // early once it is passed on as a C string.
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// Does not follow a symbolic link. Gives 0 for a missing or irregular file as well as for an empty
// one, so a caller that must tell these apart has to ask further, as stored_size does.
std::uint64_t file_length(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

// Goes by the id written inside the record, while delete_locked goes by the file's name. The
// loop's reference to the member keeps the temporary Scan alive until the loop ends, so the record
// can be moved out of it.
std::optional<PullRecord> find_record(const fs::path& root, std::string_view id) {
    for (auto& r : scan(root).records)
        if (r.id == id) return std::move(r);
    return std::nullopt;
}

// Writes one block-stored file; false on damage, the error on a failed write.
std::expected<bool, Error> rebuild_blocks(const Vault& vault, const FileEntry& entry, const fs::path& target) {
    std::error_code ec;
    // An earlier rebuild may have left a hard link to a stored object here (see rebuild_whole).
    // Opening that with O_TRUNC would empty the object itself, so the name is removed first and a
    // new file is made.
    fs::remove(target, ec);
    fd::Fd out = fd::open_private(target, O_WRONLY | O_TRUNC);
    if (!out) return std::unexpected(sys_error(target, errno));
    hashing::Sha256 whole;
    std::uint64_t size = 0;
    for (const auto& part : entry.parts) {
        auto packed = files::read_file(vault.object(part, true), packed_cap);
        std::optional<std::string> block;
        if (packed) block = deflate::inflate(*packed, block_size);
        // An object that cannot be read and one that does not inflate both count as damage to the
        // store, not as a failed write.
        if (!block) return false;
        whole.update(*block);
        size += block->size();
        if (auto err = fd::write_all(out.get(), *block)) return std::unexpected(sys_error(target, err));
    }
    // Closed by hand, because a write error may show up only at the close and the destructor could
    // not report it.
    if (auto err = out.close()) return std::unexpected(sys_error(target, err));
    // The blocks are not checked one by one; the hash over all of them in order covers a wrong,
    // missing or swapped block. An entry without parts passes only with size 0 and the hash of no
    // bytes.
    return size == entry.size && hashing::hex(whole.finish()) == entry.sha256;
}

// Places a file that is stored as one plain object: checks the object, then links it, or copies it
// where linking fails. As in rebuild_blocks, false means damage and an error means a failed write.
std::expected<bool, Error> rebuild_whole(const Vault& vault, const FileEntry& entry, const fs::path& target) {
    if (entry.parts.empty()) return false;
    const fs::path object = vault.object(entry.parts.front(), false);
    auto hash = hashing::sha256_path(object);
    // Checked before linking, since a link makes the object itself the rebuilt file and no later
    // pass reads the bytes again.
    if (!hash || hash->sha256 != entry.sha256 || hash->bytes != entry.size) return false;
    std::error_code ec;
    // link() fails when the name is already taken.
    fs::remove(target, ec);
    // The link takes no extra space but shares the object's bytes and mode: a later write into the
    // rebuilt file in place would change the store. Linking fails, for example, across file
    // systems, and the copy below takes over.
    if (::link(object.c_str(), target.c_str()) == 0) return true;
    auto copied = library::copy_file(object, target, files::Links::refuse);
    if (!copied) return std::unexpected(Error(copied.error().message()));
    // The copy read the object a second time, so its hash is compared again.
    return copied->sha256 == entry.sha256;
}

// Touches `result` only on failure, so a caller can pass the same one through several writes. The
// old file is removed first for the same reason as in rebuild_blocks.
void write_plain(const fs::path& path, std::string_view bytes, std::expected<void, Error>& result) {
    std::error_code ec;
    fs::remove(path, ec);
    const fd::Fd out = fd::open_private(path, O_WRONLY | O_TRUNC);
    if (!out) {
        result = std::unexpected(sys_error(path, errno));
        return;
    }
    if (auto err = fd::write_all(out.get(), bytes)) result = std::unexpected(sys_error(path, err));
}

}  // namespace

json::Value to_json(const PullSummary& s) {
    json::Value v = json::Value::object();
    v["id"] = s.id;
    v["info"] = backup::to_json(s.info);
    v["saved_at"] = json::time_value(s.saved_at);
    v["files"] = s.files;
    v["bytes"] = s.bytes;
    v["own_bytes"] = s.own_bytes;
    v["messages"] = s.messages;
    v["whatsapp"] = s.whatsapp;
    v["changes"] = json::list_value(s.changes, [](const changelog::LogSummary& l) { return changelog::to_json(l); });
    return v;
}

json::Value to_json(const Usage& u) {
    json::Value v = json::Value::object();
    v["pulls"] = u.pulls;
    v["separate_copies_bytes"] = u.separate_copies_bytes;
    v["stored_bytes"] = u.stored_bytes;
    return v;
}

std::vector<PullRecord> Vault::records() const { return scan(root_).records; }

std::vector<std::string> Vault::unreadable() const { return scan(root_).unreadable; }

// Builds the pull in a folder named after the record's udid and returns that folder. It stops at
// the first failure and leaves the files written so far.
std::expected<fs::path, Error> Vault::materialize(std::string_view id, const fs::path& destination) const {
    // Shared, and held until the return: deletion and clean-up take the lock exclusively, so no
    // object disappears between reading the record and using its parts.
    StoreLock lock(root_, false);
    auto record = find_record(root_, id);
    if (!record) return std::unexpected(Error(fmt::format("No saved pull called {}", echo::value(id))));
    // The udid becomes one folder name, so unlike an entry's path it may hold no slash at all.
    if (!safe_relative(record->udid) || record->udid.find('/') != std::string::npos)
        return std::unexpected(Error(damaged_sentence(id, record->udid)));
    const fs::path dir = destination / record->udid;
    if (auto made = private_files::create_dirs(dir); !made) return std::unexpected(sys_error(dir, made.error().code));
    for (const auto& entry : record->files) {
        if (!safe_relative(entry.path)) return std::unexpected(Error(damaged_sentence(id, entry.path)));
        const fs::path target = dir / entry.path;
        if (auto made = private_files::create_dirs(target.parent_path()); !made)
            return std::unexpected(sys_error(target.parent_path(), made.error().code));
        auto ok = entry.blocks ? rebuild_blocks(*this, entry, target) : rebuild_whole(*this, entry, target);
        if (!ok) return std::unexpected(ok.error());
        if (!*ok) return std::unexpected(Error(damaged_sentence(id, entry.path)));
    }
    // These two files come after the listed ones, so they replace any listed file of the same
    // name. The time of verification holds because each file's hash has just been compared with
    // the record.
    backup::PullInfo info = record->info;
    info.saved_id = record->id;
    info.verified_at = time::UtcTime::now();
    std::expected<void, Error> written;
    write_plain(dir / backup::pull_file_name, backup::pull_info_text(info), written);
    if (written) write_plain(dir / "changes.dir", display::path(changes_dir()), written);
    if (!written) return std::unexpected(written.error());
    return dir;
}

std::uint64_t Vault::stored_size(std::string_view hash) const {
    if (!is_hash(hash)) return 0;
    // A length of 0 may mean an empty file or none, so the plain object is looked at only when
    // nothing exists under the packed name.
    if (auto n = file_length(object(hash, true)); n > 0 || exists_no_follow(object(hash, true))) return n;
    return file_length(object(hash, false));
}

// Besides the totals, works out for each pull which objects no other pull names; their stored
// sizes add up to `own_bytes`.
std::vector<PullSummary> Vault::list() const {
    auto records = scan(root_).records;
    auto logs = changelog::load_all(changes_dir());
    std::map<std::string, std::uint32_t> users;
    // Sets, so that `users` counts pulls and not mentions. An object named twice by one pull and
    // by no other has users 1 and is added once; one named by two pulls has users 2 and belongs to
    // neither.
    std::vector<std::set<std::string>> names(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        for (const auto& e : records[i].files) names[i].insert(e.parts.begin(), e.parts.end());
        for (const auto& n : names[i]) ++users[n];
    }
    auto ends_with = [](std::string_view path, std::string_view name) {
        return path.size() >= 40 && path.substr(path.size() - 40) == name;
    };
    std::vector<PullSummary> out;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        PullSummary s;
        s.id = r.id;
        s.info = r.info;
        s.saved_at = r.saved_at;
        s.files = r.files.size();
        for (const auto& e : r.files) {
            // The full size of each entry, even where entries share objects; `own_bytes` below
            // uses stored sizes instead.
            s.bytes += e.size;
            s.messages = s.messages || ends_with(e.path, messages_file);
            s.whatsapp = s.whatsapp || ends_with(e.path, whatsapp_file);
        }
        for (const auto& n : names[i])
            if (users[n] == 1) s.own_bytes += stored_size(n);
        std::string udid_upper = r.udid;
        std::transform(udid_upper.begin(), udid_upper.end(), udid_upper.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        for (const auto& log : logs) {
            // A change log goes with the pull that was its newer side: same finish time, and a
            // device key that ends in the udid in upper case.
            if (log.newer_at == r.info.finished_at && log.device_key.ends_with(udid_upper))
                s.changes.push_back(changelog::summary(log));
        }
        out.push_back(std::move(s));
    }
    return out;
}

// `stored_bytes` takes in whatever lies in the object subfolders, also what no record names;
// `separate_copies_bytes` is what the pulls would take without sharing.
Usage Vault::usage() const {
    Usage u;
    if (auto subs = files::list_dir(root_ / "objects")) {
        for (const auto& sub : *subs) {
            auto inside = files::list_dir(sub);
            if (!inside) continue;
            for (const auto& f : *inside) {
                struct stat st {};
                if (::lstat(f.c_str(), &st) == 0) u.stored_bytes += static_cast<std::uint64_t>(st.st_size);
            }
        }
    }
    for (const auto& r : scan(root_).records) {
        ++u.pulls;
        for (const auto& e : r.files) u.separate_copies_bytes += e.size;
    }
    return u;
}

std::expected<std::uint64_t, Error> Vault::delete_pull(std::string_view id) const {
    StoreLock lock(root_, true);
    return delete_locked(id);
}

std::optional<WriteHold> Vault::try_hold() const {
    fd::Fd lock = fd::open_private(root_ / "lock", O_RDWR);
    // As for StoreLock: a store that cannot hold the lock file fails at its first real write.
    if (!lock) return WriteHold(std::move(lock));
    int r = 0;
    // Does not wait for the lock; only a call interrupted by a signal is repeated.
    while ((r = ::flock(lock.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (r != 0 && errno == EWOULDBLOCK) return std::nullopt;
    return WriteHold(std::move(lock));
}

std::expected<std::uint64_t, Error> Vault::delete_pull(std::string_view id, const WriteHold&) const {
    return delete_locked(id);
}

// The caller must hold the exclusive lock. It is not taken here because flock locks belong to the
// open file, and a second one through another descriptor would conflict with the first even in the
// same process.
std::expected<std::uint64_t, Error> Vault::delete_locked(std::string_view id) const {
    const std::string file_name = std::string(id) + ".json";
    std::optional<fs::path> found;
    if (auto entries = files::list_dir(root_ / "pulls")) {
        for (const auto& e : *entries) {
            std::error_code ec;
            // The id is compared with the names in the folder and not built into a path, so an id
            // such as "../x" finds nothing. A symbolic link is passed over.
            if (e.filename() == file_name && fs::symlink_status(e, ec).type() == fs::file_type::regular) found = e;
        }
    }
    if (!found) return std::unexpected(Error(fmt::format("No saved pull called {}", echo::value(id))));
    // The record goes before its objects. A stop in between leaves objects that no record names,
    // which a later clean-up removes; the other order could leave a record whose objects are gone.
    if (::unlink(found->c_str()) != 0) return std::unexpected(sys_error(*found, errno));
    return collect_locked();
}

std::uint64_t Vault::collect_garbage() const {
    StoreLock lock(root_, true);
    return collect_locked();
}

// Gathers every name the records hold, then removes the objects outside that set and returns the
// sum of their lengths. The caller must hold the exclusive lock, or a save could have stored
// objects whose record is not written yet.
std::uint64_t Vault::collect_locked() const {
    auto s = scan(root_);
    // A record whose bytes cannot be read at all may name any object: nothing is removed then. A
    // damaged one holds back only what its bytes may name.
    if (!s.all_bytes) return 0;
    std::set<std::string, std::less<>> named = std::move(s.held);
    for (const auto& r : s.records)
        for (const auto& e : r.files) named.insert(e.parts.begin(), e.parts.end());
    std::uint64_t freed = 0;
    auto subs = files::list_dir(root_ / "objects");
    if (!subs) return 0;
    for (const auto& sub : *subs) {
        std::error_code ec;
        if (fs::symlink_status(sub, ec).type() != fs::file_type::directory) continue;
        auto inside = files::list_dir(sub);
        if (!inside) continue;
        for (const auto& f : *inside) {
            // Packed and plain objects are named by the same hash in a record, so the ".z" is
            // dropped before the lookup.
            std::string name = display::lossy_utf8(f.filename().string());
            while (name.ends_with(".z")) name.resize(name.size() - 2);
            if (named.contains(name)) continue;
            struct stat st {};
            std::uint64_t length = 0;
            if (::lstat(f.c_str(), &st) == 0) {
                length = static_cast<std::uint64_t>(st.st_size);
                // chmod follows a symbolic link and would change the file it points to, so links
                // are left out. The mode is shared with any rebuilt file that is a hard link to
                // this object.
                if (!S_ISLNK(st.st_mode)) (void)::chmod(f.c_str(), st.st_mode | 0222);
            }
            if (::unlink(f.c_str()) == 0) freed += length;
        }
        // Removes the subfolder only if it is now empty; otherwise the error is ignored and it
        // stays.
        fs::remove(sub, ec);
    }
    return freed;
}

}  // namespace tk_core::vault
