/*
 * Stands between a phone backup's transfer and the disk. File operations pass through to fs_,
 * while on_file_received and on_progress record what has arrived in atomic flags and counters.
 * Before a file is written, create_file_write asks may_write, which reads those flags; an arriving
 * file can thus end a limited pull or, when the messages database lacks a plain SQLite header,
 * extend it to the whole backup. emit builds its reports from the same counters. stop_reason_ and
 * last_emit_ are not atomic and have a mutex each.
 */
#include "pulls/delegate.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "foundation/backup_files.hpp"
#include "services/backup_paths.hpp"

namespace tk_core::backup {

namespace mb = phonelink::services::mobilebackup2;
using phonelink::PhonelinkError;

namespace {

constexpr std::chrono::milliseconds pace{500};
// Below this many bytes an estimate of the time left would only be noise.
constexpr std::uint64_t eta_threshold = 50'000'000;
// The explicit length of 16 keeps the closing zero byte, which belongs to the header; built from
// the pointer alone, the view would end after 15 characters.
constexpr std::string_view sqlite_header{"SQLite format 3\0", 16};

// The last component of a path the phone named, with "/" or "\" as separator.
std::string_view file_name(std::string_view path) {
    auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

PhonelinkError refusal() {
    return PhonelinkError::unexpected_response(std::string(stopped_by_host));
}

}  // namespace

json::Value to_json(const Progress& p) {
    json::Value v = json::Value::object();
    v["phase"] = p.phase;
    v["elapsed_s"] = p.elapsed_s;
    v["bytes_done"] = p.bytes_done;
    v["bytes_total_est"] = p.bytes_total_est;
    v["files"] = p.files;
    v["rate_mb_s"] = p.rate_mb_s;
    v["eta_s"] = p.eta_s ? json::Value(*p.eta_s) : json::Value(nullptr);
    v["messages_received"] = p.messages_received;
    v["contacts_received"] = p.contacts_received;
    return v;
}

PullClock PullClock::system() {
    return {[] { return std::chrono::steady_clock::now(); }, [] { return time::UtcTime::now(); }};
}

// Members are initialised in the order the header declares them: fs_ takes root before it is moved
// into root_, and clock_ must stand before started_, which reads it.
Delegate::Delegate(Path root, const std::atomic<bool>& cancel, ProgressCallback progress, bool full,
                   bool whatsapp_wanted, PullClock clock)
    : fs_(root),
      root_(std::move(root)),
      clock_(std::move(clock)),
      started_(clock_.monotonic()),
      cancel_(cancel),
      progress_(std::move(progress)),
      last_emit_(started_),
      full_(full),
      whatsapp_wanted_(whatsapp_wanted) {}

std::uint64_t Delegate::get_free_disk_space(const Path& path) {
    return fs_.get_free_disk_space(path);
}

std::expected<std::unique_ptr<mb::BackupReader>, PhonelinkError> Delegate::open_file_read(const Path& path) {
    return fs_.open_file_read(path);
}

// A limited pull goes on until both the messages database and the address book have arrived, and
// WhatsApp's database too if wanted. One that the phone never sends therefore keeps files coming
// to the end of the backup.
bool Delegate::may_write() const {
    return full_ || encrypted_ || !messages_received_ || !contacts_received_ ||
           (whatsapp_wanted_ && !whatsapp_received_);
}

std::expected<std::unique_ptr<mb::BackupWriter>, PhonelinkError> Delegate::create_file_write(
    const Path& path) {
    std::string_view reason;
    // Cancelling is tested first, so it also stops a full pull and is the reason given when both
    // apply.
    if (cancel_.load()) {
        reason = stop_cancelled;
    } else if (may_write()) {
        return fs_.create_file_write(path);
    } else {
        reason = stop_messages_only;
    }
    {
        std::lock_guard lock(stop_mutex_);
        if (!stop_reason_) stop_reason_ = std::string(reason);
    }
    return std::unexpected(refusal());
}

std::expected<void, PhonelinkError> Delegate::create_dir_all(const Path& path) {
    return fs_.create_dir_all(path);
}

std::expected<void, PhonelinkError> Delegate::remove(const Path& path) {
    return fs_.remove(path);
}

std::expected<void, PhonelinkError> Delegate::rename(const Path& from, const Path& to) {
    return fs_.rename(from, to);
}

std::expected<void, PhonelinkError> Delegate::copy(const Path& source, const Path& destination) {
    return fs_.copy(source, destination);
}

bool Delegate::exists(const Path& path) {
    return fs_.exists(path);
}

bool Delegate::is_dir(const Path& path) {
    return fs_.is_dir(path);
}

std::expected<std::vector<mb::DirEntryInfo>, PhonelinkError> Delegate::list_dir(const Path& path) {
    return fs_.list_dir(path);
}

// Read through the file-system delegate, so the path is mapped under the root
// and no link is followed; any failure but a missing file counts as no header.
bool Delegate::has_sqlite_header(const Path& path, bool& exists) {
    auto reader = fs_.open_file_read(path);
    // A file that is there but cannot be opened sets exists and still returns false, which
    // on_file_received takes as encrypted.
    exists = reader || reader.error().kind() != PhonelinkError::Kind::NotFound;
    if (!reader) return false;
    std::array<char, 16> head{};
    std::size_t got = 0;
    // A read may return fewer bytes than asked, so the loop gathers all 16; a file that ends
    // sooner has no header.
    while (got < head.size()) {
        auto n = (*reader)->read(std::span<char>(head.data() + got, head.size() - got));
        if (!n || *n == 0) return false;
        got += *n;
    }
    return std::string_view(head.data(), head.size()) == sqlite_header;
}

void Delegate::on_file_received(std::string_view backup_path) {
    ++files_;
    std::string_view name = file_name(backup_path);
    if (name.size() < 40) return;
    // Just the first 40 characters are compared, so a name with something after them still
    // matches.
    name = name.substr(0, 40);
    if (name == library::backup_names::sms_db) {
        messages_received_ = true;
        bool exists = false;
        bool plain = has_sqlite_header(mb::host_path(root_, backup_path), exists);
        if (exists && !plain) {
            encrypted_ = true;
            emit(phase::encrypted, true);
        } else {
            emit(phase::messages, true);
        }
    }
    if (name == library::backup_names::whatsapp_chat_storage) {
        whatsapp_received_ = true;
        emit(phase::whatsapp, true);
    }
    if (name == library::backup_names::address_book) {
        contacts_received_ = true;
        emit(phase::contacts, true);
    }
}

void Delegate::on_progress(const mb::ProgressSnapshot& snapshot) {
    bytes_done_ = snapshot.total_bytes;
    // A snapshot without an estimate must not wipe out a total learnt earlier.
    if (snapshot.estimated_total != 0) bytes_total_ = snapshot.estimated_total;
    emit(phase::copying, false);
}

void Delegate::emit(std::string_view text, bool forced) {
    // The lock is held through the callback, so the callback must not call emit itself.
    std::lock_guard lock(emit_mutex_);
    const auto now = clock_.monotonic();
    if (!forced && std::chrono::duration_cast<std::chrono::milliseconds>(now - last_emit_) < pace) return;
    // A forced report restarts the wait too: after one at 300 ms, the next unforced one goes out
    // at 800 ms at the earliest.
    last_emit_ = now;

    // The lower bound keeps the rate from dividing by zero in a report made at the very start.
    const double seconds = std::max(std::chrono::duration<double>(now - started_).count(), 0.001);
    const std::uint64_t done = bytes_done_;
    const std::uint64_t total = bytes_total_;
    const double rate = static_cast<double>(done) / seconds;
    const bool limited = !full_ && !encrypted_;

    Progress p;
    p.phase = std::string(text);
    p.elapsed_s = static_cast<std::uint64_t>(seconds);
    p.bytes_done = done;
    p.bytes_total_est = limited ? 0 : total;
    p.files = files_;
    p.rate_mb_s = rate / 1'000'000.0;
    // done < total keeps the unsigned subtraction from wrapping. With 100 MB of 400 MB done in 10
    // s, the rate is 10 MB/s and the 300 MB left give 30 s.
    if (!limited && rate > 0 && done < total && done > eta_threshold) {
        const double left = std::floor(static_cast<double>(total - done) / rate);
        // Converting a double of 2^64 or more to a 64-bit integer is undefined, hence the cap.
        constexpr double limit = 18446744073709551616.0;  // 2^64
        p.eta_s =
            left >= limit ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(left);
    }
    p.messages_received = messages_received_;
    p.contacts_received = contacts_received_;
    if (progress_) progress_(std::move(p));
}

std::optional<std::string> Delegate::stop_reason() const {
    std::lock_guard lock(stop_mutex_);
    return stop_reason_;
}

std::uint64_t Delegate::elapsed_s() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock_.monotonic() - started_).count());
}

}  // namespace tk_core::backup
