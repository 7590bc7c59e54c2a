// Saving into the store: objects, the atomic writer, the lock and the record format.
#include "pulls/vault.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fmt/format.h>
#include <set>
#include <thread>

#include "common/deflate.hpp"
#include "common/display.hpp"
#include "common/files.hpp"
#include "common/hashing.hpp"
#include "foundation/snapshot_files.hpp"
#include "platform/platform.hpp"
#include "platform/zone.hpp"
#include "pulls/vault_internal.hpp"

namespace tk_core::vault {

namespace fs = std::filesystem;

namespace detail {

Error sys_error(const fs::path& path, std::error_code ec) { return Error(IoError{path, ec}.message()); }

Error sys_error(const fs::path& path, int errnum) {
    return sys_error(path, std::error_code(errnum, std::generic_category()));
}

StoreLock::StoreLock(const fs::path& root, bool exclusive)
    : fd_(::open((root / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666)) {
    if (!fd_) return;  // a store that cannot hold the lock file fails at its first real write
    while (::flock(fd_.get(), exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
    }
}

std::expected<TempFile, Error> create_temp(const fs::path& tmp_dir, std::string_view final_name) {
    static std::atomic<std::uint64_t> next{0};
    for (;;) {
        fs::path p = tmp_dir / fmt::format("{}-{}-{}", platform::current_pid(), next.fetch_add(1), final_name);
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) return TempFile{p, fd::Fd(fd)};
        if (errno != EEXIST) return std::unexpected(sys_error(p, errno));
    }
}

bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

std::string relative_text(const fs::path& folder, const fs::path& file) {
    return display::lossy_utf8(file.lexically_relative(folder).generic_string());
}

bool is_hash(std::string_view h) {
    return h.size() == 64 && std::all_of(h.begin(), h.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace detail

using namespace detail;

namespace {

constexpr std::string_view sqlite_header{"SQLite format 3\0", 16};
constexpr std::size_t batch_blocks = 64;

// Objects of one save: written to tmp without a sync, then synced together and renamed into
// place before the record is written.
struct Pending {
    struct Object {
        fs::path temp;
        fs::path target;
        bool read_only = false;
    };
    std::vector<Object> objects;
    std::set<std::string> names;  // "<hash>" or "<hash>.z" already pending

    ~Pending() {
        std::error_code ec;
        for (const auto& o : objects) fs::remove(o.temp, ec);
    }
};

// What one stored file left behind: the entry and the original, removed after the record.
struct Stored {
    FileEntry entry;
    fs::path original;
};

class Saver {
public:
    Saver(const Vault& vault, const fs::path& folder) : vault_(vault), folder_(folder) {}

    std::expected<void, Error> walk() {
        std::vector<fs::path> stack{folder_};
        while (!stack.empty()) {
            fs::path dir = std::move(stack.back());
            stack.pop_back();
            auto entries = files::list_dir(dir);
            if (!entries) return std::unexpected(Error(entries.error().message()));
            for (auto& e : *entries) {
                std::error_code ec;
                auto st = fs::symlink_status(e, ec);
                if (ec) continue;
                if (st.type() == fs::file_type::directory) {
                    stack.push_back(std::move(e));
                } else if (st.type() == fs::file_type::regular) {
                    const auto name = e.filename();
                    if (name == backup::pull_file_name || name == "decrypted.json") continue;
                    if (auto r = store_file(e); !r) return r;
                }
                // Links, pipes, devices and sockets are never stored.
            }
        }
        return {};
    }

    // Syncs the new objects and moves them into place; the folders that gained names are synced
    // before a record may name them. Only this save's own files are synced, on several threads.
    std::expected<void, Error> commit() {
        if (pending_.objects.empty()) return {};
        std::atomic<bool> failed{false};
        std::atomic<int> first_error{0};
        parallel_for(pending_.objects.size(), [&](std::size_t i) {
            if (!sync_path(pending_.objects[i].temp, false)) {
                int expected = 0;
                first_error.compare_exchange_strong(expected, errno);
                failed = true;
            }
        });
        if (failed) return std::unexpected(sys_error(vault_.root() / "tmp", first_error.load()));
        std::set<fs::path> folders;
        for (auto& o : pending_.objects) {
            std::error_code ec;
            fs::create_directories(o.target.parent_path(), ec);
            if (ec) return std::unexpected(sys_error(o.target.parent_path(), ec));
            if (o.read_only) {
                struct stat st {};
                if (::lstat(o.temp.c_str(), &st) == 0) (void)::chmod(o.temp.c_str(), st.st_mode & 07555);
            }
            if (::rename(o.temp.c_str(), o.target.c_str()) != 0) return std::unexpected(sys_error(o.target, errno));
            folders.insert(o.target.parent_path());
        }
        pending_.objects.clear();
        folders.insert(vault_.root() / "objects");
        std::vector<fs::path> list(folders.begin(), folders.end());
        parallel_for(list.size(), [&](std::size_t i) { (void)sync_path(list[i], true); });
        return {};
    }

    std::vector<Stored>& stored() { return stored_; }

private:
    static bool sync_path(const fs::path& p, bool folder) {
        const fd::Fd fd(::open(p.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW));
        return fd && (folder ? ::fsync(fd.get()) : ::fdatasync(fd.get())) == 0;
    }

    std::expected<void, Error> store_file(const fs::path& file) {
        auto reader = files::Reader::open(file);
        if (!reader) return std::unexpected(Error(reader.error().message()));
        buffer_.resize(batch_blocks * block_size);
        auto first = fill(*reader, std::span<char>(buffer_.data(), block_size));
        if (!first) return std::unexpected(first.error());
        const bool database = *first >= 16 && std::string_view(buffer_.data(), 16) == sqlite_header;
        Stored s{FileEntry{relative_text(folder_, file), 0, "", {}, database}, file};
        auto r = database ? store_blocks(*reader, *first, s.entry) : store_whole(*reader, *first, file, s.entry);
        if (!r) return r;
        stored_.push_back(std::move(s));
        return {};
    }

    // Fills the span unless the file ends first; the bytes read.
    static std::expected<std::size_t, Error> fill(files::Reader& reader, std::span<char> span) {
        std::size_t got = 0;
        while (got < span.size()) {
            auto n = reader.read(span.subspan(got));
            if (!n) return std::unexpected(Error(n.error().message()));
            if (*n == 0) break;
            got += *n;
        }
        return got;
    }

    std::expected<void, Error> store_blocks(files::Reader& reader, std::size_t first, FileEntry& entry) {
        hashing::Sha256 whole;
        std::size_t have = first;
        bool at_end = first < block_size;
        for (;;) {
            if (!at_end) {
                auto more = fill(reader, std::span<char>(buffer_.data() + have, buffer_.size() - have));
                if (!more) return std::unexpected(more.error());
                at_end = have + *more < buffer_.size();
                have += *more;
            }
            if (have == 0) break;
            std::string_view batch(buffer_.data(), have);
            // The whole file's hash runs beside the blocks' work: it is the one sequential part.
            std::jthread whole_hash([&whole, batch] { whole.update(batch); });
            auto r = store_batch(batch, entry);
            whole_hash.join();
            if (!r) return r;
            entry.size += have;
            have = 0;
            if (at_end) break;
        }
        entry.sha256 = hashing::hex(whole.finish());
        return {};
    }

    // The blocks of one batch: hashed and, when new, compressed on several threads; the stored
    // bytes are the same whatever the split.
    std::expected<void, Error> store_batch(std::string_view batch, FileEntry& entry) {
        const std::size_t n = (batch.size() + block_size - 1) / block_size;
        std::vector<std::string> hashes(n), packed(n);
        std::vector<char> fresh(n, 0);
        auto work = [&](std::size_t i) {
            auto block = batch.substr(i * block_size, block_size);
            hashes[i] = hashing::sha256_hex(block);
            if (!exists_no_follow(vault_.object(hashes[i], true))) {
                fresh[i] = 1;
                packed[i] = deflate::compress(block, 6);
            }
        };
        parallel_for(n, work);
        for (std::size_t i = 0; i < n; ++i) {
            entry.parts.push_back(hashes[i]);
            if (!fresh[i]) continue;
            if (auto r = add_object(hashes[i] + ".z", vault_.object(hashes[i], true), packed[i]); !r) return r;
        }
        return {};
    }

    static void parallel_for(std::size_t n, const std::function<void(std::size_t)>& work) {
        const std::size_t threads = std::min<std::size_t>({n, 8, std::max(1u, std::thread::hardware_concurrency())});
        if (threads <= 1) {
            for (std::size_t i = 0; i < n; ++i) work(i);
            return;
        }
        std::atomic<std::size_t> next{0};
        auto run = [&] {
            for (std::size_t i; (i = next.fetch_add(1)) < n;) work(i);
        };
        std::vector<std::jthread> pool;
        for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(run);
        run();
    }

    std::expected<void, Error> add_object(const std::string& name, const fs::path& target, std::string_view bytes) {
        if (!pending_.names.insert(name).second) return {};
        auto temp = create_temp(vault_.root() / "tmp", name);
        if (!temp) return std::unexpected(temp.error());
        pending_.objects.push_back({temp->path, target, false});
        if (auto ec = fd::write_all(temp->fd.get(), bytes)) return std::unexpected(sys_error(temp->path, ec));
        return {};
    }

    std::expected<void, Error> store_whole(files::Reader& reader, std::size_t first, const fs::path& file,
                                           FileEntry& entry) {
        hashing::Sha256 whole;
        std::size_t have = first;
        for (;;) {
            whole.update(std::string_view(buffer_.data(), have));
            entry.size += have;
            if (have == 0) break;
            auto n = fill(reader, std::span<char>(buffer_.data(), buffer_.size()));
            if (!n) return std::unexpected(n.error());
            have = *n;
        }
        entry.sha256 = hashing::hex(whole.finish());
        entry.parts = {entry.sha256};
        const fs::path target = vault_.object(entry.sha256, false);
        if (exists_no_follow(target) || pending_.names.contains(entry.sha256)) return {};
        return link_or_copy(file, target, entry);
    }

    // The object shares the original's bytes through a hard link where it can; otherwise a copy
    // whose bytes are checked against the hash.
    std::expected<void, Error> link_or_copy(const fs::path& file, const fs::path& target, const FileEntry& entry) {
        pending_.names.insert(entry.sha256);
        static std::atomic<std::uint64_t> next{0};
        for (;;) {
            fs::path temp = vault_.root() / "tmp" /
                            fmt::format("{}-{}-{}", platform::current_pid(), next.fetch_add(1), entry.sha256);
            if (::link(file.c_str(), temp.c_str()) == 0) {
                pending_.objects.push_back({temp, target, true});
                return {};
            }
            if (errno == EEXIST) continue;
            auto copied = library::copy_file(file, temp, files::Links::refuse);
            if (!copied) {
                if (copied.error().code == std::errc::file_exists) continue;
                return std::unexpected(Error(copied.error().message()));
            }
            pending_.objects.push_back({temp, target, true});
            if (copied->sha256 != entry.sha256 || copied->bytes != entry.size)
                return std::unexpected(Error(fmt::format("{} changed while it was being saved", display::path(file))));
            return {};
        }
    }

    const Vault& vault_;
    fs::path folder_;
    std::vector<char> buffer_;
    Pending pending_;
    std::vector<Stored> stored_;
};

// The first `n` bytes of the text, cut back to a character boundary.
std::string_view prefix_bytes(std::string_view s, std::size_t n) {
    if (s.size() <= n) return s;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

std::string new_id(const Vault& vault, const backup::PullInfo& info, std::string_view udid) {
    const auto zone = platform::Zone::local();
    std::string id = fmt::format("{} {}", info.finished_at.format("%Y-%m-%d %H.%M.%S", zone.offset_at(info.finished_at)),
                                 prefix_bytes(udid, 8));
    while (exists_no_follow(vault.root() / "pulls" / (id + ".json"))) id += '+';
    return id;
}

json::Result<std::string> read_hash(const json::Value& v) {
    auto s = json::read_string(v);
    if (!s) return s;
    if (!is_hash(*s)) return std::unexpected(json::invalid_value(v, "a SHA-256 in lower-case hex"));
    return s;
}

json::Result<FileEntry> read_file_entry(const json::Value& v) {
    FileEntry e;
    const json::Field fields[] = {
        json::required_field("path", e.path, json::read_string),
        json::required_field("size", e.size, json::read_u64),
        json::required_field("sha256", e.sha256, read_hash),
        json::required_field("parts", e.parts, [](const json::Value& x) { return json::read_list(x, read_hash); }),
        json::required_field("blocks", e.blocks, json::read_bool),
    };
    if (auto r = json::read_record(v, "struct FileEntry", fields); !r) return std::unexpected(r.error());
    return e;
}

}  // namespace

json::Value to_json(const FileEntry& e) {
    json::Value v = json::Value::object();
    v["path"] = e.path;
    v["size"] = e.size;
    v["sha256"] = e.sha256;
    v["parts"] = e.parts;
    v["blocks"] = e.blocks;
    return v;
}

json::Value to_json(const PullRecord& r) {
    json::Value v = json::Value::object();
    v["format"] = r.format;
    v["id"] = r.id;
    v["saved_at"] = json::time_value(r.saved_at);
    v["udid"] = r.udid;
    v["info"] = backup::to_json(r.info);
    v["files"] = json::list_value(r.files, [](const FileEntry& e) { return to_json(e); });
    return v;
}

json::Result<PullRecord> read_pull_record(const json::Value& v) {
    PullRecord r;
    const json::Field fields[] = {
        json::required_field("format", r.format, json::read_u32),
        json::required_field("id", r.id, json::read_string),
        json::required_field("saved_at", r.saved_at, json::read_time),
        json::required_field("udid", r.udid, json::read_string),
        json::required_field("info", r.info, backup::read_pull_info_value),
        json::required_field("files", r.files, [](const json::Value& x) { return json::read_list(x, read_file_entry); }),
    };
    if (auto s = json::read_record(v, "struct PullRecord", fields); !s) return std::unexpected(s.error());
    return r;
}

bool is_pull_id(std::string_view id) {
    return !id.empty() && id.size() <= 200 && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

std::string damaged_sentence(std::string_view id, std::string_view path) {
    return fmt::format(
        "Saved pull {} is damaged: {} no longer matches the SHA-256 recorded when it was saved. It was not opened.", id,
        path);
}

std::expected<Vault, Error> Vault::open(const fs::path& root) {
    for (const char* sub : {"objects", "pulls", "tmp"}) {
        std::error_code ec;
        fs::create_directories(root / sub, ec);
        if (ec) return std::unexpected(sys_error(root / sub, ec));
    }
    return Vault(root);
}

fs::path Vault::object(std::string_view hash, bool compressed) const {
    fs::path dir = root_ / "objects" / std::string(hash.substr(0, 2));
    return compressed ? dir / fmt::format("{}.z", hash) : dir / std::string(hash);
}

std::expected<void, Error> Vault::write_atomic(const fs::path& target, std::string_view bytes) const {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(sys_error(target.parent_path(), ec));
    auto temp = create_temp(root_ / "tmp", target.filename().string());
    if (!temp) return std::unexpected(temp.error());
    auto fail = [&](std::error_code err) {
        temp->fd = fd::Fd();
        ::unlink(temp->path.c_str());
        return std::unexpected(sys_error(temp->path, err));
    };
    if (auto err = fd::write_all(temp->fd.get(), bytes)) return fail(err);
    if (::fsync(temp->fd.get()) != 0) return fail(std::error_code(errno, std::generic_category()));
    (void)temp->fd.close();
    if (::rename(temp->path.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temp->path.c_str());
        return std::unexpected(sys_error(target, err));
    }
    return {};
}

std::expected<PullRecord, Error> Vault::save_pull(const fs::path& folder, const backup::PullInfo& info) const {
    if (folder.filename().empty()) return std::unexpected(Error("not a backup folder"));
    StoreLock lock(root_, true);
    Saver saver(*this, folder);
    if (auto r = saver.walk(); !r) return std::unexpected(r.error());
    auto& stored = saver.stored();
    std::stable_sort(stored.begin(), stored.end(),
                     [](const Stored& a, const Stored& b) { return a.entry.path < b.entry.path; });
    if (auto r = saver.commit(); !r) return std::unexpected(r.error());

    PullRecord record;
    record.udid = display::lossy_utf8(folder.filename().string());
    record.id = new_id(*this, info, record.udid);
    record.saved_at = time::UtcTime::now();
    record.info = info;
    record.info.keep = true;
    for (const auto& s : stored) record.files.push_back(s.entry);
    if (auto r = write_atomic(root_ / "pulls" / (record.id + ".json"), json::dump(to_json(record), 2)); !r)
        return std::unexpected(r.error());
    // The record is committed: only now do the originals go.
    for (const auto& s : stored) {
        std::error_code ec;
        fs::remove(s.original, ec);
    }
    return record;
}

}  // namespace tk_core::vault
