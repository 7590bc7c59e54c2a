// Pulling from the simulated phone (daemon, lockdown and the backup service
// under TLS): a messages-only pull up to its early stop, next to the whole
// backup of the same phone and to plain writes of the same bytes. And trimming
// a pulled folder of 300,000 files, next to removing the same tree outright.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "fixture_db.hpp"
#include "foundation/backup_files.hpp"
#include "phone_backup.hpp"
#include "pulls/phone_pull.hpp"
#include "pulls/trim.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace backup = tk_core::backup;
namespace names = tk_core::library::backup_names;
using Clock = std::chrono::steady_clock;

// Measures a pull that may stop early and the trimming of a pulled folder, each beside a cruder
// operation of comparable size. The pull side describes a backup as a list of files, serves it
// from a simulated phone that is set up afresh for each pull, and repeats the same sizes as direct
// writes. The trim side builds two identical trees per iteration, trims one and deletes the other.
// File sizes and counts are shared constants, so the work and its reference change together.
const std::string udid = "00008030-001A2B3C4D5E6F70";
constexpr std::uint64_t mb = 1'000'000;
constexpr std::uint64_t sms_size = 500 * mb;
constexpr std::uint64_t other_size = 64 * mb;
// 16 × 64 MB is 1,024 MB ahead of the database and 31 × 64 MB is 1,984 MB behind it. The second
// part is what an early stop can save, so shrinking it brings early/whole closer to 1.
constexpr int others_before = 16;  // 1 GB of other files before the messages database
constexpr int others_after = 31;   // and 2 GB after it

tk_test::PhoneBackup phone_backup() {
    tk_test::PhoneBackup b;
    auto other = [](int i) {
        char name[41];
        // Zero padding gives 40 digits, the length of a SHA-1 in hex, and the array has one more
        // place for the terminating null.
        std::snprintf(name, sizeof name, "%040d", i);
        return tk_test::PhoneFile{tk_test::backup_path(udid, name), "other", other_size};
    };
    for (int i = 0; i < others_before; ++i) b.files.push_back(other(i));
    b.files.push_back(tk_test::plain_database(udid, names::sms_db, sms_size));
    b.files.push_back(tk_test::plain_database(udid, names::address_book, 4 * mb));
    // Numbering goes on from 16 to 46, so no file here takes the name of one listed before the
    // database.
    for (int i = 0; i < others_after; ++i) b.files.push_back(other(others_before + i));
    b.files_per_batch = 4;
    return b;
}

std::uint64_t backup_bytes() {
    // Must be kept in step with the list in phone_backup: 47 × 64 MB + 500 MB + 4 MB = 3,512 MB.
    return std::uint64_t{others_before + others_after} * other_size + sms_size + 4 * mb;
}

double pull_seconds(backup::BackupMode mode, benchmark::State& state) {
    tk_test::SimulatedPhone phone;
    // Points the client at the simulated phone's socket; it has to be set before the pull starts,
    // and it is scoped to this one call.
    tk_test::ScopedEnv env("TK_USBMUXD_SOCKET", phone.socket_path());
    tk_test::attach_backup_phone(phone, tk_test::SimDevice::typical(phone.certs(), 1, udid), phone_backup(),
                                 true, nullptr);
    tk_test::TempDir dir;
    std::atomic<bool> cancel{false};
    const auto start = Clock::now();
    auto outcome = backup::run(dir / "pull", udid, mode, false, false, cancel, [](backup::Progress) {});
    // The clock stops before wait_idle, so the phone's own winding down is not charged to the
    // pull.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    phone.wait_idle();
    if (!outcome) state.SkipWithError(outcome.error().message().c_str());
    // Checks both directions: a messages-only pull must have stopped early, and a full one must
    // not have. Otherwise the times would compare something else, so the benchmark is marked as
    // failed.
    if (outcome && outcome->stopped_early != (mode == backup::BackupMode::messages_only))
        state.SkipWithError("the pull did not stop where expected");
    return seconds;
}

// The same bytes written straight to files of the same sizes.
double plain_write_seconds() {
    tk_test::TempDir dir;
    const std::string block(4u << 20, 'w');
    const auto start = Clock::now();
    auto write_file = [&](const fs::path& path, std::uint64_t size) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (std::uint64_t at = 0; at < size; at += block.size()) {
            // The last write is cut to what is left: 64,000,000 bytes take 15 blocks of 4,194,304
            // and one of 1,085,440. The 4 MB file is smaller than a block and takes a single
            // write.
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
            if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) break;
        }
        ::close(fd);
    };
    for (int i = 0; i < others_before + others_after; ++i) write_file(dir / std::to_string(i), other_size);
    write_file(dir / "sms", sms_size);
    write_file(dir / "contacts", 4 * mb);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each iteration times the messages-only pull to its early stop; the whole
