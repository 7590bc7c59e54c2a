#include "common/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace tk_core::memory {

void prefer_large_pages(const void* data, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    // Below one large page there is nothing to gain.
    constexpr std::size_t worth = std::size_t{2} << 20;
    if (!data || bytes < worth) return;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const auto first = (begin + page - 1) / page * page;
    const auto last = (begin + bytes) / page * page;
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace tk_core::memory
