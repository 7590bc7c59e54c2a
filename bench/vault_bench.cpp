// Keeping pulls in the pull store: the first save of a pull (a large Messages database and many
// attachments), a second save of the next pull of the phone with 1 % of the database's blocks
// changed, and rebuilding that second pull, next to `cp -r` of the same folder in the same run.
// Sizes: TK_BENCH_VAULT_DB_MB (default 256; 1000 for the full figure) and TK_BENCH_VAULT_FILES
// (default 2,000; 10,000 for the full figure) attachments of 64 KB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>

#include "pulls/vault.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace vault = tk_core::vault;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t mb = 1'000'000;
constexpr std::size_t attachment_size = 64'000;

std::uint64_t setting(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, bytes.data(), bytes.size());
    ::close(fd);
}

// A database of the given size: a SQLite header, then pages of varied bytes that compress
// about as well as message text; `changed` of its 64 KiB blocks differ from seed 0's.
std::string database(std::uint64_t size, std::uint64_t changed) {
    std::string db(size, '\0');
    std::mt19937_64 random(7);
    const char words[] = "hello see you tomorrow ok thanks love when are you home lunch? ";
    for (std::uint64_t i = 0; i < size; ++i) db[i] = (random() % 5 == 0) ? static_cast<char>(random()) : words[i % 64];
    std::memcpy(db.data(), "SQLite format 3\0", 16);
    const std::uint64_t blocks = size / vault::block_size;
    for (std::uint64_t k = 0; k < changed && blocks > 0; ++k) db[(k * 97 % blocks) * vault::block_size + 100] ^= 0x5a;
    return db;
}

// Pulled folder: the database under its backup name and the attachments in 256 two-digit folders.
void make_pull(const fs::path& dir, const std::string& db, std::uint64_t files) {
    write_file(dir / "3d" / std::string(vault::messages_file), db);
    std::mt19937_64 random(11);
    std::string content(attachment_size, '\0');
    for (std::uint64_t i = 0; i < files; ++i) {
        for (auto& c : content) c = static_cast<char>(random());
        char name[41];
        std::snprintf(name, sizeof name, "%040llx", static_cast<unsigned long long>(i * 2654435761u));
        write_file(dir / std::string(name, 2) / name, content);
    }
}

double run_tool(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double seconds_of(const std::function<bool()>& work) {
    const auto start = Clock::now();
    bool ok = work();
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return ok ? s : -1;
}

void BM_PullStore(benchmark::State& state) {
    const std::uint64_t db_size = setting("TK_BENCH_VAULT_DB_MB", 256) * mb;
    const std::uint64_t files = setting("TK_BENCH_VAULT_FILES", 2000);
    const std::uint64_t blocks = db_size / vault::block_size;
    tk_test::TempDir tmp;
    const fs::path first_master = tmp / "master1" / "00008130-00DE30DE30DE3001";
    const fs::path second_master = tmp / "master2" / "00008130-00DE30DE30DE3001";
    make_pull(first_master, database(db_size, 0), files);
    make_pull(second_master, database(db_size, blocks / 100), files);
    ::sync();
    const double pull_mb = static_cast<double>(db_size + files * attachment_size) / mb;

    tk_core::backup::PullInfo info;
    info.finished_at = tk_core::time::UtcTime::now();
    double first = 0, second = 0, rebuild = 0, cp = 0;
    int round = 0;
    for (auto _ : state) {
        const fs::path r = tmp / ("round" + std::to_string(round++));
        fs::create_directories(r);
        // Each save consumes its folder: it gets a linked copy of the master.
        run_tool({"/bin/cp", "-al", first_master.parent_path().native(), (r / "a").native()});
        run_tool({"/bin/cp", "-al", second_master.parent_path().native(), (r / "b").native()});
        cp += run_tool({"/bin/cp", "-r", first_master.native(), (r / "cp").native()});
        auto v = *vault::Vault::open(r / "Vault");
        std::string id;
        const double f = seconds_of([&] { return v.save_pull(r / "a" / first_master.filename(), info).has_value(); });
        const double s = seconds_of([&] {
            auto rec = v.save_pull(r / "b" / second_master.filename(), info);
            if (rec) id = rec->id;
            return rec.has_value();
        });
        const double m = seconds_of([&] { return v.materialize(id, r / "open").has_value(); });
        if (f < 0 || s < 0 || m < 0) state.SkipWithError("the store failed");
        state.SetIterationTime(f);
        first += f;
        second += s;
        rebuild += m;
        fs::remove_all(r);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["first_save_MB/s"] = pull_mb / (first / n);
    state.counters["second_save_MB/s"] = pull_mb / (second / n);
    state.counters["materialize_MB/s"] = pull_mb / (rebuild / n);
    state.counters["cp_r_MB/s"] = pull_mb / (cp / n);
    state.counters["first/second"] = first / second;
    state.counters["first_save/cp_r"] = first / cp;
    state.counters["second_save/cp_r"] = second / cp;
}
BENCHMARK(BM_PullStore)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
