#pragma once
// Times that tests write by hand, in one place. A value that no time can hold
// throws, so a typo fails the test where it stands.
#include <cstdint>
#include <string_view>

#include "common/time.hpp"

namespace tk_test {

// "2024-05-01T08:00:00Z" and the other RFC 3339 forms.
tk_core::time::UtcTime utc(std::string_view rfc3339);
// A civil date and time in UTC.
tk_core::time::UtcTime utc(std::int64_t year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0,
                           unsigned second = 0, std::uint32_t nanos = 0);
// Seconds (and nanoseconds) since 1970-01-01T00:00:00Z.
tk_core::time::UtcTime unix_time(std::int64_t seconds, std::uint32_t nanos = 0);

}  // namespace tk_test
