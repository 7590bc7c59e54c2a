// Saving into the store: objects, the atomic writer, the lock and the record format.
#include "pulls/vault.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <set>
#include <span>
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
// A database is read in batches of this many blocks, with at most this many batches on their way.
constexpr std::size_t batch_blocks = 16;
constexpr std::size_t batch_bytes = batch_blocks * block_size;
constexpr std::size_t batches_in_flight = 16;
// Whole files are read in chunks of this size.
constexpr std::size_t chunk_bytes = std::size_t{256} << 10;
// Syncs wait on the disk rather than the processor: many at once let the file system commit them
// together.
constexpr std::size_t io_threads = 16;
constexpr std::size_t no_failure = std::numeric_limits<std::size_t>::max();

// Objects of one save: written to tmp without a sync, then synced together and renamed into
// place before the record is written. The save's threads claim names and add objects at once.
class Pending {
public:
    struct Object {
        fs::path temp;
        fs::path target;
        bool read_only = false;
    };

    Pending() = default;
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending() {
        std::error_code ec;
        for (const auto& o : objects_) fs::remove(o.temp, ec);
    }

    // True for the first claim of a name ("<hash>" or "<hash>.z"): that caller writes the object.
    bool claim(const std::string& name) {
        std::lock_guard lock(mutex_);
        return names_.insert(name).second;
    }
    void add(Object object) {
        std::lock_guard lock(mutex_);
        objects_.push_back(std::move(object));
    }
    // Only once no thread adds any more.
    std::vector<Object>& objects() { return objects_; }

private:
    std::mutex mutex_;
    std::vector<Object> objects_;
    std::set<std::string> names_;
};

// One file of the walk: its entry once stored, or the failure that ends the save. The original
// is removed only after the record is written.
struct Item {
    fs::path original;
    std::uint64_t length = 0;  // as the walk saw it
    FileEntry entry;
    std::string text;  // the entry as the record's text holds it
    std::optional<Error> error;
};

// The entry's text inside the record's "files": json::dump's own, indented two levels deeper.
// Every line break in it is one of the layout's: dump escapes those inside strings.
std::string entry_text(const FileEntry& entry) {
    const std::string flat = json::dump(to_json(entry), 2);
    std::string out = "    ";
    out.reserve(flat.size() + flat.size() / 8);
    for (char c : flat) {
        out += c;
        if (c == '\n') out += "    ";
    }
    return out;
}

// json::dump(to_json(record), 2) with the files' texts made beside the saving put in place of
// an empty "files"; the whole dump should "files" ever not be the record's last member.
std::string record_text(PullRecord& record, const std::vector<Item>& items) {
    if (record.files.empty()) return json::dump(to_json(record), 2);
    std::vector<FileEntry> files = std::move(record.files);
    record.files.clear();
    std::string text = json::dump(to_json(record), 2);
    record.files = std::move(files);
    constexpr std::string_view empty_files = "\n  \"files\": []\n}";
    if (!text.ends_with(empty_files) || items.size() != record.files.size()) return json::dump(to_json(record), 2);
    text.resize(text.size() - std::string_view("[]\n}").size());
    std::size_t size = text.size() + 8;
    for (const auto& item : items) size += item.text.size() + 2;
    text.reserve(size);
    text += "[\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += ",\n";
        text += items[i].text;
    }
    text += "\n  ]\n}";
    return text;
}

// One batch of a database on its way into the store: read by a job of its own at its place in
// the file, its blocks hashed (and new ones compressed and written) by block jobs, its bytes fed
// to the whole file's hash in file order.
struct Batch {
    std::vector<char> bytes;
    std::uint64_t offset = 0;
    std::size_t head = 0;  // bytes already there before the read (the file's first ones)
    std::size_t want = 0;  // fewer came only if the file ended here
    std::size_t size = 0;
    std::optional<Error> read_error;
    std::vector<std::string> hashes;
    std::vector<std::optional<Error>> errors;
    std::atomic<std::size_t> jobs_left{0};  // its read, then its blocks
    std::atomic<bool> read{true};
    std::atomic<bool> hashed{true};

    std::string_view view() const { return {bytes.data(), size}; }
    bool last() const { return read_error.has_value() || size < want; }
    bool busy() const { return jobs_left.load() != 0 || !hashed.load(); }
};

// The whole file's SHA-256, fed batch by batch in file order as their reads finish; nothing
// after a batch where the file ended or failed. For a database of several batches it runs on a
// thread of its own, beside the reads and the blocks' work: it is the one part of a save that
// cannot be shared out.
class WholeHash {
public:
    WholeHash(Workers& workers, bool own_thread) : workers_(workers) {
        if (own_thread) thread_ = std::jthread([this] { run(); });
    }
    WholeHash(const WholeHash&) = delete;
    WholeHash& operator=(const WholeHash&) = delete;
    ~WholeHash() { stop(); }

