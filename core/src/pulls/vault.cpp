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
#include <deque>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <thread>

#include "common/deflate.hpp"
#include "common/display.hpp"
#include "common/echo.hpp"
#include "common/files.hpp"
#include "common/hashing.hpp"
#include "foundation/snapshot_files.hpp"
#include "platform/platform.hpp"
#include "platform/zone.hpp"
#include "pulls/vault_internal.hpp"
#include "common/private_files.hpp"

namespace tk_core::vault {

namespace fs = std::filesystem;

namespace detail {

Error sys_error(const fs::path& path, std::error_code ec) { return Error(IoError{path, ec}.message()); }

Error sys_error(const fs::path& path, int errnum) {
    return sys_error(path, std::error_code(errnum, std::generic_category()));
}

StoreLock::StoreLock(const fs::path& root, bool exclusive)
    : fd_(fd::open_private(root / "lock", O_RDWR)) {
    if (!fd_) return;  // a store that cannot hold the lock file fails at its first real write
    while (::flock(fd_.get(), exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
    }
}

std::expected<TempFile, Error> create_temp(const fs::path& tmp_dir, std::string_view final_name) {
    static std::atomic<std::uint64_t> next{0};
    for (;;) {
        fs::path p = tmp_dir / fmt::format("{}-{}-{}", platform::current_pid(), next.fetch_add(1), final_name);
        fd::Fd fd = fd::open_private(p, O_WRONLY | O_EXCL);
        if (fd) return TempFile{p, std::move(fd)};
        if (errno != EEXIST) return std::unexpected(sys_error(p, errno));
    }
}

std::expected<fs::path, Error> synced_temp(const fs::path& tmp_dir, std::string_view final_name, std::string_view bytes) {
    auto temp = create_temp(tmp_dir, final_name);
    if (!temp) return std::unexpected(temp.error());
    auto fail = [&](std::error_code err) {
        temp->fd = fd::Fd();
        ::unlink(temp->path.c_str());
        return std::unexpected(sys_error(temp->path, err));
    };
    if (auto err = fd::write_all(temp->fd.get(), bytes)) return fail(err);
    if (::fsync(temp->fd.get()) != 0) return fail(std::error_code(errno, std::generic_category()));
    if (auto err = temp->fd.close()) return fail(err);
    return std::move(temp->path);
}

// Names the synced temp file `target`, and makes the new name durable: a caller may remove what
// the file stands for as soon as this succeeds.
std::expected<void, Error> put_in_place(const fs::path& temp, const fs::path& target) {
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(sys_error(target, err));
    }
    const auto folder = target.parent_path();
    const fd::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) return std::unexpected(sys_error(folder, errno));
    return {};
}

bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

std::expected<std::string, Error> read_record_text(const fs::path& file) {
    // A record takes a few hundred bytes a file; a phone's backup never holds near 10 million.
    constexpr std::uint64_t record_cap = std::uint64_t{4} << 30;
    auto text = files::read_file(file, record_cap);
    if (!text) return std::unexpected(Error(text.error().message()));
    return std::move(*text);
}

std::string unreadable_sentence(const fs::path& file, std::string_view reason) {
    return fmt::format("Saved pull record {} cannot be read: {}", echo::path(file.filename()), reason);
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
constexpr std::uint64_t no_batch = std::numeric_limits<std::uint64_t>::max();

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
std::string record_text(PullRecord& record, const std::deque<Item>& items) {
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

// One of the slots that a database's batches pass through: the batch read by a job of its own
// at its place in the file, its blocks hashed (and new ones compressed and written) by block
// jobs, its bytes fed to the whole file's hash in file order. Whichever of those finishes last
// hands the slot on to the batch that many slots further, so no one thread paces the reads.
struct Slot {
    std::vector<char> bytes;
    std::size_t size = 0;
    std::atomic<std::uint64_t> batch{no_batch};  // no_batch once put aside
    std::atomic<bool> read{false};
    std::atomic<std::size_t> left{0};  // its blocks and its turn in the whole hash

    std::string_view view() const { return {bytes.data(), size}; }
};

// What one batch's read came to; the file ends at the first batch that is short or failed.
struct BatchEnd {
    std::size_t want = 0;
    std::size_t size = 0;
    std::optional<Error> read_error;

    bool last() const { return read_error.has_value() || size < want; }
};

// One database on its way into the store. Every block's hash has its place in `parts` and every
// batch's end its place in `ends`; the entry takes them in file order once all is done, up to the
// first batch that ends the file or fails.
struct Database {
    Database(const files::Reader& r, std::string_view h)
        : reader(r),
          head(h),
          length(std::max<std::uint64_t>(r.size(), h.size())),
          count(std::max<std::uint64_t>(1, (length + batch_bytes - 1) / batch_bytes)),
          ends(count),
          parts((length + block_size - 1) / block_size) {}

    const files::Reader& reader;
    std::string_view head;  // the file's first bytes, read already
    const std::uint64_t length;
    const std::uint64_t count;  // batches
    std::vector<BatchEnd> ends;
    std::vector<std::string> parts;
    std::array<Slot, batches_in_flight> slots;
    std::atomic<std::size_t> in_flight{0};
    // Guards the errors, and the choice of each slot's next batch against `stop_after`.
    std::mutex mutex;
    std::condition_variable readable;  // a slot was read or put aside
    std::map<std::uint64_t, Error> block_errors;  // by the block's place in the file
    // No batch after this one is started: the file ended or failed there.
    std::atomic<std::uint64_t> stop_after{std::numeric_limits<std::uint64_t>::max()};
    hashing::Sha256 whole;
    bool whole_ended = false;  // only the whole hash's turns touch it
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

    // Walks the folder and stores its files on the workers: a file of several batches as soon as
    // the walk meets it, so that a large database's hash starts at once, and the rest after the
    // walk, the largest first. The failure reported is the one that storing the files one after
    // the other in walk order would meet first.
    std::expected<void, Error> store() {
        auto walked = walk();
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (!posted_at_once(items_[i])) order.push_back(i);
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
    // `beside` runs on the io threads with the folders' syncs, once every object is in place.
    std::expected<void, Error> commit(const std::function<void()>& beside) {
        io_.wait_idle();
        if (sync_failed_) return std::unexpected(sys_error(vault_.root() / "tmp", sync_error_.load()));
        auto& objects = pending_.objects();
        std::set<fs::path> folders;
        for (auto& o : objects) {
            if (auto made = private_files::create_dirs(o.target.parent_path()); !made)
                return std::unexpected(sys_error(o.target.parent_path(), made.error().code));
            if (o.read_only) {
                struct stat st {};
                if (::lstat(o.temp.c_str(), &st) == 0) (void)::chmod(o.temp.c_str(), st.st_mode & 07555);
            }
            if (::rename(o.temp.c_str(), o.target.c_str()) != 0) return std::unexpected(sys_error(o.target, errno));
            folders.insert(o.target.parent_path());
        }
        if (!objects.empty()) folders.insert(vault_.root() / "objects");
        objects.clear();
        io_.post_file(beside);
        for (const auto& folder : folders) {
            io_.post_file([this, folder] {
                if (sync_path(folder, true)) return;
                folder_sync_error_.store(errno != 0 ? errno : EIO);
            });
        }
        io_.wait_idle();
        // A folder whose new names may not last must not be named by a record.
        if (const int err = folder_sync_error_.load(); err != 0) return std::unexpected(sys_error(vault_.root() / "objects", err));
        return {};
    }

    // The stored files in walk order, once `store` succeeded.
    std::deque<Item>& stored() { return items_; }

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
                    if (posted_at_once(items_.back())) post(items_.size() - 1);
                }
                // Links, pipes, devices and sockets are never stored.
            }
        }
        return {};
    }

