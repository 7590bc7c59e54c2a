// A backup through the simulated phone over a Unix socket with TLS: one large
// file uploaded in large blocks, and many small files. The reference writes the
// same bytes straight to a file in the same folder.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include "backup_peer.hpp"
#include "provider.hpp"
#include "services/mobilebackup2.hpp"
#include "simulated_phone.hpp"
#include "temp_dir.hpp"

namespace {

namespace mb = phonelink::services::mobilebackup2;
namespace plist = tk_core::plist;

constexpr std::uint16_t backup_port = 49180;
// Must stay a whole multiple of large_block, because the send and write loops step by full blocks:
// 2 GiB / 4 MiB = 512 of them. The ull suffix keeps the shift out of int, where 2 << 30 would
// overflow.
constexpr std::uint64_t large_size = 2ull << 30;
constexpr std::size_t large_block = 4u << 20;
constexpr int small_count = 10000;
constexpr std::size_t small_size = 2048;

// Two strings, each behind its big-endian length. For "UDID-1/Snapshot/large" that gives 4,
// "name", 21 and the path.
std::string upload_header(const std::string& path) {
    return tk_test::u32_be(4) + "name" + tk_test::u32_be(static_cast<std::uint32_t>(path.size())) + path;
}

// The phone uploads in one batch, then ends the backup.
void send_large(tk_test::BackupPeer& peer) {
    peer.read();  // the "Backup" request
    peer.send(plist::Array{"DLMessageUploadFiles", plist::Dict{}, 100.0, plist::Value(large_size)});
    std::string block(large_block, 'd');
    peer.send_raw(upload_header("UDID-1/Snapshot/large"));
    for (std::uint64_t sent = 0; sent < large_size; sent += large_block) {
        // The length covers the type byte as well as the data: 4,194,304 + 1 = 4,194,305. The
        // prefix goes out on its own, so the same 4 MiB string serves all the blocks.
        peer.send_raw(tk_test::u32_be(static_cast<std::uint32_t>(large_block + 1)) + '\x0c');
        peer.send_raw(block);
    }
    // The code block closes the file. The zero stands where the next name's length would be, and
    // so ends the batch.
    peer.send_raw(tk_test::code_block(0x00) + tk_test::u32_be(0));
    // Waits for the client's answer to the batch, so that the disconnect follows a finished
    // upload.
    peer.read_status();
    peer.send(plist::Array{"DLMessageDisconnect"});
}

// The same exchange as send_large, but the files are gathered into pieces of about 1 MiB, so that
// 10,000 small files do not cost 10,000 sends.
void send_small(tk_test::BackupPeer& peer) {
    peer.read();
    peer.send(plist::Array{"DLMessageUploadFiles", plist::Dict{}, 100.0,
                           plist::Value(std::uint64_t{small_count} * small_size)});
    std::string content(small_size, 's');
    std::string stream;
    for (int i = 0; i < small_count; ++i) {
        char name[64];
        // Spreads the files over 256 folders: i = 300 gives "UDID-1/Snapshot/2c/file00300", since
        // 300 % 256 = 44 = 0x2c.
        std::snprintf(name, sizeof name, "UDID-1/Snapshot/%02x/file%05d", i % 256, i);
        stream += tk_test::upload_file(name, content);
        if (stream.size() > (1u << 20)) {
            peer.send_raw(stream);
            stream.clear();
        }
    }
    // Sends what the last flush left over, with the zero length that ends the batch.
    peer.send_raw(stream + tk_test::u32_be(0));
    peer.read_status();
    peer.send(plist::Array{"DLMessageDisconnect"});
}

// Counts the files that arrive, so that run_backup can tell a complete backup from one that merely
// reported success.
class CountingDelegate : public mb::FsBackupDelegate {
public:
    using FsBackupDelegate::FsBackupDelegate;
    void on_file_received(std::string_view) override { ++files; }
    std::uint64_t files = 0;
};

// One whole backup per iteration: connection, both handshakes, the uploads.
void run_backup(benchmark::State& state, tk_test::ScriptedBackup::Script script, std::uint64_t bytes,
                std::uint64_t files) {
    // Phone and provider are set up once, before the timed loop. The phone comes first because the
    // provider needs its socket path.
    tk_test::SimulatedPhone phone;
    tk_test::SimDevice device = tk_test::SimDevice::typical(phone.certs(), 1, "UDID-1");
    tk_test::install_backup_service(phone, device, backup_port, true, std::move(script));
    phone.add_device(device);
    phonelink::provider::UsbmuxdProvider provider(
        phonelink::usbmuxd::UsbmuxdAddr{phonelink::usbmuxd::UsbmuxdAddr::UnixSocket{phone.socket_path()}}, 0,
        "UDID-1", 1, "threadkeep");
    for (auto _ : state) {
        // A new folder for each iteration, so that no backup finds files from the one before.
        tk_test::TempDir dir;
        CountingDelegate delegate(dir / "pull");
        auto client = mb::MobileBackup2Client::connect(provider);
        if (!client) return state.SkipWithError(client.error().message().c_str());
        auto result = client->backup_from_path(dir / "pull", std::nullopt, std::nullopt, delegate);
        if (!result) return state.SkipWithError(result.error().message().c_str());
        if (delegate.files != files) return state.SkipWithError("files missing");
        // Still inside the timed region: the phone's side has to finish before the iteration ends
        // and the next connection starts.
        phone.wait_idle();
        // Deleting the files here keeps that work out of the timing; left to the end of the scope,
        // it would run with the timer on.
        state.PauseTiming();
        std::filesystem::remove_all(dir.path());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    // kIsRate divides the total by the elapsed time, so the counter reads as files per second.
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(state.iterations() * files),
                                                   benchmark::Counter::kIsRate);
}

void BM_UploadLargeFile(benchmark::State& state) { run_backup(state, send_large, large_size, 1); }

void BM_UploadSmallFiles(benchmark::State& state) {
    run_backup(state, send_small, std::uint64_t{small_count} * small_size, small_count);
}

// The same bytes written straight to one file in 4 MiB writes.
void BM_FileWriteReference(benchmark::State& state) {
    std::string block(large_block, 'd');
    for (auto _ : state) {
        tk_test::TempDir dir;
        int fd = ::open((dir / "large").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (std::uint64_t written = 0; written < large_size; written += large_block) {
            // A short write counts as a failure too, because the loop advances by a whole block
            // whatever was written.
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
                ::close(fd);
                return state.SkipWithError("write failed");
            }
        }
        ::close(fd);
        state.PauseTiming();
        std::filesystem::remove_all(dir.path());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * large_size));
}

}  // namespace

// Real time is used because the calling thread's processor time would leave out its waits on the
// socket and the disk. Three iterations move 6 GiB.
BENCHMARK(BM_UploadLargeFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FileWriteReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UploadSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
