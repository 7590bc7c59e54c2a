#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <vector>

#include "baseline.hpp"
#include "common/sqlite.hpp"
#include "library/library.hpp"
#include "temp_dir.hpp"
#include "whatsapp/chats.hpp"
#include "whatsapp/messages.hpp"
#include "whatsapp_backup.hpp"

namespace {

namespace sqlite = tk_core::sqlite;
namespace whatsapp = tk_core::whatsapp;

constexpr int messages = 200'000;
constexpr int chats = 2'000;

// Generated once per program: the message database, an address book naming half the people, and
// an empty backup folder in which every media lookup is made (and misses).
struct Data {
    tk_test::TempDir dir;
    std::filesystem::path file = dir / "ChatStorage.sqlite";
    std::filesystem::path backup = dir / "backup";
    tk_core::contacts::Contacts book;
    whatsapp::Directory directory;
    std::vector<std::int64_t> ids;

    Data() {
        tk_test::generate_whatsapp_chat_storage(file, messages, chats);
        std::filesystem::create_directories(backup);
        for (int i = 0; i < chats; i += 2) book.add(fmt::format("+49 151 {:08}", i), fmt::format("Person {}", i));
        for (int i = 1; i <= chats; ++i) ids.push_back(i);
    }
};

Data& data() {
    static Data d;
    return d;
}

// Set up as the library sets up its copy of the database, which is what the reader is given.
sqlite::Connection open() {
    auto db = std::move(*sqlite::Connection::open(data().file, {.mode = sqlite::Mode::read_write, .no_mutex = true}));
    tk_core::library::Library::tune(db);
    return db;
}

// Stepping every message in date order with no work per row.
void plain_scan(sqlite::Connection& db) {
    auto st = db.prepare("select Z_PK, ZTEXT, ZMESSAGEDATE from ZWAMESSAGE order by ZMESSAGEDATE, Z_PK");
    std::int64_t n = 0;
    benchmark::DoNotOptimize(st->for_each([&](const sqlite::Statement& row) { n += row.integer(0).value_or(0); }));
    benchmark::DoNotOptimize(n);
}

}  // namespace

static void BM_PlainScanWhatsAppMessages(benchmark::State& state) {
    auto db = open();
    for (auto _ : state) plain_scan(db);
    state.SetItemsProcessed(state.iterations() * messages);
}
BENCHMARK(BM_PlainScanWhatsAppMessages)->Unit(benchmark::kMillisecond);

// Every message of every chat, as one read. Baseline: the plain scan on the same connection.
static void BM_WhatsAppAllMessages(benchmark::State& state) {
    auto db = open();
    const auto media = whatsapp::MediaPlace::in_backup(data().backup);
    tk_bench::Baseline scan("scan");
    for (auto _ : state) {
        scan.run_baseline(state, [&] { plain_scan(db); });
        auto list = scan.run_work([&] { return whatsapp::messages(db, nullptr, data().directory, data().book, media, data().ids); });
        if (!list || list->size() != static_cast<std::size_t>(messages)) state.SkipWithError("wrong message count");
        benchmark::DoNotOptimize(list);
    }
    scan.report(state);
    state.SetItemsProcessed(state.iterations() * messages);
}
BENCHMARK(BM_WhatsAppAllMessages)->Unit(benchmark::kMillisecond);

// The chat list over the same 200,000 messages (items: messages).
static void BM_WhatsAppChats(benchmark::State& state) {
    auto db = open();
    for (auto _ : state) {
        auto list = whatsapp::chats(db, nullptr, data().directory, data().book);
        if (!list || list->size() != static_cast<std::size_t>(chats)) state.SkipWithError("wrong chat count");
        benchmark::DoNotOptimize(list);
    }
    state.SetItemsProcessed(state.iterations() * messages);
}
BENCHMARK(BM_WhatsAppChats)->Unit(benchmark::kMillisecond);
