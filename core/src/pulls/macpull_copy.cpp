/*
 * Copies Messages, WhatsApp, call and contact data of this computer into dated folders below a
 * pull root, and lists and deletes those copies. pull_chosen checks access, lets copy_chosen fill
 * a hidden temporary folder, writes the record there and renames the folder into place, so list
 * never shows a half-made one. The Messages and call databases go through copy_database_set,
 * folders through copy_tree, which may hard-link attachments that an earlier pull already holds;
 * both rest on copy_regular_file. After the rename, record_change_log compares the new messages
 * with the previous pull's.
 */
#include "pulls/macpull_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "common/echo.hpp"
#include "common/fd.hpp"
#include "common/files.hpp"
#include "common/private_files.hpp"
#include "common/store_file.hpp"
#include "library/library.hpp"
#include "workspace/compare.hpp"
#include "foundation/snapshot_files.hpp"
#include "macpull/probes.hpp"
#include "pulls/macpull_sharing.hpp"
#include "platform/platform.hpp"
#include "platform/words.hpp"

namespace tk_core::macpull {

namespace fs = std::filesystem;
using library::Error;

namespace {

// The main database stands first in both lists: copy_database_set takes index 0 for it.
constexpr std::array<std::string_view, 3> chat_db_files{"chat.db", "chat.db-wal", "chat.db-shm"};
constexpr std::array<std::string_view, 3> call_files{"CallHistory.storedata", "CallHistory.storedata-wal",
                                                     "CallHistory.storedata-shm"};
// A live database set that keeps changing while it is copied is tried this often.
constexpr int copy_attempts = 4;

std::error_code errno_code() { return {errno, std::generic_category()}; }

Error file_sentence(std::string_view text) { return Error::file_message(std::string(text)); }

constexpr std::size_t chunk = 1 << 20;

// Two chunk buffers kept by each thread for its copies and comparisons: a fresh
// megabyte for every file costs its page faults again, and those cost more than
// the bytes compared.
struct Scratch {
    std::unique_ptr<char[]> first{new char[chunk]};
    std::unique_ptr<char[]> second{new char[chunk]};
};

Scratch& scratch() {
    // No lock is needed because each thread has its own pair. Within a thread a second user
    // overwrites the first one's bytes, so copy_bytes and same_bytes must not run inside each
    // other.
    thread_local Scratch buffers;
    return buffers;
}

// Reads up to `want` bytes, fewer only at the end of the file; -1 on an error.
ssize_t read_full(int fd, char* buf, std::size_t want) {
    std::size_t got = 0;
    // A single read may come back short before the end of the file; looping makes a short result
    // mean the end, which same_bytes relies on.
    while (got < want) {
        ssize_t r = ::read(fd, buf + got, want - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Copies up to `left` bytes from the current offsets; stops early when the source
// ends. The kernel copies within one file system; elsewhere the bytes pass through
// the thread's buffer.
std::error_code copy_bytes(int in, int out, std::uint64_t left, std::uint64_t& copied) {
    bool in_kernel = true;
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk));
        if (in_kernel) {
            // With null offsets the kernel moves both file offsets itself, so when the loop falls
            // back to read and write it goes on exactly where the last kernel copy stopped.
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                left -= static_cast<std::uint64_t>(n);
                copied += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n < 0 && errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
                return errno_code();
            // Some file systems answer 0 for files they hold: read those bytes instead.
            in_kernel = false;
            continue;
        }
        char* buf = scratch().first.get();
        ssize_t r = ::read(in, buf, want);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno_code();
        if (r == 0) break;  // the file shrank meanwhile
        if (auto ec = fd::write_all(out, std::string_view(buf, static_cast<std::size_t>(r)))) return ec;
        left -= static_cast<std::uint64_t>(r);
        copied += static_cast<std::uint64_t>(r);
    }
    return {};
}

}  // namespace

std::expected<std::uint64_t, std::error_code> copy_regular_file(const fs::path& from, const fs::path& to) {
    if (auto fault = files::injected_fault(from, files::Op::read)) return std::unexpected(*fault);
    // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps the open from waiting on
    // a named pipe, which the type check then turns down.
    fd::Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) return std::unexpected(errno_code());
    struct stat st {};
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(S_ISREG(st.st_mode) ? errno_code() : std::make_error_code(std::errc::invalid_argument));
    // O_EXCL refuses a target that already exists, so the unlink after a failure removes just a
    // file made here.
    fd::Fd out = fd::open_private(to, O_WRONLY | O_EXCL);
    if (!out) return std::unexpected(errno_code());
    std::uint64_t copied = 0;
    std::error_code ec = files::injected_fault(to, files::Op::write).value_or(std::error_code());
    // The size seen at the start is the limit: bytes appended during the copy are left out, and a
    // file that shrinks gives a smaller count.
    if (!ec) ec = copy_bytes(in.get(), out.get(), static_cast<std::uint64_t>(st.st_size), copied);
    // The target is closed whatever happened; an error that shows up on closing fails the copy
    // too, without hiding an earlier one.
    if (const auto closed = out.close(); !ec) ec = closed;
    if (ec) {
        ::unlink(to.c_str());
        return std::unexpected(ec);
    }
    return copied;
}

