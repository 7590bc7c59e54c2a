// Decrypting an encrypted backup, next to copying the same tree with `cp -r`;
// and unlocking a keybag with phone-sized round counts, next to OpenSSL's
// PBKDF2 alone. TK_BENCH_DECRYPT_MB sets the backup size (default 2048 MB in 5,000 files).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "baseline.hpp"
#include "common/crypto.hpp"
#include "encrypted/encrypted.hpp"
#include "encrypted_backup.hpp"
#include "temp_dir.hpp"

// Handed to posix_spawn so that cp runs with this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tk_core;

constexpr int file_count = 5000;

// Unset gives 2048 MB, which is 2,147,483,648 bytes. Text that does not start with a number is
// read as 0 by strtoull, and the files are then empty.
std::uint64_t total_bytes() {
    const char* mb = std::getenv("TK_BENCH_DECRYPT_MB");
    return (mb != nullptr ? std::strtoull(mb, nullptr, 10) : 2048) * 1024 * 1024;
}

struct BackupOnDisk {
    tk_test::TempDir dir;
    fs::path backup = dir / "backup";
    std::uint64_t bytes = 0;
    BackupOnDisk() {
        tk_test::EncryptedBackup fixture;
        // The division drops the remainder: 2,147,483,648 / 5000 gives 429,496 bytes per file and
        // 2,147,480,000 in all. That is why bytes is summed from the files and not taken from
        // total_bytes().
        const std::uint64_t each = total_bytes() / file_count;
        for (int i = 0; i < file_count; ++i) {
            tk_test::BackupFile f;
            f.domain = "MediaDomain";
            // 100 folders of 50 files each; i = 250 becomes "50/IMG_250.HEIC".
            f.relative_path = "Library/SMS/Attachments/" + std::to_string(i % 100) + "/IMG_" + std::to_string(i) + ".HEIC";
            f.generated_size = each;
            fixture.files.push_back(f);
            bytes += each;
        }
        tk_test::write_encrypted_backup(backup, fixture);
    }
};

// Built at the first call and kept for the rest of the program, because writing the encrypted tree
// is costly and its content does not change.
BackupOnDisk& backup_on_disk() {
    static BackupOnDisk b;
    return b;
}

// `cp -r` of the same tree; false when it failed.
bool copy_tree_with_cp(const BackupOnDisk& b) {
    const fs::path dest = b.dir / "copied";
    // These strings must outlive the spawn call, since argv points into their buffers.
    std::string from = b.backup.string(), to = dest.string();
    char* argv[] = {const_cast<char*>("cp"), const_cast<char*>("-r"), from.data(), to.data(), nullptr};
    pid_t pid = 0;
    int status = 0;
    // The order matters: pid is valid only after a successful spawn, and status only after waitpid
    // returned that pid. A status of 0 means that cp exited normally with code 0.
    const bool ok = posix_spawn(&pid, "/bin/cp", nullptr, nullptr, argv, environ) == 0 && waitpid(pid, &status, 0) == pid &&
                    status == 0;
    // Removed even when cp failed: given an existing target folder, the next `cp -r` would copy
    // into it, to copied/backup.
    fs::remove_all(dest);
    return ok;
}

// Baseline: `cp -r` of the same tree in the same run.
void BM_DecryptBackup(benchmark::State& state) {
    auto& b = backup_on_disk();
    tk_bench::Baseline cp("cp");
    for (auto _ : state) {
        // Runs with the benchmark's timer paused, so the copy does not count towards the
        // decryption's own time.
        cp.run_baseline(state, [&] {
            if (!copy_tree_with_cp(b)) state.SkipWithError("cp failed");
        });
        const fs::path dest = b.dir / "decrypted";
        auto r = cp.run_work([&] {
            return encrypted::decrypt_backup_with(b.backup, std::string("backup pw"), dest, [](auto, auto, auto) {});
        });
        // Also fails a run that reports success with a file count other than 5,000.
        if (!r || r->files != file_count) state.SkipWithError("decryption failed");
        // Clears the output untimed, so that each pass decrypts into a folder that does not exist
        // yet.
        state.PauseTiming();
        fs::remove_all(dest);
        state.ResumeTiming();
    }
    cp.report(state);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.bytes));
}
BENCHMARK(BM_DecryptBackup)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Round counts as phones write them.
tk_test::KeybagFields phone_keybag() {
    tk_test::KeybagFields fields;
    fields.iter = 10'000;
    // A thousand times the rounds of iter, so the first derivation stage takes nearly all the time
    // in both keybag benchmarks.
    fields.dpic = 10'000'000;
    fields.classes = {{1, 3, tk_test::test_key(1)}, {2, 3, tk_test::test_key(2)}, {3, 3, tk_test::test_key(3)}};
    return fields;
}

void BM_UnlockKeybag(benchmark::State& state) {
    // Static, so the keybag is written once even if the benchmark function is called again.
    // Parsing also stays outside the loop, which leaves unlock_keybag alone in the timing.
    static const std::string keybag = tk_test::write_keybag(phone_keybag(), "backup pw");
    auto bag = encrypted::parse_keybag(crypto::bytes_of(keybag));
    for (auto _ : state) {
        auto unlocked = encrypted::unlock_keybag(*bag, "backup pw");
        if (!unlocked) state.SkipWithError("unlock failed");
    }
}
BENCHMARK(BM_UnlockKeybag)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Derives one key from the password in two stages with the same round counts as BM_UnlockKeybag,
// so the gap between the two figures is what the unlocking adds.
void BM_OpensslPbkdf2Alone(benchmark::State& state) {
    const auto fields = phone_keybag();
    const std::string password = "backup pw";
    for (auto _ : state) {
        unsigned char stage[32], key[32];
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(fields.dpsl.data()), static_cast<int>(fields.dpsl.size()),
                          static_cast<int>(fields.dpic), EVP_sha256(), 32, stage);
        // The 32 bytes from the SHA-256 stage serve as the password of this SHA-1 stage, so the
        // two calls cannot be swapped or run side by side.
        PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(stage), 32,
                          reinterpret_cast<const unsigned char*>(fields.salt.data()), static_cast<int>(fields.salt.size()),
                          static_cast<int>(fields.iter), EVP_sha1(), 32, key);
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_OpensslPbkdf2Alone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
