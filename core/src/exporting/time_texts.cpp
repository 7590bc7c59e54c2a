/*
 * Writes instants as text while reusing work from the instant before. `offset_at` keeps the zone
 * period last looked up, and `load` keeps the date digits of one day, separately for local and UTC
 * texts. A call turns its instant into a day number and a second of the day, then copies the
 * remembered digits and adds the clock. Instants in any order give the same texts; jumping between
 * days or periods only costs new lookups. Years the short form cannot hold go to the general
 * formatters.
 */
#include "exporting/time_texts.hpp"

#include <cstdlib>

#include "exporting/wording.hpp"

namespace tk_core::exporting {

namespace {

constexpr std::int64_t seconds_per_day = 86'400;

// C++ division rounds toward zero, which would put the last second before 1970 into day 0. Here -1
// divided by 86400 gives -1, leaving second 86399 of that day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Fills from the right and writes exactly `width` characters with no terminator; digits that do
// not fit are dropped.
char* put_digits(char* p, std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + width;
}

char* put_clock(char* p, std::int64_t second_of_day, bool seconds) {
    // Needs a value from 0 to 86399. For example, 32707 is 9 hours, 5 minutes and 7 seconds:
    // "09:05:07".
    const auto s = static_cast<std::uint64_t>(second_of_day);
    p = put_digits(p, s / 3600, 2);
    *p++ = ':';
    p = put_digits(p, s / 60 % 60, 2);
    if (seconds) {
        *p++ = ':';
        p = put_digits(p, s % 60, 2);
    }
    return p;
}

}  // namespace

TimeTexts::TimeTexts(const ExportJob& job) : job_(job), zoned_(job.options.time_mode != TimeMode::utc) {}

bool TimeTexts::load(Day& day, std::int64_t number) {
    if (day.number == number) return day.fits;
    // The number is stored before the checks, so a day that cannot be written is remembered as
    // such and not tried again.
    day.number = number;
    day.fits = false;
    const auto start = time::UtcTime::from_unix(number * seconds_per_day);
    if (!start) return false;
    const auto c = start->civil();
    if (c.year < 0 || c.year > 9999) return false;
    char* p = put_digits(day.ymd, static_cast<std::uint64_t>(c.year), 4);
    *p++ = '-';
    p = put_digits(p, c.month, 2);
    *p++ = '-';
    put_digits(p, c.day, 2);
    day.fits = true;
    return true;
}

std::int32_t TimeTexts::offset_at(const time::UtcTime& t) {
    if (!zoned_) return 0;
    if (period_known_ && period_.holds(t.unix_seconds())) return period_.offset;
    period_ = job_.zone.period_at(t);
    // The endless period also stands for a failed lookup, which must not answer for other instants.
    period_known_ = period_.begin != std::numeric_limits<std::int64_t>::min() ||
                    period_.end != std::numeric_limits<std::int64_t>::max();
    return period_.offset;
}

std::string_view TimeTexts::time(const time::UtcTime& t) {
    const std::int32_t offset = offset_at(t);
    // Adding the offset first lets the plain day arithmetic give the local date and clock.
    const std::int64_t wall = t.unix_seconds() + offset;
    const std::int64_t number = floor_div(wall, seconds_per_day);
    if (!load(local_day_, number)) {
        // The member keeps the text alive for the returned view.
        slow_time_ = job_.fmt_time(t);
        return slow_time_;
    }
    char* p = time_buf_;
    for (const char c : local_day_.ymd) *p++ = c;
    *p++ = ' ';
    p = put_clock(p, wall - number * seconds_per_day, job_.options.show_seconds);
    *p++ = ' ';
    *p++ = offset < 0 ? '-' : '+';
    // The sign is already written, so only the size matters: -12600 becomes 3 hours and 30
    // minutes, "-03:30". Widening first keeps the smallest 32-bit value from overflowing.
    const auto a = static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(offset)));
    p = put_digits(p, a / 3600, 2);
    *p++ = ':';
    p = put_digits(p, a % 3600 / 60, 2);
    return {time_buf_, static_cast<std::size_t>(p - time_buf_)};
}

std::string_view TimeTexts::utc(const time::UtcTime& t) {
    const std::int64_t number = floor_div(t.unix_seconds(), seconds_per_day);
    if (!load(utc_day_, number)) {
        slow_utc_ = utc_rfc3339(t);
        return slow_utc_;
    }
    char* p = utc_buf_;
    for (const char c : utc_day_.ymd) *p++ = c;
    *p++ = 'T';
    p = put_clock(p, t.unix_seconds() - number * seconds_per_day, true);
    if (const std::uint32_t ns = t.nanos(); ns != 0) {
        *p++ = '.';
        // Uses the shortest of three, six or nine digits that loses nothing.
        if (ns % 1'000'000 == 0) {
            p = put_digits(p, ns / 1'000'000, 3);
        } else if (ns % 1'000 == 0) {
            p = put_digits(p, ns / 1'000, 6);
        } else {
            p = put_digits(p, ns, 9);
        }
    }
    for (const char c : std::string_view("+00:00")) *p++ = c;
    return {utc_buf_, static_cast<std::size_t>(p - utc_buf_)};
}

const std::string& TimeTexts::day(const time::UtcTime& t) {
    const auto wall = t.plus(offset_at(t));
    if (!wall) {
        // Resets the remembered day, so this fallback text is not reused for a later instant.
        text_day_ = std::numeric_limits<std::int64_t>::min();
        day_text_ = job_.fmt_day(t);
        return day_text_;
    }
    const std::int64_t number = floor_div(wall->unix_seconds(), seconds_per_day);
    if (number != text_day_) {
        // `fmt_day` applies the offset itself, so it gets the original instant, not the shifted
        // one.
        day_text_ = job_.fmt_day(t);
        text_day_ = number;
    }
    return day_text_;
}

}  // namespace tk_core::exporting