namespace {

// What lstat tells about a change without reading the file: presence, size and modification time
// down to the nanosecond. A file that lstat cannot reach counts as missing, and two missing files
// are equal.
struct Stamp {
    bool present = false;
    off_t size = 0;
    timespec mtime{};
    friend bool operator==(const Stamp& a, const Stamp& b) {
        return a.present == b.present && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
               a.mtime.tv_nsec == b.mtime.tv_nsec;
    }
};

Stamp stamp_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return {};
    return {true, st.st_size, st.st_mtim};
}

// Copies a live database with its companions so that they belong together:
// the set is copied again when any file changed while it was copied.
// Gives whether the main file was copied.
std::expected<bool, std::error_code> copy_database_set(const fs::path& folder, std::span<const std::string_view> names,
                                                       const fs::path& target, std::uint64_t& done,
                                                       std::uint64_t total, const Progress& progress) {
    for (int attempt = 0; attempt < copy_attempts; ++attempt) {
        std::vector<Stamp> before;
        for (auto name : names) before.push_back(stamp_of(folder / name));
        bool main_copied = false;
        std::uint64_t round = 0;
        for (std::size_t i = 0; i < names.size(); ++i) {
            // A missing file is no failure. If the main file is missing and nothing changes
            // meanwhile, the result is false rather than an error.
            if (!before[i].present) continue;
            fs::path to = target / names[i];
            ::unlink(to.c_str());
            auto n = copy_regular_file(folder / names[i], to);
            if (!n) return std::unexpected(n.error());
            main_copied |= i == 0;
            round += *n;
            // Reports count this round on top of done, which grows when the set is accepted. With
            // files of 100 and 20 bytes and done at 0, a round reports 100 and 120, and a repeated
            // round starts again at 100.
            if (progress) progress(done + round, total);
        }
        std::vector<Stamp> after;
        for (auto name : names) after.push_back(stamp_of(folder / name));
        // The stamps are taken before the first file and after the last, so a write that alters
        // the stamp of one of them, or a companion that appears or vanishes, calls for another
        // round.
        if (after == before) {
            done += round;
            return main_copied;
        }
    }
    return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
}

Error messages_error(const fs::path& home, const std::error_code& ec) {
    if (ec == std::errc::resource_unavailable_try_again)
        return file_sentence("The Messages database kept changing while it was copied. Quit Messages and pull again.");
    if (platform::is_access_denied(ec)) return Error::blocked(echo::path(home / messages_folder));
    return Error::file(ec);
}

