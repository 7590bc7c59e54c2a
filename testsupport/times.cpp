/*
 * Builds UtcTime values through that class's own factories and unwraps each result with value(),
 * so an unrepresentable time throws instead of reaching the caller.
 */
#include "times.hpp"

namespace tk_test {

using tk_core::time::UtcTime;

UtcTime utc(std::string_view rfc3339) { return UtcTime::parse_rfc3339(rfc3339).value(); }

UtcTime utc(std::int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
            std::uint32_t nanos) {
    return UtcTime::from_civil(year, month, day, hour, minute, second, nanos).value();
}

UtcTime unix_time(std::int64_t seconds, std::uint32_t nanos) { return UtcTime::from_unix(seconds, nanos).value(); }

}  // namespace tk_test