    // In file order, before the batch's read starts.
    void add(Batch& batch) {
        if (!thread_.joinable()) return;
        std::lock_guard lock(mutex_);
        queue_.push_back(&batch);
    }

    // Once the batch's bytes are in.
    void read_done(Batch& batch) {
        if (!thread_.joinable()) {
            consume(batch);
            return;
        }
        { std::lock_guard lock(mutex_); }
        ready_.notify_one();
    }

    // Once every added batch is hashed.
    std::string finish() {
        stop();
        return hashing::hex(sha_.finish());
    }

private:
    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_one();
        thread_.join();
    }

    void consume(Batch& batch) {
        if (!ended_) {
            if (!batch.read_error) sha_.update(batch.view());
            ended_ = batch.last();
        }
        batch.hashed = true;
        workers_.wake();
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return (stopping_ && queue_.empty()) || (!queue_.empty() && queue_.front()->read.load()); });
            if (queue_.empty()) return;
            Batch* batch = queue_.front();
            queue_.pop_front();
            lock.unlock();
            consume(*batch);
            lock.lock();
        }
    }

    Workers& workers_;
    hashing::Sha256 sha_;
    bool ended_ = false;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Batch*> queue_;
    bool stopping_ = false;
    std::jthread thread_;
};

class Saver {
public:
    // `io` runs the syncs, which mostly wait, beside the hashing and compressing on `workers`.
    Saver(const Vault& vault, const fs::path& folder, Workers& workers, Workers& io)
        : vault_(vault), folder_(folder), workers_(workers), io_(io) {}
    Saver(const Saver&) = delete;
    Saver& operator=(const Saver&) = delete;
    ~Saver() {
        workers_.wait_idle();
        io_.wait_idle();
    }

    // Walks the folder, then stores its files on the workers, the largest first so that a large
    // database's hash starts at once. The failure reported is the one that storing the files one
    // after the other in walk order would meet first.
    std::expected<void, Error> store() {
        auto walked = walk();
        std::vector<std::size_t> order(items_.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [this](std::size_t a, std::size_t b) { return items_[a].length > items_[b].length; });
        for (std::size_t index : order) post(index);
        workers_.wait_idle();
        for (const auto& item : items_)
            if (item.error) return std::unexpected(*item.error);
        return walked;
    }

