#pragma once
// The message summary property list of a Messages database: which parts of a
// message were edited or unsent, which parts it has, and the recorded earlier
// versions of edited parts.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.hpp"
#include "foundation/model.hpp"

namespace tk_core::summary {

// One recorded version of one part, as the message model keeps it.
using Version = model::EditVersion;

struct Summary {
    // By part ascending; within a part in stored order.
    std::vector<Version> versions;
    std::set<std::uint64_t> edited_parts;     // "ep"
    std::set<std::uint64_t> retracted_parts;  // "rp"
    std::set<std::uint64_t> message_parts;    // "otr"

    // Some part was unsent and every part of the message is among the unsent.
    bool fully_unsent() const;
};

// None when the bytes are not a property list (binary or XML) or its root is
// not a dictionary. `reference` is the message's own time: a version time more
// than a day before it or 31 days after it is kept only as stored text.
std::optional<Summary> parse(std::string_view bytes, std::optional<time::UtcTime> reference);

}  // namespace tk_core::summary
