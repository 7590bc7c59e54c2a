#pragma once
// The time the data of a source stands for, and where that time came from.
#include <optional>

#include "common/time.hpp"

namespace tk_core::library {

enum class TakenAtOrigin {
    modified,  // the modification time of the source's database file
    pulled,    // the time of the pull that fetched the data
    none,      // no time: this Mac's live library, or no readable time
};

struct TakenAt {
    time::UtcTime time;  // meaningless when origin is none
    TakenAtOrigin origin = TakenAtOrigin::none;

    std::optional<time::UtcTime> known() const {
        if (origin == TakenAtOrigin::none) return std::nullopt;
        return time;
    }
    friend bool operator==(const TakenAt&, const TakenAt&) = default;
};

}  // namespace tk_core::library
