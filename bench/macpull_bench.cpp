// Copies of this computer's Messages data: the first copy of a home folder with many 1 MB
// attachments, and a second copy with nothing changed (unchanged files are linked to the first
// copy after a byte comparison), next to `cp -r` of the same Messages folder in the same run.
// Size: TK_BENCH_MAC_FILES attachments (default 1,000; 10,000 for the full figure).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>

#include "messages_db.hpp"
#include "pulls/macpull_copy.hpp"
#include "temp_dir.hpp"

// Builds a home folder with a Messages database and attachment files, then times three copies of
// it in each round. run_tool runs cp in a child process, which gets this process's environment;
// pull_chosen then runs twice into one root, so the second call finds the first one's result. The
// round's copies are deleted before the next begins, while the home folder is made once and serves
// them all. Times are summed over the rounds and turned into rates and ratios at the end.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace macpull = tk_core::macpull;
using Clock = std::chrono::steady_clock;

constexpr std::size_t attachment_size = 1'000'000;

// An unset or empty variable gives the fallback. Other text is read as a decimal number up to its
// first non-digit, so "250x" gives 250.
std::uint64_t setting(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

void make_home(const fs::path& home, std::uint64_t files) {
    const fs::path messages = home / "Library/Messages";
    fs::create_directories(messages);
    tk_test::MessagesDb db(messages / "chat.db");
    auto h = db.handle("+15550100");
    auto chat = db.chat("+15550100", {h});
    // The fixed seed gives the same bytes on every run. The generator carries on from file to
    // file, so the attachments differ from one another.
    std::mt19937_64 random(3);
    std::string content(attachment_size, '\0');
    for (std::uint64_t i = 0; i < files; ++i) {
        // Spreads the files over a hundred folders: number 1234 goes to
        // Attachments/34/1234/IMG.jpg. The row below stores the same path under "~", so it matches
        // the file's place in the made-up home.
        const std::string rel = "Attachments/" + std::to_string(i % 100) + "/" + std::to_string(i) + "/IMG.jpg";
        auto m = db.message(chat, {{"guid", "G" + std::to_string(i)}, {"text", "photo"}, {"handle_id", h},
                                   {"date", 700'000'000 + static_cast<std::int64_t>(i)}});
        db.attachment(m, {{"filename", "~/Library/Messages/" + rel}, {"total_bytes", static_cast<std::int64_t>(attachment_size)}});
        for (auto& c : content) c = static_cast<char>(random());
        fs::create_directories((messages / rel).parent_path());
        int fd = ::open((messages / rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!::write(fd, content.data(), content.size());
            ::close(fd);
        }
    }
}

// Returns the wall time in seconds, with the start of the process included, or -1 if it could not
// be started. The program needs its full path, as posix_spawn does not search PATH.
double run_tool(std::vector<std::string> args) {
    // These pointers lead into the strings of args, which must stay unchanged until the spawn; the
    // closing null marks the end of the list.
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

void BM_MacPull(benchmark::State& state) {
    const std::uint64_t files = setting("TK_BENCH_MAC_FILES", 1000);
    tk_test::TempDir tmp;
    const fs::path home = tmp / "home";
    make_home(home, files);
    ::sync();
    const macpull::PullChoice choice{.messages = true, .attachments = true, .calls = false, .contacts = false,
                                     .whatsapp = false};
    double first = 0, second = 0, cp = 0;
    int round = 0;
    for (auto _ : state) {
        // A new root for each round makes the first pull a true first copy. The cp target must not
        // exist either, or cp -r would copy into a folder inside it.
        const fs::path root = tmp / ("pulls" + std::to_string(round++));
        fs::create_directories(root.parent_path());
        cp += run_tool({"/bin/cp", "-r", (home / "Library/Messages").native(), (root.native() + "-cp")});
        auto start = Clock::now();
        auto a = macpull::pull_chosen(home, root, choice, [](std::uint64_t, std::uint64_t) {});
        const double f = std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        auto b = macpull::pull_chosen(home, root, choice, [](std::uint64_t, std::uint64_t) {});
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        if (!a || !b) state.SkipWithError("the copy failed");
        // Only the first pull counts as the iteration's time; the second pull and cp appear in the
        // counters alone.
        state.SetIterationTime(f);
        first += f;
        second += s;
        fs::remove_all(root);
        fs::remove_all(root.native() + "-cp");
    }
    const double n = static_cast<double>(state.iterations());
    // Counts attachment bytes only, without the database: 1,000 files make 1,000 MB. With two
    // rounds taking 4 s in total, the mean is 2 s and the rate 500 MB/s.
    const double mbytes = static_cast<double>(files * attachment_size) / 1e6;
    state.counters["first_MB/s"] = mbytes / (first / n);
    state.counters["unchanged_second_MB/s"] = mbytes / (second / n);
    state.counters["cp_r_MB/s"] = mbytes / (cp / n);
    // Ratios of the sums, so the number of rounds cancels out; below 1 means faster than cp.
    state.counters["first/cp_r"] = first / cp;
    state.counters["second/cp_r"] = second / cp;
}
BENCHMARK(BM_MacPull)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