    // Waits for the new objects' data syncs (started as each object was written), then moves the
    // objects into place; the folders that gained names are synced before a record may name them.
    std::expected<void, Error> commit() {
        io_.wait_idle();
        if (sync_failed_) return std::unexpected(sys_error(vault_.root() / "tmp", sync_error_.load()));
        auto& objects = pending_.objects();
        if (objects.empty()) return {};
        std::set<fs::path> folders;
        for (auto& o : objects) {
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
        objects.clear();
        folders.insert(vault_.root() / "objects");
        for (const auto& folder : folders) io_.post_file([folder] { (void)sync_path(folder, true); });
        io_.wait_idle();
        return {};
    }

    // The stored files in walk order, once `store` succeeded.
    std::vector<Item>& stored() { return items_; }

    // A failure to remove one is ignored: the record holds its bytes already.
    void remove_originals() {
        in_chunks(items_.size(), [&](std::size_t i) {
            std::error_code ec;
            fs::remove(items_[i].original, ec);
        });
    }

private:
    // The object's data sync, on the io threads; the first failure is kept for `commit`.
    void sync_soon(fs::path temp) {
        io_.post_file([this, temp = std::move(temp)] {
            if (sync_path(temp, false)) return;
            int expected = 0;
            sync_error_.compare_exchange_strong(expected, errno);
            sync_failed_ = true;
        });
    }

    static bool sync_path(const fs::path& p, bool folder) {
        const fd::Fd fd(::open(p.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW));
        return fd && (folder ? ::fsync(fd.get()) : ::fdatasync(fd.get())) == 0;
    }

    // Runs work(0..n-1) on the workers, a few indexes per job.
    void in_chunks(std::size_t n, const std::function<void(std::size_t)>& work) {
        constexpr std::size_t per_job = 32;
        for (std::size_t start = 0; start < n; start += per_job)
            workers_.post_file([&work, start, end = std::min(n, start + per_job)] {
                for (std::size_t i = start; i < end; ++i) work(i);
            });
        workers_.wait_idle();
    }

    // Lists the folder depth first; the files in the order a save one file after the other meets them.
    std::expected<void, Error> walk() {
        std::vector<fs::path> stack{folder_};
        while (!stack.empty()) {
            fs::path dir = std::move(stack.back());
            stack.pop_back();
            auto entries = files::list_dir(dir);
            if (!entries) return std::unexpected(Error(entries.error().message()));
            for (auto& e : *entries) {
                struct stat st {};
                if (::lstat(e.c_str(), &st) != 0) continue;
                if (S_ISDIR(st.st_mode)) {
                    stack.push_back(std::move(e));
                } else if (S_ISREG(st.st_mode)) {
                    const auto name = e.filename();
                    if (name == backup::pull_file_name || name == "decrypted.json") continue;
                    items_.push_back(Item{std::move(e), static_cast<std::uint64_t>(st.st_size), {}, {}, std::nullopt});
                }
                // Links, pipes, devices and sockets are never stored.
            }
        }
        return {};
    }

    void post(std::size_t index) {
        workers_.post_file([this, index] {
            // A file after one that failed is not stored: that failure ends the save.
            if (index > failed_at_.load()) return;
            Item& item = items_[index];
            if (auto r = store_file(item)) {
                item.text = entry_text(item.entry);
            } else {
                item.error = r.error();
                std::size_t seen = failed_at_.load();
                while (index < seen && !failed_at_.compare_exchange_weak(seen, index)) {
                }
            }
        });
    }

    std::expected<void, Error> store_file(Item& item) {
        auto reader = files::Reader::open(item.original);
        if (!reader) return std::unexpected(Error(reader.error().message()));
        thread_local std::vector<char> buffer(chunk_bytes);
        auto first = fill(*reader, std::span<char>(buffer.data(), block_size));
        if (!first) return std::unexpected(first.error());
        const bool database = *first >= 16 && std::string_view(buffer.data(), 16) == sqlite_header;
        item.entry = FileEntry{relative_text(folder_, item.original), 0, "", {}, database};
        if (database) return store_blocks(*reader, std::string_view(buffer.data(), *first), item.entry);
        return store_whole(*reader, buffer, *first, item);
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

    // The database is read once, each batch by a job of its own at its place in the file, so
    // several batches are read at once; each batch's blocks go to the workers while its bytes
    // feed the whole file's hash in order. The entry takes the batches in file order, up to the
    // first that ends the file.
    std::expected<void, Error> store_blocks(const files::Reader& reader, std::string_view head, FileEntry& entry) {
        const std::uint64_t length = std::max<std::uint64_t>(reader.size(), head.size());
        const std::uint64_t count = std::max<std::uint64_t>(1, (length + batch_bytes - 1) / batch_bytes);
        std::array<Batch, batches_in_flight> ring;
        WholeHash whole(workers_, count > 1);
        std::uint64_t posted = 0;
        std::uint64_t harvested = 0;
        std::optional<Error> failure;
        bool ended = false;
        auto harvest = [&] {
            Batch& batch = ring[harvested++ % ring.size()];
            if (failure || ended) return;
            if (batch.read_error) {
                failure = std::move(batch.read_error);
                return;
            }
            for (std::size_t i = 0; i < batch.hashes.size() && !failure; ++i) {
                if (batch.errors[i]) failure = std::move(batch.errors[i]);
                else entry.parts.push_back(std::move(batch.hashes[i]));
            }
            entry.size += batch.size;
            ended = batch.last();
        };
        for (; posted < count; ++posted) {
            Batch& batch = ring[posted % ring.size()];
            workers_.help_until([&batch] { return !batch.busy(); });
            if (posted >= ring.size()) harvest();
            if (failure || ended) break;
            batch.offset = posted * batch_bytes;
            batch.want = static_cast<std::size_t>(std::min<std::uint64_t>(batch_bytes, length - batch.offset));
            if (batch.bytes.size() < batch.want) batch.bytes.resize(batch.want);
            batch.head = posted == 0 ? head.size() : 0;
            std::copy(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(batch.head), batch.bytes.begin());
            batch.size = 0;
            batch.read_error.reset();
            batch.hashes.clear();
            batch.errors.clear();
            batch.jobs_left = 1;
            batch.read = false;
            batch.hashed = false;
            whole.add(batch);
            workers_.post_first([this, &reader, &batch, &whole] { read_batch(reader, batch, whole); });
        }
        for (auto& batch : ring) workers_.help_until([&batch] { return !batch.busy(); });
        entry.sha256 = whole.finish();
        while (harvested < posted) harvest();
        if (failure) return std::unexpected(std::move(*failure));
        return {};
    }

    void read_batch(const files::Reader& reader, Batch& batch, WholeHash& whole) {
        auto got = reader.read_at(std::span<char>(batch.bytes).subspan(batch.head, batch.want - batch.head),
                                  batch.offset + batch.head);
        if (got) batch.size = batch.head + *got;
        else batch.read_error = Error(got.error().message());
        const std::size_t n = (batch.size + block_size - 1) / block_size;
        batch.hashes.assign(n, {});
        batch.errors.assign(n, std::nullopt);
        batch.read = true;
        whole.read_done(batch);
        if (n > 0) {
            batch.jobs_left += n;
            workers_.post_blocks(n, [this, &batch](std::size_t i) {
                store_block(batch, i);
                if (--batch.jobs_left == 0) workers_.wake();
            });
        }
        if (--batch.jobs_left == 0) workers_.wake();
    }

    // One block: its hash, and when no object holds it yet, its compressed object.
    void store_block(Batch& batch, std::size_t i) {
        const std::string_view block = batch.view().substr(i * block_size, block_size);
        std::string hash = hashing::sha256_hex(block);
        const fs::path target = vault_.object(hash, true);
        if (!exists_no_follow(target) && pending_.claim(hash + ".z")) {
            auto temp = create_temp(vault_.root() / "tmp", hash + ".z");
            if (!temp) {
                batch.errors[i] = temp.error();
            } else {
                pending_.add({temp->path, target, false});
                if (auto ec = fd::write_all(temp->fd.get(), deflate::compress(block, 6)))
                    batch.errors[i] = sys_error(temp->path, ec);
                else
                    sync_soon(temp->path);
            }
        }
        batch.hashes[i] = std::move(hash);
    }

    std::expected<void, Error> store_whole(files::Reader& reader, std::vector<char>& buffer, std::size_t first,
                                           Item& item) {
        FileEntry& entry = item.entry;
        hashing::Sha256 whole;
        std::size_t have = first;
        for (;;) {
            whole.update(std::string_view(buffer.data(), have));
            entry.size += have;
            if (have == 0) break;
            auto n = fill(reader, buffer);
            if (!n) return std::unexpected(n.error());
            have = *n;
        }
        entry.sha256 = hashing::hex(whole.finish());
        entry.parts = {entry.sha256};
        const fs::path target = vault_.object(entry.sha256, false);
        if (exists_no_follow(target) || !pending_.claim(entry.sha256)) return {};
        return link_or_copy(item.original, target, entry);
    }

    // The object shares the original's bytes through a hard link where it can; otherwise a copy
    // whose bytes are checked against the hash.
    std::expected<void, Error> link_or_copy(const fs::path& file, const fs::path& target, const FileEntry& entry) {
        static std::atomic<std::uint64_t> next{0};
        for (;;) {
            fs::path temp = vault_.root() / "tmp" /
                            fmt::format("{}-{}-{}", platform::current_pid(), next.fetch_add(1), entry.sha256);
            if (::link(file.c_str(), temp.c_str()) == 0) {
                pending_.add({temp, target, true});
                sync_soon(temp);
                return {};
            }
            if (errno == EEXIST) continue;
            auto copied = library::copy_file(file, temp, files::Links::refuse);
            if (!copied) {
                if (copied.error().code == std::errc::file_exists) continue;
                return std::unexpected(Error(copied.error().message()));
            }
            pending_.add({temp, target, true});
            if (copied->sha256 != entry.sha256 || copied->bytes != entry.size)
                return std::unexpected(Error(fmt::format("{} changed while it was being saved", display::path(file))));
            sync_soon(temp);
            return {};
        }
    }

    const Vault& vault_;
    fs::path folder_;
    Workers& workers_;
    Workers& io_;
    std::atomic<bool> sync_failed_{false};
    std::atomic<int> sync_error_{0};
    Pending pending_;
    std::vector<Item> items_;
    std::atomic<std::size_t> failed_at_{no_failure};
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
    Workers workers(std::min<std::size_t>(8, std::max(1u, std::thread::hardware_concurrency())));
    Workers io(io_threads);
    Saver saver(*this, folder, workers, io);
    if (auto r = saver.store(); !r) return std::unexpected(r.error());
    auto& stored = saver.stored();
    std::stable_sort(stored.begin(), stored.end(),
                     [](const Item& a, const Item& b) { return a.entry.path < b.entry.path; });
    if (auto r = saver.commit(); !r) return std::unexpected(r.error());

    PullRecord record;
    record.udid = display::lossy_utf8(folder.filename().string());
    record.id = new_id(*this, info, record.udid);
    record.saved_at = time::UtcTime::now();
    record.info = info;
    record.info.keep = true;
    for (const auto& s : stored) record.files.push_back(s.entry);
    if (auto r = write_atomic(root_ / "pulls" / (record.id + ".json"), record_text(record, stored)); !r)
        return std::unexpected(r.error());
    // The record is committed: only now do the originals go.
    saver.remove_originals();
    return record;
}

}  // namespace tk_core::vault
