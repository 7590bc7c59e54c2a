/*
 * Measures contact lookups in address books of 10,000 and 100,000 people, and the making of lookup
 * keys. The book and the handles come from the same number range, so both lookup benchmarks ask
 * for people who are in the book. They differ in whether the handle keeps a country code that the
 * book does not hold.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "contacts/contacts.hpp"

using tk_core::contacts::Contacts;

namespace {

// An address book of `n` national numbers, half of them also stored with a country code.
Contacts make_book(int n) {
    Contacts c;
    for (int i = 0; i < n; ++i) {
        // For i = 8 the number is "5510000008", stored as "(551) 0000008" and, since 8 is even,
        // again as "+44 5510000008" under the same name.
        std::string national = "55" + std::to_string(10000000 + i);
        c.add("(" + national.substr(0, 3) + ") " + national.substr(3), "Person " + std::to_string(i));
        if (i % 2 == 0) c.add("+44 " + national, "Person " + std::to_string(i));
    }
    return c;
}

// Visits the numbers in a scattered order. 7919 is prime and does not divide n, so no number
// repeats: with n = 10,000, i = 1 gives 10007919. The product stays within int for the sizes used
// here.
std::vector<std::string> handles(int n, const char* prefix) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(10000000 + (i * 7919) % n));
    return out;
}

}  // namespace

// Lookups per second of handles stored exactly, and of handles found only through the 7-digit fallback.
static void BM_LookupExact(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Contacts c = make_book(n);
    auto hs = handles(n, "+1 55");
    for (auto& h : hs) h = h.substr(3);  // the national number as stored
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(c.lookup_detail(hs[i++ % hs.size()]));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_LookupExact)->Arg(10'000)->Arg(100'000);

// The handles keep their "+1", while make_book stores bare and +44 numbers only.
static void BM_LookupSuffix(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Contacts c = make_book(n);
    auto hs = handles(n, "+1 55");
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(c.lookup_detail(hs[i++ % hs.size()]));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_LookupSuffix)->Arg(10'000)->Arg(100'000);

static void BM_Key(benchmark::State& state) {
    const std::string number = "+1 (555) 010-0199";
    const std::string mail = "  John.Doe@Example.COM ";
    for (auto _ : state) {
        benchmark::DoNotOptimize(tk_core::contacts::key(number));
        benchmark::DoNotOptimize(tk_core::contacts::key(mail));
    }
    // Two keys are made per iteration, one from a number and one from a mail address.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
}
BENCHMARK(BM_Key);
