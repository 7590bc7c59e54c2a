#pragma once
// Large buffers filled at once: a result of a million messages spans hundreds of megabytes,
// and touching it 4 KiB page by page costs more than filling it.
#include <cstddef>
#include <utility>
#include <vector>

namespace tk_core::memory {

// Asks the system to back the whole pages of [data, data + bytes) with large pages where it
// can. Changes no contents; a system that cannot is left as it is.
void prefer_large_pages(const void* data, std::size_t bytes) noexcept;

// The same for the reserved storage of a vector (its capacity, not only its size).
template <class T>
void prefer_large_pages(const std::vector<T>& v) noexcept {
    prefer_large_pages(v.data(), v.capacity() * sizeof(T));
}

// Has the system back [data, data + bytes) with memory now, on up to `threads` threads at once,
// rather than page by page as it is first written. Changes no contents; a system that cannot
// leaves it to the first writes.
void back_now(const void* data, std::size_t bytes, unsigned threads) noexcept;

template <class T>
void back_now(const std::vector<T>& v, unsigned threads) noexcept {
    back_now(v.data(), v.capacity() * sizeof(T), threads);
}

// Hands the memory freed since to the system. The allocator keeps freed blocks for reuse, and
// after a heavy history's load that is gigabytes held by a process that no longer needs them.
void give_back() noexcept;

// Has the program's threads share a few heap areas instead of one area per thread. Memory one
// thread frees otherwise stays with its area, unused by the others: on a heavy history's load a
// hundred megabytes and more. Called first thing in main, before any thread starts.
void share_arenas() noexcept;

// Moves every element to the place the permutation gives it, position i receiving from[i],
// cycle by cycle, without a second vector of the elements.
template <class T>
void permute(std::vector<T>& items, const std::vector<std::size_t>& from) {
    std::vector<bool> done(items.size());
    for (std::size_t start = 0; start < items.size(); ++start) {
        if (done[start] || from[start] == start) continue;
        T held = std::move(items[start]);
        std::size_t at = start;
        for (;;) {
            done[at] = true;
            const std::size_t source = from[at];
            if (source == start) {
                items[at] = std::move(held);
                break;
            }
            items[at] = std::move(items[source]);
            at = source;
        }
    }
}

}  // namespace tk_core::memory