    static bool posted_at_once(const Item& item) { return item.length > batch_bytes; }

    // The job holds the item itself: the walk may be adding to the list meanwhile.
    void post(std::size_t index) {
        workers_.post_file([this, index, &item = items_[index]] {
            // A file after one that failed is not stored: that failure ends the save.
            if (index > failed_at_.load()) return;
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
    // feed the whole file's hash, which runs on a thread of its own when there are several
    // batches: it is the one part of a save that cannot be shared out.
    std::expected<void, Error> store_blocks(const files::Reader& reader, std::string_view head, FileEntry& entry) {
        Database db(reader, head);
        const std::uint64_t first = std::min<std::uint64_t>(db.count, db.slots.size());
        db.in_flight = first;
        for (std::uint64_t b = 0; b < first; ++b) db.slots[b].batch = b;
        std::jthread whole;
        if (db.count > 1) whole = std::jthread([this, &db] { hash_whole(db); });
        for (std::uint64_t b = 0; b < first; ++b)
            workers_.post_first([this, &db, &slot = db.slots[b]] { read_batch(db, slot); });
        workers_.help_until([&db] { return db.in_flight.load() == 0; });
        if (whole.joinable()) whole.join();
        return take_blocks(db, entry);
    }

    // The entry from the batches in file order, up to the first that ends the file or fails.
    static std::expected<void, Error> take_blocks(Database& db, FileEntry& entry) {
        const std::uint64_t last = std::min(db.count - 1, db.stop_after.load());
        std::size_t used = 0;
        for (std::uint64_t b = 0; b <= last; ++b) {
            const BatchEnd& end = db.ends[b];
            if (end.read_error) return std::unexpected(*end.read_error);
            const std::size_t blocks = (end.size + block_size - 1) / block_size;
            const auto error = db.block_errors.lower_bound(b * batch_blocks);
            if (error != db.block_errors.end() && error->first < b * batch_blocks + blocks)
                return std::unexpected(error->second);
            used = static_cast<std::size_t>(b * batch_blocks) + blocks;
            entry.size += end.size;
            if (end.last()) break;
        }
        db.parts.resize(used);
        entry.parts = std::move(db.parts);
        entry.sha256 = hashing::hex(db.whole.finish());
        return {};
    }

    void read_batch(Database& db, Slot& slot) {
        const std::uint64_t b = slot.batch.load();
        const std::uint64_t offset = b * batch_bytes;
        BatchEnd& end = db.ends[b];
        end.want = static_cast<std::size_t>(std::min<std::uint64_t>(batch_bytes, db.length - offset));
        if (slot.bytes.size() < end.want) slot.bytes.resize(end.want);
        const std::size_t head = b == 0 ? db.head.size() : 0;
        std::copy(db.head.begin(), db.head.begin() + static_cast<std::ptrdiff_t>(head), slot.bytes.begin());
        auto got = db.reader.read_at(std::span<char>(slot.bytes).subspan(head, end.want - head), offset + head);
        slot.size = got ? head + *got : 0;
        end.size = slot.size;
        if (!got) end.read_error = Error(got.error().message());
        if (end.last()) lower_stop(db, b);
        const std::size_t n = (slot.size + block_size - 1) / block_size;
        const bool own_thread = db.count > 1;
        slot.left = n + 1;
        if (own_thread) {
            // Notified under the lock: once the hash takes its turn, the save may be over.
            std::lock_guard lock(db.mutex);
            slot.read = true;
            db.readable.notify_all();
        }
        if (n > 0)
            workers_.post_blocks(n, [this, &db, &slot](std::size_t i) {
                store_block(db, slot, i);
                if (--slot.left == 0) batch_done(db, slot);
            });
        if (!own_thread) whole_turn(db, slot);
    }

    // The whole file's hash takes the batches in file order as their reads finish, every one
    // that was started, so that each slot is handed on; a slot put aside holds no more batches.
    void hash_whole(Database& db) {
        for (std::uint64_t b = 0; b < db.count; ++b) {
            Slot& slot = db.slots[b % db.slots.size()];
            {
                std::unique_lock lock(db.mutex);
                db.readable.wait(lock, [&] { return slot.batch.load() == b ? slot.read.load() : slot.batch.load() == no_batch; });
                if (slot.batch.load() == no_batch) {
                    if (db.in_flight.load() == 0) return;
                    continue;
                }
            }
            whole_turn(db, slot);
        }
    }

    // Nothing after a batch where the file ended or failed goes into the hash.
    void whole_turn(Database& db, Slot& slot) {
        const BatchEnd& end = db.ends[slot.batch.load()];
        if (!db.whole_ended) {
            if (!end.read_error) db.whole.update(slot.view());
            db.whole_ended = end.last();
        }
        if (--slot.left == 0) batch_done(db, slot);
    }

    // The slot goes on to the batch that many further, unless the file ends or failed before it.
    void batch_done(Database& db, Slot& slot) {
        bool next = false;
        {
            std::lock_guard lock(db.mutex);
            const std::uint64_t b = slot.batch.load() + db.slots.size();
            next = b < db.count && b <= db.stop_after.load();
            slot.read = false;
            slot.batch = next ? b : no_batch;
        }
        if (next) {
            workers_.post_first([this, &db, &slot] { read_batch(db, slot); });
            return;
        }
        db.readable.notify_all();
        if (--db.in_flight == 0) workers_.wake();
    }

    static void lower_stop(Database& db, std::uint64_t batch) {
        std::lock_guard lock(db.mutex);
        if (batch < db.stop_after.load()) db.stop_after = batch;
    }

    // One block: its hash, and when no object holds it yet, its compressed object.
    void store_block(Database& db, Slot& slot, std::size_t i) {
        const std::uint64_t batch = slot.batch.load();
        const std::string_view block = slot.view().substr(i * block_size, block_size);
        std::string hash = hashing::sha256_hex(block);
        const fs::path target = vault_.object(hash, true);
        std::optional<Error> error;
        if (!exists_no_follow(target) && pending_.claim(hash + ".z")) {
            auto temp = create_temp(vault_.root() / "tmp", hash + ".z");
            if (!temp) {
                error = temp.error();
            } else {
                pending_.add({temp->path, target, false});
                if (auto ec = fd::write_all(temp->fd.get(), deflate::compress(block, 6)))
                    error = sys_error(temp->path, ec);
                else
                    sync_soon(temp->path);
            }
        }
        db.parts[batch * batch_blocks + i] = std::move(hash);
        if (!error) return;
        {
            std::lock_guard lock(db.mutex);
            db.block_errors.emplace(batch * batch_blocks + i, std::move(*error));
        }
        lower_stop(db, batch);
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
                return std::unexpected(Error(fmt::format("{} changed while it was being saved", echo::path(file))));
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
    std::atomic<int> folder_sync_error_{0};
    Pending pending_;
    std::deque<Item> items_;  // a deque: an item stays in place while the walk adds more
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
        if (auto made = private_files::create_dirs(root / sub); !made) return std::unexpected(sys_error(root / sub, made.error().code));
    }
    return Vault(root);
}

fs::path Vault::object(std::string_view hash, bool compressed) const {
    fs::path dir = root_ / "objects" / std::string(hash.substr(0, 2));
    return compressed ? dir / fmt::format("{}.z", hash) : dir / std::string(hash);
}

std::expected<void, Error> Vault::write_atomic(const fs::path& target, std::string_view bytes) const {
    std::error_code ec;
    if (auto made = private_files::create_dirs(target.parent_path()); !made)
        return std::unexpected(sys_error(target.parent_path(), made.error().code));
    auto temp = synced_temp(root_ / "tmp", target.filename().string(), bytes);
    if (!temp) return std::unexpected(temp.error());
    return put_in_place(*temp, target);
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

    PullRecord record;
    record.udid = display::lossy_utf8(folder.filename().string());
    record.id = new_id(*this, info, record.udid);
    record.saved_at = time::UtcTime::now();
    record.info = info;
    record.info.keep = true;
    for (auto& s : stored) record.files.push_back(std::move(s.entry));
    const std::string text = record_text(record, stored);
    // The record's bytes are made durable beside the objects' folders, and named only after both.
    std::expected<fs::path, Error> temp = std::unexpected(Error("The record was not written"));
    auto committed = saver.commit([&] { temp = synced_temp(root_ / "tmp", record.id + ".json", text); });
    if (!committed) return std::unexpected(committed.error());
    if (!temp) return std::unexpected(temp.error());
    const fs::path record_file = root_ / "pulls" / (record.id + ".json");
    if (auto r = put_in_place(*temp, record_file); !r) return std::unexpected(r.error());
    // The pulled folder goes only once its record reads back whole: a record the store cannot
    // read again would leave the pull nowhere.
    auto back = read_record_text(record_file);
    std::optional<json::Result<PullRecord>> parsed;
    if (back) parsed = json::read_text(*back, read_pull_record);
    if (!back || !*parsed || (**parsed).id != record.id || (**parsed).files.size() != record.files.size()) {
        ::unlink(record_file.c_str());
        const std::string reason =
            !back ? back.error().message() : !*parsed ? (*parsed).error().message() : std::string("it lists other files");
        return std::unexpected(Error(unreadable_sentence(record_file, reason)));
    }
    saver.remove_originals();
    return record;
}

}  // namespace tk_core::vault