std::uint64_t file_size_or_zero(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::string folder_name_of(const time::UtcTime& t) { return t.format("%Y-%m-%d-%H%M%S-%3f"); }

std::optional<MacPull> previous_with(const fs::path& pull_root, const std::function<bool(const MacPull&)>& pick) {
    // list gives the newest pull first, so the first match is the newest one.
    for (auto& p : list(pull_root))
        if (pick(p)) return p;
    return std::nullopt;
}

// What was really copied, as against what PullChoice asked for.
struct Made {
    bool messages = false;
    bool calls = false;
    bool whatsapp = false;
};

std::expected<void, Error> copy_whatsapp(const fs::path& home, const fs::path& temp, std::uint64_t& done,
                                         std::uint64_t total, const Progress& progress) {
    const fs::path container = home / whatsapp_container;
    for (const std::string& name : whatsapp_files()) {
        struct stat st {};
        if (::stat((container / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        auto n = copy_regular_file(container / name, temp / name);
        if (!n) return std::unexpected(Error::from_io(n.error()));
        done += *n;
        if (progress) progress(done, total);
    }
    // No stamps are compared for WhatsApp. Instead the copied database is opened and its chats are
    // read, and a copy that cannot be read ends the pull.
    auto lib = library::Library::open_with(library::WhatsappFile{temp / "ChatStorage.sqlite"}, {.attachments = true, .contacts = true});
    if (!lib || !lib->chats())
        return std::unexpected(
            file_sentence("WhatsApp's database could not be read after copying. Quit WhatsApp and pull again."));
    return {};
}

// Steps that copy into the temporary folder; each failure ends the pull.
std::expected<Made, Error> copy_chosen(const fs::path& home, const fs::path& pull_root, const fs::path& temp,
                                       const PullChoice& choice, bool attachments, bool whatsapp,
                                       const Progress& progress) {
    const fs::path messages = home / messages_folder;
    // total is measured before copying starts and the sources may still change, so done can end
    // above or below it. Contacts and calls are not in it.
    std::uint64_t total = 0, done = 0;
    if (choice.messages)
        for (auto name : chat_db_files) total += file_size_or_zero(messages / name);
    if (attachments) total += library::folder_size(messages / "Attachments");
    if (whatsapp) total += whatsapp_bytes(home);

    Made made;
    if (choice.messages) {
        auto copied = copy_database_set(messages, chat_db_files, temp, done, total, progress);
        if (!copied) return std::unexpected(messages_error(home, copied.error()));
        made.messages = *copied;
    }
    std::error_code ec;
    // symlink_status does not follow links, so an Attachments that is a link is not copied, and a
    // missing one is no error.
    if (attachments && fs::is_directory(fs::symlink_status(messages / "Attachments", ec))) {
        std::optional<fs::path> previous;
        // With sharing enabled, the newest pull that has attachments is offered to copy_tree as a
        // source of hard links; otherwise the files are copied in full.
        if (SharedRecord::load(pull_root).enabled) {
            if (auto p = previous_with(pull_root, [](const MacPull& m) { return m.attachments; }))
                previous = p->dir / "Attachments";
        }
        if (auto r = copy_tree(messages / "Attachments", temp / "Attachments", previous, done, total, progress); !r)
            return std::unexpected(messages_error(home, r.error()));
    }
    if (whatsapp) {
        if (auto r = copy_whatsapp(home, temp, done, total, progress); !r) return std::unexpected(r.error());
        made.whatsapp = true;
    }
    if (choice.contacts) {
        // A separate counter and no callback keep the contacts out of the reported progress; a
        // failure here does not end the pull.
        std::uint64_t own_done = 0;
        (void)private_files::create_dirs(temp / "AddressBook");
        (void)copy_tree(home / address_book_folder, temp / "AddressBook", std::nullopt, own_done, 0, {});
    }
    if (choice.calls) {
        std::uint64_t own_done = 0;
        auto copied = copy_database_set(home / call_history_folder, call_files, temp, own_done, 0, {});
        // A failed call copy leaves calls false instead of ending the pull; pull_chosen gives an
        // error if neither messages nor WhatsApp were copied either.
        made.calls = copied && *copied;
    }
    return made;
}

// The change log between the newest earlier pull with messages and this one; the sentence saying
// why, when it could not be recorded (the messages the new copy lost would go unseen).
std::optional<std::string> record_change_log(const fs::path& pull_root, const MacPull& pull) {
    // The new pull already stands in the pull root, and the strict comparison of times keeps it
    // from being compared with itself.
    auto previous = previous_with(pull_root, [&](const MacPull& m) {
        return m.has_messages && m.pulled_at < pull.pulled_at;
    });
    if (!previous) return std::nullopt;
    auto failed = [](const Error& e) {
        return fmt::format("The copy was made, but what changed since the previous copy could not be recorded: {}",
                           e.message());
    };
    const library::LoadOptions options{.attachments = true, .contacts = true};
    auto older = library::Library::open_with(library::ChatDbFile{previous->dir / "chat.db"}, options);
    if (!older) return failed(older.error());
    auto newer = library::Library::open_with(library::ChatDbFile{pull.dir / "chat.db"}, options);
    if (!newer) return failed(newer.error());
    auto log = changelog::compare(*older, *newer);
    if (!log) return failed(log.error());
    if (auto saved = changelog::save(pull_root / "changes", *log); !saved) return failed(saved.error());
    return std::nullopt;
}

}  // namespace

json::Result<PullChoice> read_pull_choice(const json::Value& v) {
    PullChoice c;
    const json::Field fields[] = {
        json::required_field("messages", c.messages, json::read_bool),
        json::required_field("attachments", c.attachments, json::read_bool),
        json::required_field("calls", c.calls, json::read_bool),
        json::required_field("contacts", c.contacts, json::read_bool),
        json::default_field("whatsapp", c.whatsapp, json::read_bool),
    };
    if (auto r = json::read_record(v, "struct PullChoice", fields); !r) return std::unexpected(r.error());
    return c;
}

std::string_view access_name(Access a) {
    switch (a) {
        case Access::enabled: return "enabled";
        case Access::not_enabled: return "not_enabled";
        case Access::no_messages: return "no_messages";
    }
    return "not_enabled";
}

std::expected<MacPull, Error> pull_chosen(const fs::path& home, const fs::path& pull_root, const PullChoice& choice,
                                          const Progress& progress) {
    // Contacts and attachments come along with something else and do not make a pull of their own;
    // attachments also need messages, below.
    if (!choice.messages && !choice.calls && !choice.whatsapp)
        return std::unexpected(file_sentence("Choose Messages, WhatsApp or calls to pull."));
    const bool attachments = choice.attachments && choice.messages;
    // Access to the Messages folder is required even when just calls or WhatsApp are chosen.
    // no_messages passes, since the other sources may still give something.
    if (access(home) == Access::not_enabled)
        return std::unexpected(Error::blocked(echo::path(home / messages_folder)));
    bool whatsapp = false;
    if (choice.whatsapp) {
        auto present = whatsapp_present(home);
        if (!present) return std::unexpected(present.error());
        whatsapp = *present;
    }

    const time::UtcTime started = time::UtcTime::now();
    // The process id lets start-up tell the folder of a copy cut short from one being made.
    const fs::path temp = pull_root / fmt::format(".pulling-{}-{}", platform::current_pid(), started.unix_millis());
    const fs::path final_dir = pull_root / folder_name_of(started);
    std::error_code ec;
    // A full disk is the disk of the Mac-pulls folder, whichever step ran out of room.
    auto fail = [&](Error e) {
        fs::remove_all(temp, ec);
        if (is_disk_full(e.code())) e = Error::disk_full(echo::path(pull_root));
        return std::unexpected(std::move(e));
    };
    if (auto made = private_files::create_dirs(temp); !made) return fail(Error::from_io(made.error().code));

    auto made = copy_chosen(home, pull_root, temp, choice, attachments, whatsapp, progress);
    if (!made) return fail(made.error());
    if (!made->messages && !made->calls && !made->whatsapp) {
        // A pull with nothing in it would read as a copy of this computer that holds no messages.
        if (choice.messages && !choice.calls && !choice.whatsapp)
            return fail(file_sentence("There is no Messages database on this computer to copy."));
        return fail(file_sentence("Neither call history nor a WhatsApp database could be copied from " +
                                    platform::system_words().computer + "."));
    }

    MacPull pull;
    pull.pulled_at = started;
    pull.attachments = attachments && made->messages;
    pull.has_messages = made->messages;
    pull.has_contacts = choice.contacts;
    pull.bytes = library::folder_size(temp);
    pull.has_calls = made->calls;
    pull.has_whatsapp = made->whatsapp;
    if (auto w = store_file::write_replacing(temp / record_file_name, record_text(pull)); !w)
        return fail(Error::from_io(w.error()));
    // The record is written by now, so the folder already holds it when its visible name appears.
    fs::rename(temp, final_dir, ec);
    if (ec) return fail(Error::from_io(ec));
    pull.dir = final_dir;
    // The copy is in place at this point, so a failed change log is noted in the pull instead of
    // undoing it. pull.dir has to be set first, as the comparison opens chat.db there.
    if (pull.has_messages) pull.change_log_failure = record_change_log(pull_root, pull);
    return pull;
}

// Copies a folder level by level, with previous moving down in step: for target/a/b the
// counterpart is previous/a/b. Regular files are linked or copied and folders are entered, while
// links and special files are left out.
std::expected<void, std::error_code> copy_tree(const fs::path& source, const fs::path& target,
                                               const std::optional<fs::path>& previous, std::uint64_t& done,
                                               std::uint64_t total, const Progress& progress) {
    if (auto made = private_files::create_dirs(target); !made) return std::unexpected(made.error().code);
    std::error_code ec;
    if (auto fault = files::injected_fault(source, files::Op::list)) return std::unexpected(*fault);
    fs::directory_iterator it(source, ec);
    if (ec) return std::unexpected(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(ec);
        const fs::path name = it->path().filename();
        const fs::path to = target / name;
        std::optional<fs::path> counterpart;
        if (previous) counterpart = *previous / name;
        fs::file_status st = it->symlink_status(ec);
        if (ec) return std::unexpected(ec);
        if (fs::is_regular_file(st)) {
            std::uint64_t size = it->file_size(ec);
            if (ec) return std::unexpected(ec);
            bool linked = false;
            // Errors about the counterpart have their own code, because they lead to a plain copy
            // and not to a failed pull. The cheap tests of type and size come before the bytes are
            // read.
            std::error_code cec;
            if (counterpart && fs::is_regular_file(fs::symlink_status(*counterpart, cec)) &&
                fs::file_size(*counterpart, cec) == size && !cec && same_bytes(it->path(), *counterpart)) {
                // Both names then share one file, so a change made through one pull shows in the
                // other, while deleting one pull leaves the other's data.
                fs::create_hard_link(*counterpart, to, cec);
                linked = !cec;
                // One left open to others by an earlier version is narrowed with this link.
                if (linked) (void)::chmod(to.c_str(), fd::private_file_mode);
            }
            if (!linked) {
                auto n = copy_regular_file(it->path(), to);
                if (!n) return std::unexpected(n.error());
                size = *n;
            }
            done += size;
            if (progress) progress(done, total);
        } else if (fs::is_directory(st)) {
            if (auto r = copy_tree(it->path(), to, counterpart, done, total, progress); !r) return r;
        }
    }
    return {};
}

// False also means that a file could not be opened or read; copy_tree then copies it afresh, so a
// failed comparison costs time and space but no data.
bool same_bytes(const fs::path& a, const fs::path& b) {
    const fd::Fd file_a(::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file_a) return false;
    const fd::Fd file_b(::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file_b) return false;
    const int fa = file_a.get();
    const int fb = file_b.get();
    char* ba = scratch().first.get();
    char* bb = scratch().second.get();
    bool same = true;
    for (;;) {
        ssize_t ra = read_full(fa, ba, chunk);
        if (ra < 0) {
            same = false;
            break;
        }
        ssize_t rb = read_full(fb, bb, static_cast<std::size_t>(ra));
        if (rb != ra || !std::equal(ba, ba + ra, bb)) {
            same = false;
            break;
        }
        // A short chunk is the end of the first file, and one more byte is asked of the second to
        // see whether it is longer. If both are exactly 1 MiB and equal, the second round reads 0
        // bytes from each and ends here with true.
        if (static_cast<std::size_t>(ra) < chunk) {
            char extra;
            same = read_full(fb, &extra, 1) == 0;
            break;
        }
    }
    return same;
}

std::vector<MacPull> list(const fs::path& pull_root) {
    std::vector<MacPull> pulls;
    auto entries = files::list_dir(pull_root);
    if (!entries) return pulls;
    for (const auto& entry : *entries) {
        // A hidden folder is a copy still being made, or one cut short.
        if (entry.filename().string().starts_with(".")) continue;
        if (auto m = record_of(entry)) pulls.push_back(std::move(*m));
    }
    // Newest first is a promise to previous_with; pulls of the same time keep the order of the
    // listing.
    std::stable_sort(pulls.begin(), pulls.end(),
                     [](const MacPull& a, const MacPull& b) { return b.pulled_at < a.pulled_at; });
    auto logs = changelog::load_all(pull_root / "changes");
    for (auto& p : pulls) {
        for (const auto& log : logs) {
            // A log belongs to the pull whose time equals its newer side, so the time in the
            // record must match the one in the log exactly.
            if (log.newer_at == p.pulled_at) {
                p.changes = changelog::summary(log);
                break;
            }
        }
    }
    return pulls;
}

std::expected<void, Error> delete_pull(const fs::path& pull_root, const fs::path& folder) {
    auto not_found = std::unexpected(Error::not_found(echo::path(folder)));
    std::error_code ec;
    // Only a real folder directly inside the pull root, found there by its own name.
    const fs::path name = folder.filename();
    // The paths are compared as text, without asking the disk. For the root /p, /p/x/../a is
    // accepted as /p/a, while /p/x/a is refused, since its last name joined to the root gives
    // /p/a.
    if (name.empty() || name == "." || name == ".." || folder.lexically_normal() != (pull_root / name).lexically_normal())
        return not_found;
    const fs::path target = pull_root / name;
    // A link is refused, and so is a folder without a pull record, before anything is removed.
    if (!fs::is_directory(fs::symlink_status(target, ec)) || !record_of(target)) return not_found;
    fs::remove_all(target, ec);
    if (ec) return std::unexpected(Error::from_io(ec));
    return {};
}

Access access(const fs::path& home) {
    const fs::path db = home / messages_folder / "chat.db";
    std::error_code open_error;
    if (auto fault = files::injected_fault(db, files::Op::read)) {
        open_error = *fault;
    } else {
        const fd::Fd file(::open(db.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (file) {
            char header[16];
            ssize_t r;
            do r = ::read(file.get(), header, sizeof header);
            while (r < 0 && errno == EINTR);
            // A file that opens was not refused: a short one is damaged, which
            // opening it later says, not a missing permission.
            return r >= 0 ? Access::enabled : Access::not_enabled;
        }
        open_error = errno_code();
    }
    // A missing file is the one failure that needs a closer look; the others count as access not
    // given.
    if (open_error != std::errc::no_such_file_or_directory) return Access::not_enabled;
    // If the folder itself may not be listed, permission is what is missing, not the database.
    auto listing = files::list_dir(home / messages_folder);
    if (!listing && platform::is_access_denied(listing.error().code)) return Access::not_enabled;
    return Access::no_messages;
}

// Visits whatever is not a real folder, including links and entries whose status cannot be read.
// Links are not entered, so one that points back to a parent cannot make the walk loop. A folder
// that cannot be opened is passed over silently.
void walk(const fs::path& folder, const std::function<void(const fs::path&)>& visit) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        std::error_code sec;
        fs::file_status st = it->symlink_status(sec);
        if (!sec && fs::is_directory(st))
            walk(it->path(), visit);
        else
            visit(it->path());
    }
}

}  // namespace tk_core::macpull
