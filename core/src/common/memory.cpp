#include "common/memory.hpp"

#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace tk_core::memory {

namespace {

// The whole pages inside [data, data + bytes), or none below one large page, where there is
// nothing to gain.
struct Pages {
    std::uintptr_t first = 0, last = 0, size = 1;
    bool empty() const { return last <= first; }
};

[[maybe_unused]] Pages whole_pages(const void* data, std::size_t bytes) noexcept {
    constexpr std::size_t worth = std::size_t{2} << 20;
    if (!data || bytes < worth) return {};
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    return {(begin + page - 1) / page * page, (begin + bytes) / page * page, page};
}

}  // namespace

void prefer_large_pages(const void* data, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    const Pages p = whole_pages(data, bytes);
    if (!p.empty()) ::madvise(reinterpret_cast<void*>(p.first), p.last - p.first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

void back_now(const void* data, std::size_t bytes, unsigned threads) noexcept {
#ifdef MADV_POPULATE_WRITE
    const Pages p = whole_pages(data, bytes);
    if (p.empty()) return;
    const std::uintptr_t first = p.first, page = p.size;
    const std::uintptr_t pages = (p.last - p.first) / page;
    const std::uintptr_t n = std::max<std::uintptr_t>(1, std::min<std::uintptr_t>(threads, pages));
    auto populate = [&](std::uintptr_t k) {
        const auto from = first + pages * k / n * page, to = first + pages * (k + 1) / n * page;
        if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    };
    try {
        std::vector<std::jthread> workers;
        for (std::uintptr_t k = 1; k < n; ++k) workers.emplace_back(populate, k);
        populate(0);
    } catch (...) {
        // A thread that cannot start leaves its part to the first writes.
    }
#else
    (void)data;
    (void)bytes;
    (void)threads;
#endif
}

void give_back() noexcept {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

void share_arenas() noexcept {
#if defined(__GLIBC__)
    // Four keep the readers of a combined load from waiting on one another measurably.
    ::mallopt(M_ARENA_MAX, 4);
#endif
}

}  // namespace tk_core::memory
