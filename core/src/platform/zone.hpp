#pragma once
// Time zones: the computer's own (the TZ variable when set, else the system's setting) and named
// IANA zones from the system's time-zone database, with the offset that applies at each instant,
// so that days and hours follow summer time. A zone that cannot be found is UTC.
//
//   const auto here = platform::Zone::local();
//   here.day(t);                                   // "2024-03-09", the local calendar date
//   platform::Zone::named("Europe/Berlin")->offset_at(t);   // 3600 or 7200
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/time.hpp"

namespace date {
class time_zone;
}

namespace tk_core::platform {

class Zone {
public:
    static Zone utc() { return Zone(); }
    // Never fails: UTC when the computer's zone cannot be found.
    static Zone local();
    // None for a name the database does not know.
    static std::optional<Zone> named(std::string_view name);

    // Seconds east of UTC in force at the instant.
    std::int32_t offset_at(const time::UtcTime& t) const;
    // One stretch of time with a single offset: [begin, end) in Unix seconds. Lets a caller that
    // walks many instants in date order look the zone up once per change of offset.
    struct Period {
        std::int32_t offset = 0;
        std::int64_t begin = 0;
        std::int64_t end = 0;
        bool holds(std::int64_t unix_seconds) const { return unix_seconds >= begin && unix_seconds < end; }
    };
    // The stretch that holds the instant; for UTC, and when the database fails, offset 0 for all time.
    Period period_at(const time::UtcTime& t) const;
    // The local calendar date of the instant, "%Y-%m-%d".
    std::string day(const time::UtcTime& t) const;
    // The local wall-clock fields of the instant.
    time::Civil civil(const time::UtcTime& t) const;
    // "UTC" for UTC.
    std::string name() const;

private:
    Zone() = default;
    explicit Zone(const date::time_zone* tz) : tz_(tz) {}
    const date::time_zone* tz_ = nullptr;  // none: UTC
};

// The name the computer gives its own zone: TZ when set, valid UTF-8 and not empty after its
// leading ":" characters, else the target of /etc/localtime after its first "zoneinfo/" (invalid
// bytes replaced; possibly empty); none when neither gives one.
std::optional<std::string> configured_zone_name();

}  // namespace tk_core::platform
