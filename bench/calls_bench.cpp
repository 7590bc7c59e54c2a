/*
 * Measures how fast two generated call logs, WhatsApp's and the phone's own call history, are
 * turned into rows, chats and messages. Both databases and the address book are built on the first
 * call to data(), which the benchmarks make before their timed loops. Each benchmark then opens
 * its own connection and repeats one operation on it. The plain scans step through the same tables
 * with almost no work per row, which gives the other figures a floor to be compared with. All
 * results are reported as calls per second.
 */
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <vector>

#include "call_databases.hpp"
#include "calls/calls.hpp"
#include "fixture_db.hpp"
#include "temp_dir.hpp"
#include "whatsapp/calls.hpp"

namespace {

using tk_core::sqlite::Connection;
namespace sqlite = tk_core::sqlite;

constexpr int calls = 50'000;
constexpr int people = 2'000;

// Generated once per program: the two call logs, and an address book naming half the people.
struct Data {
    // Must stay the first member: the two paths below are initialised from it, in order of
    // declaration.
    tk_test::TempDir dir;
    std::filesystem::path whatsapp = dir / "CallHistory.sqlite";
    std::filesystem::path history = dir / "CallHistory.storedata";
    tk_core::contacts::Contacts book;
    // Nothing is added to it here, so call_message gets it as default-constructed.
    tk_core::whatsapp::Directory directory;

    Data() {
        tk_test::generate_whatsapp_calls(whatsapp, calls, people);
        tk_test::generate_call_history(history, calls, people);
        // Steps by two, which makes 1,000 entries; i = 42 is stored as "+49 151 00000042", "Person
        // 42".
        for (int i = 0; i < people; i += 2) book.add(fmt::format("+49 151 {:08}", i), fmt::format("Person {}", i));
    }
};

// A function-local static is built at the first call and then shared, so whichever benchmark runs
// first pays for the generation, outside its timed loop.
Data& data() {
    static Data d;
    return d;
}

// The result is unwrapped unchecked, so the file must already exist; the callers get the path from
// data(), which has generated it by then. no_mutex suits a connection used by one thread.
Connection open(const std::filesystem::path& file) {
    return std::move(*Connection::open(file, {.mode = sqlite::Mode::read_write, .no_mutex = true}));
}

// The reference: stepping the same call rows with no work per row.
std::int64_t plain_scan(Connection& db, std::string_view sql) {
    auto st = db.prepare(sql);
    std::int64_t n = 0;
    // Summing the first column, with null as 0, gives the scan a result that the compiler cannot
    // drop.
    benchmark::DoNotOptimize(st->for_each([&](const sqlite::Statement& row) { n += row.integer(0).value_or(0); }));
    return n;
}

}  // namespace

static void BM_PlainScanWhatsAppCalls(benchmark::State& state) {
    auto db = open(data().whatsapp);
    for (auto _ : state) benchmark::DoNotOptimize(plain_scan(db, "select Z_PK, ZDATE, ZCALLIDSTRING from ZWACDCALLEVENT order by ZDATE, Z_PK"));
    state.SetItemsProcessed(state.iterations() * calls);
}
BENCHMARK(BM_PlainScanWhatsAppCalls)->Unit(benchmark::kMillisecond);

static void BM_WhatsAppLoadCalls(benchmark::State& state) {
    auto db = open(data().whatsapp);
    for (auto _ : state) benchmark::DoNotOptimize(tk_core::whatsapp::load_calls(db));
    state.SetItemsProcessed(state.iterations() * calls);
}
BENCHMARK(BM_WhatsAppLoadCalls)->Unit(benchmark::kMillisecond);

// Loading the rows and making every call's message, as the WhatsApp reader does for its chats.
static void BM_WhatsAppCallMessages(benchmark::State& state) {
    auto db = open(data().whatsapp);
    for (auto _ : state) {
        auto rows = tk_core::whatsapp::load_calls(db).value();
        std::vector<tk_core::model::Message> out;
        // Reserving up front keeps the vector's regrowth out of the measurement.
        out.reserve(rows.size());
        for (const auto& row : rows) out.push_back(tk_core::whatsapp::call_message(row, 1, data().directory, data().book));
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * calls);
}
BENCHMARK(BM_WhatsAppCallMessages)->Unit(benchmark::kMillisecond);

static void BM_PlainScanCallHistory(benchmark::State& state) {
    auto db = open(data().history);
    for (auto _ : state) benchmark::DoNotOptimize(plain_scan(db, "select Z_PK, ZDATE, ZADDRESS from ZCALLRECORD order by ZDATE, Z_PK"));
    state.SetItemsProcessed(state.iterations() * calls);
}
BENCHMARK(BM_PlainScanCallHistory)->Unit(benchmark::kMillisecond);

static void BM_CallHistoryChats(benchmark::State& state) {
    auto db = open(data().history);
    for (auto _ : state) benchmark::DoNotOptimize(tk_core::calls::chats(db, data().book));
    state.SetItemsProcessed(state.iterations() * calls);
}
BENCHMARK(BM_CallHistoryChats)->Unit(benchmark::kMillisecond);

// Every chat's calls at once: all 50,000 messages.
static void BM_CallHistoryMessages(benchmark::State& state) {
    auto db = open(data().history);
    std::vector<std::int64_t> ids;
    // The chat ids are collected once before the loop, so that the timing covers messages() alone.
    const auto chats = tk_core::calls::chats(db, data().book);
    for (const auto& c : *chats) ids.push_back(c.id);
    for (auto _ : state) benchmark::DoNotOptimize(tk_core::calls::messages(db, data().book, ids));
    state.SetItemsProcessed(state.iterations() * calls);
}
BENCHMARK(BM_CallHistoryMessages)->Unit(benchmark::kMillisecond);
