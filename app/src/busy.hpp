#pragma once
// The process-wide busy counter: how many pulls, decryptions, exports, lock changes and
// sharing changes are running. Resetting, closing all sources and installing an update refuse
// while it is not zero. The check is advisory: it gives no lock.
#include <atomic>
#include <cstdint>
#include <string_view>

namespace threadkeep {

inline std::atomic<std::uint64_t> RUNNING{0};

inline constexpr std::string_view busy_sentence = "Wait for the pull or export in progress to finish.";

// Counts one running operation for as long as it lives; moved-from marks count nothing.
class BusyMark {
public:
    BusyMark() noexcept { RUNNING.fetch_add(1, std::memory_order_seq_cst); }
    BusyMark(BusyMark&& other) noexcept : held_(other.held_) { other.held_ = false; }
    BusyMark& operator=(BusyMark&&) = delete;
    BusyMark(const BusyMark&) = delete;
    BusyMark& operator=(const BusyMark&) = delete;
    ~BusyMark() {
        if (held_) RUNNING.fetch_sub(1, std::memory_order_seq_cst);
    }

private:
    bool held_ = true;
};

// Whether a guarded operation runs at this moment.
inline bool busy() noexcept { return RUNNING.load() != 0; }

}  // namespace threadkeep
