#pragma once
// The times of many messages in a row, in exactly the words of the job's `fmt_time` and
// `fmt_day` and of `utc_rfc3339`, for writers that print a few times per message. It remembers
// the zone's period and the day of the last instant, so that instants in date order cost a few
// divisions instead of a zone lookup and a calendar conversion each. One per writer, on one
// thread; the job must outlive it.
//
//   exporting::TimeTexts times(job);
//   out += times.time(m.date);   // "2024-03-01 09:05:07 +01:00", as job.fmt_time(m.date)
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "common/time.hpp"
#include "exporting/job.hpp"
#include "platform/zone.hpp"

namespace tk_core::exporting {

class TimeTexts {
public:
    explicit TimeTexts(const ExportJob& job);

    // As job.fmt_time(t). The view holds until the next call of `time`.
    std::string_view time(const time::UtcTime& t);
    // As utc_rfc3339(t). The view holds until the next call of `utc`.
    std::string_view utc(const time::UtcTime& t);
    // As job.fmt_day(t). The text holds until the next call of `day`.
    const std::string& day(const time::UtcTime& t);

private:
    // "YYYY-MM-DD" of one day number (days since 1970-01-01); `fits` false for a year that the
    // short form cannot write, which then takes the job's own path.
    struct Day {
        std::int64_t number = std::numeric_limits<std::int64_t>::min();
        bool fits = false;
        char ymd[10] = {};
    };
    static bool load(Day& day, std::int64_t number);
    std::int32_t offset_at(const time::UtcTime& t);

    const ExportJob& job_;
    bool zoned_ = false;
    bool period_known_ = false;
    platform::Zone::Period period_;
    Day local_day_, utc_day_;
    char time_buf_[40] = {};
    char utc_buf_[40] = {};
    std::string slow_time_, slow_utc_;
    std::int64_t text_day_ = std::numeric_limits<std::int64_t>::min();
    std::string day_text_;
};

}  // namespace tk_core::exporting
