// Queries over 1,000,000 loaded messages: the filter with a keyword, next to a plain byte search
// of the same texts (no lower-casing); the newest page of a conversation with and without a
// search, next to one plain pass over the messages; the overview statistics and the activity in a
// named zone, next to one plain pass that reads every text byte. Each reference is measured in the
// same iteration.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <fmt/format.h>

#include "queries/activity.hpp"
#include "queries/data_stats.hpp"
#include "queries/filter.hpp"
#include "queries/reading.hpp"

namespace {

using namespace tk_core;
using Clock = std::chrono::steady_clock;

constexpr std::size_t message_count = 1'000'000;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Everyday texts of 20 to 120 bytes, one in ten with letters outside ASCII, one in ten with an
// emoji, one in twenty with an attachment, one in ten with a reaction; a message a minute.
const std::vector<model::Message>& messages() {
    // Built on the first call and shared by the benchmarks after that, so callers must copy the
    // list before handing it to code that consumes it.
    static const std::vector<model::Message> list = [] {
        const char* words[] = {"See", "you", "at", "the", "Station", "tomorrow", "okay", "Deposit", "keys", "dinner",
                               "Été", "Grüße", "call", "me", "later", "thanks", "photo", "weekend", "late", "again"};
        std::vector<model::Message> out(message_count);
        // The fixed seed gives the same texts in each run, so results can be compared between
        // runs.
        std::uint64_t seed = 1;
        for (std::size_t i = 0; i < out.size(); ++i) {
            auto& m = out[i];
            m.guid = fmt::format("G{}", i);
            m.row_id = static_cast<std::int64_t>(i) + 1;
            // Chat ids run from 0 to 49 and must match the ids made in chats().
            m.chat_id = static_cast<std::int64_t>(i % 50);
            // The last message falls 59,999,940 seconds after the first, so the list spans about
            // 694 days.
            m.date = time::UtcTime::from_unix(1'600'000'000 + static_cast<std::int64_t>(i) * 60).value();
            m.service = i % 3 == 0 ? "SMS" : "iMessage";
            m.is_from_me = i % 2 == 0;
            m.sender_label = m.is_from_me ? "Me" : "Ann";
            // Gives 4 to 21 words: message 0 has 4, message 17 has 21, and message 18 has 4 again.
            const int n = 4 + static_cast<int>(i % 18);
            for (int w = 0; w < n; ++w) {
                // A linear congruential step; the unsigned product wraps modulo 2^64, which is
                // well defined.
                seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
                // The high bits are used because the low bits of such a generator repeat quickly.
                // Only each tenth message draws from all 20 words, so "Été" and "Grüße", at
                // indexes 10 and 11, cannot appear in the others.
                const auto pick = (seed >> 33) % (i % 10 == 0 ? 20 : 10);
                if (w) m.text += ' ';
                m.text += words[pick];
            }
            // Message 5 gets an emoji of one code point, message 15 a thumb followed by a skin
            // tone modifier, which is two.
            if (i % 10 == 5) m.text += i % 20 == 5 ? " \U0001F600" : " \U0001F44D\U0001F3FD";
            // The index is odd here, so the message is Ann's and the reaction comes from the
            // owner.
            if (i % 10 == 7) {
                model::Reaction r;
                r.kind = "Loved";
                r.date = m.date;
                r.is_from_me = !m.is_from_me;
                m.reactions.edit().push_back(r);
            }
            if (i % 20 == 0) {
                model::Attachment a;
                a.name = fmt::format("IMG_{}.HEIC", i);
                m.attachments.push_back(a);
            }
        }
        return out;
    }();
    return list;
}

void BM_FilterKeyword(benchmark::State& state) {
    filter::Filter f;
    // The case differs from the texts' "Deposit keys", so the filter has to match across case,
    // while the plain search below looks for the exact bytes.
    f.keyword = "DEPOSIT keys";
    std::size_t kept = 0;
    double plain_s = 0, filter_s = 0;
    for (auto _ : state) {
        // The filter takes its list by move, so each iteration needs a fresh copy; it is made
        // before t0 to keep the copying out of both times.
        auto copy = messages();
        const auto t0 = Clock::now();
        std::size_t plain = 0;
        for (const auto& m : copy) plain += m.text.find("Deposit keys") != std::string::npos;
        benchmark::DoNotOptimize(plain);
        const auto t1 = Clock::now();
        auto out = filter::apply(std::move(copy), f);
        const auto t2 = Clock::now();
        kept = out.messages.size();
        plain_s += seconds(t0, t1);
        filter_s += seconds(t1, t2);
        // Only the filter's time becomes the benchmark's own time; the plain search shows up in
        // the counters alone.
        state.SetIterationTime(seconds(t1, t2));
    }
    const double n = static_cast<double>(state.iterations());
    // Totals in seconds become a mean in milliseconds: 0.5 s over 5 iterations gives 100 ms.
    state.counters["plain_find_ms"] = plain_s / n * 1e3;
    state.counters["filter_ms"] = filter_s / n * 1e3;
    // Both totals cover the same iterations, so their count cancels out.
    state.counters["ratio"] = filter_s / plain_s;
    state.counters["kept"] = static_cast<double>(kept);
}
// Manual time makes the library use the value passed to SetIterationTime, leaving out the copy and
// the reference search. The fixed count keeps it from choosing its own number of iterations.
BENCHMARK(BM_FilterKeyword)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// Shared body of the two page benchmarks; an empty optional means no search. The list is only
// read, so no copy is needed per iteration.
void read_newest_page(benchmark::State& state, std::optional<std::string> query) {
    const auto& list = messages();
    const auto zone = platform::Zone::utc();
    double plain_s = 0, page_s = 0;
    std::size_t hits = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        std::int64_t sum = 0;
        // Reads two fields of each message and no text; handing the sum to DoNotOptimize keeps the
        // compiler from dropping the loop.
        for (const auto& m : list) sum += m.date.unix_seconds() + m.row_id;
        benchmark::DoNotOptimize(sum);
        const auto t1 = Clock::now();
        const auto page = api::read_page({}, list, api::ReadAsk{std::nullopt, 200, std::nullopt, query}, zone);
        const auto t2 = Clock::now();
        // A page without a hit list counts as 0 hits.
        hits = page.hits ? page.hits->size() : 0;
        plain_s += seconds(t0, t1);
        page_s += seconds(t1, t2);
        state.SetIterationTime(seconds(t1, t2));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["plain_pass_ms"] = plain_s / n * 1e3;
    state.counters["page_ms"] = page_s / n * 1e3;
    state.counters["ratio"] = page_s / plain_s;
    state.counters["hits"] = static_cast<double>(hits);
}

void BM_ReadPage(benchmark::State& state) { read_newest_page(state, std::nullopt); }
BENCHMARK(BM_ReadPage)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// The texts hold this word only as "Grüße", so the search is given another case in a word with
// letters outside ASCII.
void BM_ReadPageWithQuery(benchmark::State& state) { read_newest_page(state, "grüße"); }
BENCHMARK(BM_ReadPageWithQuery)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The 50 chats the messages belong to, ten of them groups.
const std::vector<model::ChatSummary>& chats() {
    static const std::vector<model::ChatSummary> list = [] {
        std::vector<model::ChatSummary> out;
        for (std::int64_t id = 0; id < 50; ++id) {
            model::ChatSummary c;
            c.id = id;
            c.title = fmt::format("Chat {}", id);
            c.service = "iMessage";
            c.is_group = id % 5 == 0;
            // The padded id gives each chat a first participant of its own.
            c.participants.push_back({fmt::format("+1555010{:04}", id), c.service, std::nullopt});
            // The ten groups share the same second participant, so one person appears in several
            // chats.
            if (c.is_group) c.participants.push_back({"+15550109999", c.service, std::nullopt});
            out.push_back(std::move(c));
        }
        return out;
    }();
    return list;
}

// The reference: one pass that reads every message's date and every byte of its text.
std::uint64_t plain_scan(const std::vector<model::Message>& list) {
    std::uint64_t sum = 0;
    for (const auto& m : list) {
        // The sum is unsigned so that it may wrap without undefined behaviour; only its use
        // matters, not its value.
        sum += static_cast<std::uint64_t>(m.date.unix_seconds());
        for (const char c : m.text) sum += c == ' ';
    }
    return sum;
}

// This thread's processor time: on a shared machine the wall clock also counts other programs.
double cpu_seconds() {
    timespec ts{};
    // Counts the calling thread alone: work that a measured call hands to other threads shows in
    // the wall time but not here.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Times `run` against plain_scan on the same copy of the messages, by wall clock and by processor
// time. `run` receives the copy by move and must itself keep its result from being optimized away,
// since nothing is returned here.
template <class F>
void statistics(benchmark::State& state, F run) {
    double plain_s = 0, stats_s = 0, plain_cpu = 0, stats_cpu = 0;
    for (auto _ : state) {
        // Copied before the first clock reading, so neither measurement includes it.
        auto copy = messages();
        const auto c0 = cpu_seconds();
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(plain_scan(copy));
        // This pair of readings both ends the scan and starts the run, so nothing else may be
        // placed between here and the call.
        const auto t1 = Clock::now();
        const auto c1 = cpu_seconds();
        run(std::move(copy));
        const auto t2 = Clock::now();
        const auto c2 = cpu_seconds();
        plain_s += seconds(t0, t1);
        stats_s += seconds(t1, t2);
        plain_cpu += c1 - c0;
        stats_cpu += c2 - c1;
        // The reported time is wall time; processor time appears only in the counters.
        state.SetIterationTime(seconds(t1, t2));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["plain_scan_ms"] = plain_s / n * 1e3;
    state.counters["stats_ms"] = stats_s / n * 1e3;
    state.counters["ratio"] = stats_s / plain_s;
    state.counters["plain_scan_cpu_ms"] = plain_cpu / n * 1e3;
    state.counters["stats_cpu_ms"] = stats_cpu / n * 1e3;
    state.counters["cpu_ratio"] = stats_cpu / plain_cpu;
    // Uses totals over the iterations: 3 iterations with 1.5 s of processor time in all give
    // 2,000,000 messages per second.
    state.counters["messages_per_cpu_s"] = static_cast<double>(message_count) * n / stats_cpu;
}

void BM_DataStats(benchmark::State& state) {
    statistics(state, [](std::vector<model::Message> list) {
        // The zone is looked up by name inside the timed call, so its cost is part of each
        // iteration.
        auto s = api::data_stats(chats(), std::move(list), 0, platform::Zone::named("Europe/Paris").value());
        benchmark::DoNotOptimize(s.entries);
    });
}
BENCHMARK(BM_DataStats)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_ActivityInParis(benchmark::State& state) {
    statistics(state, [](std::vector<model::Message> list) {
        auto a = api::activity_in(std::move(list), chats(), "Europe/Paris");
        benchmark::DoNotOptimize(a->longest_streak);
    });
}
BENCHMARK(BM_ActivityInParis)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