// backup and the plain writes run in the same iteration as references.
void BM_MessagesOnlyPullToEarlyStop(benchmark::State& state) {
    double early = 0, whole = 0, plain = 0;
    for (auto _ : state) {
        const double e = pull_seconds(backup::BackupMode::messages_only, state);
        // Just this time is reported as the iteration's; the two references reach the output
        // through the counters alone.
        state.SetIterationTime(e);
        early += e;
        whole += pull_seconds(backup::BackupMode::full, state);
        plain += plain_write_seconds();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["early_stop_s"] = early / n;
    state.counters["whole_s"] = whole / n;
    state.counters["plain_write_s"] = plain / n;
    state.counters["early/whole"] = early / whole;
    state.counters["whole/plain_write"] = whole / plain;
    // Dividing by mb first gives megabytes: a mean of 8 s for the whole backup would show as 3,512
    // / 8 = 439 MB/s.
    state.counters["whole_MB/s"] = static_cast<double>(backup_bytes()) / mb / (whole / n);
}

constexpr int trim_files = 300'000;
constexpr int trim_attachments = 10'000;

// A pulled folder of 300,000 small files in the 256 two-digit folders, a
// messages database naming 10,000 of them as attachments, and the same again
// under Snapshot for 10% of the files.
void make_pulled_folder(const fs::path& folder) {
    // One transaction around all the inserts, so that SQLite does not commit 10,000 times.
    std::string sql = "CREATE TABLE attachment (filename); BEGIN;";
    for (int i = 0; i < trim_attachments; ++i)
        sql += "INSERT INTO attachment VALUES ('~/Library/SMS/Attachments/" + std::to_string(i) + ".jpg');";
    sql += "COMMIT;";
    // The database is written before the loop below makes the 256 folders, so its own is needed
    // now; create_directories accepts it when the loop reaches 3d again.
    fs::create_directories(folder / "3d");
    tk_test::make_sqlite(folder / "3d" / std::string(names::sms_db), sql);
    for (int i = 0; i < 256; ++i) {
        char sub[3];
        std::snprintf(sub, sizeof sub, "%02x", i);
        fs::create_directories(folder / sub);
        fs::create_directories(folder / "Snapshot" / sub);
    }
    const std::string content(64, 'c');
    for (int i = 0; i < trim_files; ++i) {
        // The hashed path must equal the one inserted into the table, character for character, or
        // the file would not be the attachment its row names. Later files hash "file 10000" and
        // up, which no row mentions.
        std::string name = i < trim_attachments
                               ? tk_core::library::sms_attachment_hash("~/Library/SMS/Attachments/" +
                                                                       std::to_string(i) + ".jpg")
                               : tk_core::library::sha1_hex("file " + std::to_string(i));
        // Each file is written once, to one place: i = 9, 19, 29 and so on go under Snapshot,
        // 30,000 in all, and the other 270,000 stay outside. 1,000 of the attachments are among
        // those under Snapshot.
        fs::path path = (i % 10 == 9 ? folder / "Snapshot" : folder) / name.substr(0, 2) / name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)::write(fd, content.data(), content.size());
            ::close(fd);
        }
    }
}

void BM_TrimTo(benchmark::State& state) {
    double trim = 0, removal = 0;
    for (auto _ : state) {
        state.PauseTiming();
        tk_test::TempDir dir;
        make_pulled_folder(dir / "pull");
        make_pulled_folder(dir / "reference");
        state.ResumeTiming();

        // The trim and the removal are timed with this clock as well, so their ratio does not
        // depend on where the benchmark's timer is paused.
        const auto start = Clock::now();
        backup::Trimmed trimmed = backup::trim_to(dir / "pull", {true, false, false, false, false});
        trim += std::chrono::duration<double>(Clock::now() - start).count();

        state.PauseTiming();
        // A trim that kept nothing or removed nothing did not do the mixed work being measured.
        if (trimmed.kept == 0 || trimmed.removed == 0) state.SkipWithError("nothing trimmed");
        const auto reference = Clock::now();
        fs::remove_all(dir / "reference");
        removal += std::chrono::duration<double>(Clock::now() - reference).count();
        state.ResumeTiming();
    }
    state.counters["files/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * trim_files, benchmark::Counter::kIsRate);
    state.counters["remove_all_s"] = removal / static_cast<double>(state.iterations());
    state.counters["trim/remove_all"] = trim / removal;
}

}  // namespace

BENCHMARK(BM_MessagesOnlyPullToEarlyStop)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_TrimTo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
