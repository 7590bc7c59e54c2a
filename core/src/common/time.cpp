/*
 * Converts between a count of seconds from 1970 plus nanoseconds and calendar fields, RFC 3339
 * text, pattern-formatted text and date-only text, with a few helpers for lengths and Apple-epoch
 * seconds. Two day-count functions, one the inverse of the other, carry the calendar work; text
 * output first splits a time into calendar fields, and text input is checked as fields before it
 * becomes seconds. Divisions that may see negative values round toward minus infinity, so the
 * nanoseconds and the time of day stay non-negative before 1970 too. Results that may leave the
 * supported years come back as nullopt or a parse error.
 */
#include "common/time.hpp"

#include <array>
#include <chrono>
#include <ostream>
#include <fmt/format.h>

namespace tk_core::time {
namespace {

constexpr int64_t seconds_per_day = 86'400;
constexpr uint32_t nanos_per_second = 1'000'000'000;

// Rounds the quotient toward minus infinity, where C++ division rounds toward zero. For -1 /
// 86'400 the built-in quotient is 0 with remainder -1; the signs differ, so the result becomes -1,
// the day before the epoch. b must not be zero.
int64_t floor_div(int64_t a, int64_t b) noexcept {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// For a positive b the result lies in 0..b-1, whatever the sign of a: floor_mod(-1, 1000) is 999.
// Callers rely on this when they cast the result to an unsigned type.
int64_t floor_mod(int64_t a, int64_t b) noexcept { return a - floor_div(a, b) * b; }

struct Ymd {
    int64_t year;
    unsigned month;
    unsigned day;
};

// Inverse of days_from_civil (the era-based algorithm, exact for any int64 day
// count whose year fits).
Ymd civil_from_days(int64_t z) noexcept {
    // Moves day zero to 0000-03-01. With years that begin in March the leap day comes last, so it
    // shifts no other month. Day 0 (1970-01-01) becomes 719'468.
    z += 719'468;
    // A 400-year era has exactly 146'097 days. The floor keeps the day within the era at
    // 0..146'096 for negative counts as well. 719'468 gives era 4 and day 135'080.
    const int64_t era = floor_div(z, 146'097);
    const int64_t doe = z - era * 146'097;
    // Takes out the leap days passed so far, so that dividing by 365 gives the year of the era,
    // 0..399. Day 135'080 gives (135'080 - 92 + 3 - 0) / 365 = 369.
    const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March as 0, found from the 153 days that five months in a row from March
    // take. Day of year 306 gives month 10, which is January, and day 1.
    const int64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so they belong to the next calendar year:
    // 369 + 1600 + 1 = 1970.
    const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return {y, m, d};
}

const int64_t min_seconds = days_from_civil(min_year, 1, 1) * seconds_per_day;
// The last second of the last day: the start of the day after it, less one.
const int64_t max_seconds = (days_from_civil(max_year, 12, 31) + 1) * seconds_per_day - 1;

constexpr std::array<const char*, 7> weekday_names = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> month_names = {"January", "February", "March",     "April",
                                                     "May",     "June",     "July",      "August",
                                                     "September", "October", "November", "December"};

// The fraction ".ddd", ".dddddd" or ".ddddddddd", the fewest digits that hold
// the nanoseconds exactly; nothing for zero.
std::string fraction(uint32_t ns) {
    // Tests run from the coarsest unit to the finest, so the first exact one is the shortest.
    // 500'000'000 gives ".500", and 1'500'000 gives ".001500".
    if (ns == 0) return {};
    if (ns % 1'000'000 == 0) return fmt::format(".{:03}", ns / 1'000'000);
    if (ns % 1'000 == 0) return fmt::format(".{:06}", ns / 1'000);
    return fmt::format(".{:09}", ns);
}

// Four digits within 0..9999, otherwise an explicit sign and at least four digits.
std::string year_text(int64_t year) {
    if (year >= 0 && year <= 9999) return fmt::format("{:04}", year);
    // The width of five includes the sign: -1 becomes "-0001" and 10000 becomes "+10000".
    return fmt::format("{:+05}", year);
}

// --- RFC 3339 parsing ---

const ParseError out_of_range{"input is out of range"};
const ParseError invalid{"input contains invalid characters"};
const ParseError too_short{"premature end of input"};
const ParseError too_long{"trailing input"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a text from the front and drops what it has accepted. A read that fails leaves the
// remaining text as it was. Running out of text and meeting a wrong character give different
// errors. It holds a view, so the text must outlive the scanner.
class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}
    bool done() const { return s_.empty(); }
    std::string_view rest() const { return s_; }

    // Exactly n digits.
    std::expected<unsigned, ParseError> digits(size_t n) {
        unsigned v = 0;
        for (size_t i = 0; i < n; ++i) {
            // Checked per position, so the first problem decides the error: for four digits "12"
            // is too short, while "1x" is invalid.
            if (i >= s_.size()) return std::unexpected(too_short);
            if (!is_digit(s_[i])) return std::unexpected(invalid);
            v = v * 10 + static_cast<unsigned>(s_[i] - '0');
        }
        s_.remove_prefix(n);
        return v;
    }

    std::expected<void, ParseError> expect(char c) {
        if (s_.empty()) return std::unexpected(too_short);
        if (s_.front() != c) return std::unexpected(invalid);
        s_.remove_prefix(1);
        return {};
    }

    // One of the given characters; returns it.
    std::expected<char, ParseError> one_of(std::string_view set) {
        if (s_.empty()) return std::unexpected(too_short);
        char c = s_.front();
        if (set.find(c) == std::string_view::npos) return std::unexpected(invalid);
        s_.remove_prefix(1);
        return c;
    }

    bool accept(char c) {
        if (!s_.empty() && s_.front() == c) {
            s_.remove_prefix(1);
            return true;
        }
        return false;
    }

    // One or more digits as nanoseconds: the first nine count, the rest are dropped.
    std::expected<uint32_t, ParseError> fraction_nanos() {
        if (s_.empty()) return std::unexpected(too_short);
        if (!is_digit(s_.front())) return std::unexpected(invalid);
        uint32_t v = 0;
        size_t i = 0;
        for (; i < s_.size() && is_digit(s_[i]); ++i) {
            // Nine digits stay below 2^32, so v cannot overflow. Later digits are still counted in
            // i, so that they are consumed with the rest.
            if (i < 9) v = v * 10 + static_cast<uint32_t>(s_[i] - '0');
        }
        // Scales a short fraction up to nanoseconds: "5" is multiplied by ten eight times and
        // gives 500'000'000.
        for (size_t k = i; k < 9; ++k) v *= 10;
        s_.remove_prefix(i);
        return v;
    }

private:
    std::string_view s_;
};

// Declares var in the caller's scope, or leaves the calling function with the error. It expands to
// several statements, so it cannot be the body of an if without braces.
#define TK_TRY(var, expr)                                      \
    auto var##_r = (expr);                                     \
    if (!var##_r) return std::unexpected(var##_r.error());    \
    auto var = *var##_r

// For steps whose value is not needed; only a failure matters. The do/while makes it a single
// statement, and its own scope lets r_ be reused.
#define TK_TRY_VOID(expr)                                      \
    do {                                                       \
        auto r_ = (expr);                                      \
        if (!r_) return std::unexpected(r_.error());           \
    } while (0)

// Reads the shape of the text from left to right and then checks the date and time fields. A text
// with both a month of 13 and trailing characters is therefore reported as trailing input. The
// offset's minutes are the exception and are checked as soon as they are read.
std::expected<UtcTime, ParseError> parse_rfc3339_impl(std::string_view text) {
    Scanner sc(text);
    TK_TRY(year, sc.digits(4));
    TK_TRY_VOID(sc.expect('-'));
    TK_TRY(month, sc.digits(2));
    TK_TRY_VOID(sc.expect('-'));
    TK_TRY(day, sc.digits(2));
    TK_TRY_VOID(sc.one_of("Tt "));
    TK_TRY(hour, sc.digits(2));
    TK_TRY_VOID(sc.expect(':'));
    TK_TRY(minute, sc.digits(2));
    TK_TRY_VOID(sc.expect(':'));
    TK_TRY(second, sc.digits(2));
    uint32_t nanos = 0;
    if (sc.accept('.')) {
        TK_TRY(ns, sc.fraction_nanos());
        nanos = ns;
    }
    int64_t offset = 0;
    TK_TRY(zone, sc.one_of("Zz+-"));
    if (zone == '+' || zone == '-') {
        TK_TRY(oh, sc.digits(2));
        TK_TRY_VOID(sc.expect(':'));
        TK_TRY(om, sc.digits(2));
        if (om >= 60) return std::unexpected(out_of_range);
        // The offset says how far local time is ahead of UTC, so it is subtracted below:
        // 10:20:30+02:00 gives 7200 and becomes 08:20:30 UTC.
        offset = (static_cast<int64_t>(oh) * 60 + om) * 60;
        if (zone == '-') offset = -offset;
    }
    if (!sc.done()) return std::unexpected(too_long);

    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 60) {
        return std::unexpected(out_of_range);
    }
    // A leap second is read as the first instant of the next second.
    const bool leap = second == 60;
    // from_civil refuses second 60, so a leap second goes in as 59 and plus adds the missing
    // second. 23:59:60.5Z becomes 00:00:00.5 of the next day, with its fraction kept.
    auto local = UtcTime::from_civil(year, month, day, hour, minute, leap ? 59 : second, nanos);
    if (!local) return std::unexpected(out_of_range);
    // A valid local time close to either end of the range can leave it once the offset is applied,
    // so this step can fail too.
    auto utc = local->plus(-offset + (leap ? 1 : 0));
    if (!utc) return std::unexpected(out_of_range);
    return *utc;
}

// --- formatting ---

enum class Pad { zero, none, space };

// The width counts a minus sign as one character. With zero padding the sign is written first and
// the digits fill the rest: -5 at width 3 is "-05". Longer numbers are not cut.
void put_number(std::string& out, int64_t v, int width, Pad pad) {
    switch (pad) {
    case Pad::zero:
        if (v < 0)
            out += fmt::format("-{:0{}}", -v, width > 1 ? width - 1 : 1);
        else
            out += fmt::format("{:0{}}", v, width);
        break;
    case Pad::space: out += fmt::format("{:>{}}", v, width); break;
    case Pad::none: out += fmt::format("{}", v); break;
    }
}

void put_offset(std::string& out, int32_t offset, bool colon) {
    const char sign = offset < 0 ? '-' : '+';
    // Widened before the negation, because the lowest int32 value has no positive counterpart in
    // 32 bits. Seconds below a whole minute are dropped: 3661 is written as +01:01.
    const int64_t a = offset < 0 ? -static_cast<int64_t>(offset) : offset;
    out += fmt::format("{}{:02}{}{:02}", sign, a / 3600, colon ? ":" : "", (a / 60) % 60);
}

}  // namespace

// Uses years that begin in March, as civil_from_days does, and the two must keep the same
// constants. For 1970-01-01 the year is 1969, era 4, year of era 369 and day of year 306. That
// gives 135'080 days in the era, and 584'388 + 135'080 - 719'468 = 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) noexcept {
    y -= m <= 2 ? 1 : 0;
    const int64_t era = floor_div(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t mp = m > 2 ? m - 3 : m + 9;
    const int64_t doy = (153 * mp + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146'097 + doe - 719'468;
}

// Year 0 exists in this calendar and is a leap year, as are 2000 and -4; 1900 is not.
bool is_leap_year(int64_t y) noexcept { return floor_mod(y, 4) == 0 && (floor_mod(y, 100) != 0 || floor_mod(y, 400) == 0); }

unsigned days_in_month(int64_t year, unsigned month) noexcept {
    static constexpr std::array<unsigned, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Keeps the table index in bounds. With 0 days for a month that does not exist, no day from 1
    // up can pass a day check.
    if (month < 1 || month > 12) return 0;
    return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

// The one range check for times built from a count of seconds; plus and the millisecond form end
// here too.
std::optional<UtcTime> UtcTime::from_unix(int64_t seconds, uint32_t nanos) noexcept {
    if (nanos >= nanos_per_second || seconds < min_seconds || seconds > max_seconds) return std::nullopt;
    return UtcTime(seconds, nanos);
}

std::optional<UtcTime> UtcTime::from_unix_millis(int64_t millis) noexcept {
    // -1 ms splits into second -1 and 999 ms, which keeps the nanoseconds non-negative.
    return from_unix(floor_div(millis, 1000), static_cast<uint32_t>(floor_mod(millis, 1000)) * 1'000'000);
}

// Second 60 is refused here; the RFC 3339 parser turns it into 59 first. Once the fields pass, the
// result lies within the supported years by construction, so no second range check follows.
std::optional<UtcTime> UtcTime::from_civil(int64_t year, unsigned month, unsigned day, unsigned hour,
                                           unsigned minute, unsigned second, uint32_t nanos) noexcept {
    if (year < min_year || year > max_year || month < 1 || month > 12 || day < 1 ||
        day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 59 || nanos >= nanos_per_second) {
        return std::nullopt;
    }
    const int64_t s = days_from_civil(year, month, day) * seconds_per_day + hour * 3600 + minute * 60 + second;
    return UtcTime(s, nanos);
}

std::optional<UtcTime> UtcTime::from_civil(const Civil& c) noexcept {
    return from_civil(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanos);
}

UtcTime UtcTime::now() noexcept {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Skips the range check: 64-bit nanoseconds reach only about 292 years either side of 1970,
    // well inside the supported years.
    return UtcTime(floor_div(ns, nanos_per_second), static_cast<uint32_t>(floor_mod(ns, nanos_per_second)));
}

std::ostream& operator<<(std::ostream& os, const UtcTime& t) { return os << t.to_rfc3339(); }

std::ostream& operator<<(std::ostream& os, const OptionalUtcTime& t) {
    return t ? os << *t : os << "none";
}

UtcTime UtcTime::min() noexcept { return UtcTime(min_seconds, 0); }
UtcTime UtcTime::max() noexcept { return UtcTime(max_seconds, nanos_per_second - 1); }

// The nanoseconds count forward from the second, so adding them rounds down: second -1 with
// 999'000'000 ns gives -1000 + 999 = -1. The year limits keep the product far from overflow.
int64_t UtcTime::unix_millis() const noexcept { return seconds_ * 1000 + nanos_ / 1'000'000; }

// Supported years reach much further than 64-bit nanoseconds do, so a date more than about 292
// years from 1970 gives nullopt.
std::optional<int64_t> UtcTime::unix_nanos() const noexcept {
    int64_t r = 0;
    if (__builtin_mul_overflow(seconds_, int64_t{nanos_per_second}, &r)) return std::nullopt;
    if (__builtin_add_overflow(r, int64_t{nanos_}, &r)) return std::nullopt;
    return r;
}

Civil UtcTime::civil() const noexcept {
    // The floor leaves a second of day in 0..86'399. Second -1 is day -1 with 86'399 left over,
    // which reads 1969-12-31 23:59:59.
    const int64_t days = floor_div(seconds_, seconds_per_day);
    const int64_t sod = seconds_ - days * seconds_per_day;
    const Ymd ymd = civil_from_days(days);
    return Civil{ymd.year,
                 ymd.month,
                 ymd.day,
                 static_cast<unsigned>(sod / 3600),
                 static_cast<unsigned>((sod / 60) % 60),
                 static_cast<unsigned>(sod % 60),
                 nanos_};
}

unsigned UtcTime::weekday() const noexcept {
    // 1970-01-01 was a Thursday.
    return static_cast<unsigned>(floor_mod(floor_div(seconds_, seconds_per_day) + 4, 7));
}

// Both arguments may be negative. The nanoseconds are split into floored seconds and a
// non-negative rest: adding -1 ns to second 10 gives second 9 and 999'999'999 ns. The overflow
// checks guard the 64-bit sums, and from_unix then checks the supported years.
std::optional<UtcTime> UtcTime::plus(int64_t seconds, int64_t nanos) const noexcept {
    int64_t s = 0;
    if (__builtin_add_overflow(seconds_, seconds, &s)) return std::nullopt;
    if (__builtin_add_overflow(s, floor_div(nanos, nanos_per_second), &s)) return std::nullopt;
    int64_t ns = int64_t{nanos_} + floor_mod(nanos, nanos_per_second);
    // Both parts are below one second, so their sum is below two and a single carry is enough.
    if (ns >= nanos_per_second) {
        ns -= nanos_per_second;
        if (__builtin_add_overflow(s, 1, &s)) return std::nullopt;
    }
    return from_unix(s, static_cast<uint32_t>(ns));
}

std::string UtcTime::to_rfc3339(Suffix suffix) const {
    const Civil c = civil();
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", year_text(c.year), c.month, c.day, c.hour, c.minute,
                       c.second, fraction(c.nanos), suffix == Suffix::z ? "Z" : "+00:00");
}

std::string UtcTime::to_rfc3339_seconds() const {
    const Civil c = civil();
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year_text(c.year), c.month, c.day, c.hour, c.minute,
                       c.second);
}

std::expected<UtcTime, ParseError> UtcTime::parse_rfc3339(std::string_view text) { return parse_rfc3339_impl(text); }

// Walks the pattern once. i ends each round on the last character used and the loop steps past it.
// j looks ahead through an optional padding flag and the directive, and start marks the '%', so
// that an unknown sequence can be copied as written.
std::string UtcTime::format(std::string_view pattern, int32_t offset_seconds) const {
    // Wall-clock fields at the offset; an offset that would leave the range
    // falls back to the UTC fields.
    const UtcTime wall = plus(offset_seconds).value_or(*this);
    const Civil c = wall.civil();
    const unsigned wd = wall.weekday();
    std::string out;
    out.reserve(pattern.size() + 16);
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char ch = pattern[i];
        // A '%' that ends the pattern has no directive and is copied like ordinary text.
        if (ch != '%' || i + 1 >= pattern.size()) {
            out += ch;
            continue;
        }
        const size_t start = i;
        size_t j = i + 1;
        Pad pad = Pad::zero;
        bool pad_given = false;
        if (pattern[j] == '-' || pattern[j] == '_') {
            pad = pattern[j] == '-' ? Pad::none : Pad::space;
            pad_given = true;
            ++j;
        }
        // The pattern ends right after the flag, as in "%-", so both characters are copied.
        if (j >= pattern.size()) {
            out.append(pattern.substr(start));
            break;
        }
        char directive = pattern[j];
        // Fraction forms: %f %3f %6f %9f %.f %.3f %.6f %.9f, and %:z.
        bool dot = false;
        int digits = 0;
        if (directive == '.') {
            dot = true;
            ++j;
            if (j < pattern.size() && (pattern[j] == '3' || pattern[j] == '6' || pattern[j] == '9')) {
                digits = pattern[j] - '0';
                ++j;
            }
            if (j >= pattern.size() || pattern[j] != 'f') {
                out.append(pattern.substr(start, j - start));
                // Only the part read so far is copied, and the next round starts at the character
                // that did not fit. "%.3%Y" therefore writes "%.3" and then the year.
                i = j - 1;
                continue;
            }
            directive = 'f';
        } else if (directive == '3' || directive == '6' || directive == '9') {
            // Without the 'f' the digit stays as the directive, matches no case and ends up in the
            // default: "%3x" is copied as it stands.
            if (j + 1 < pattern.size() && pattern[j + 1] == 'f') {
                digits = directive - '0';
                ++j;
                directive = 'f';
            }
        }
        if (directive == ':' && j + 1 < pattern.size() && pattern[j + 1] == 'z') {
            ++j;
            i = j;
            put_offset(out, offset_seconds, true);
            continue;
        }
        i = j;
        auto num = [&](int64_t v, int width) { put_number(out, v, width, pad); };
        switch (directive) {
        case 'Y':
            // Outside four digits the year needs its sign, and a padding flag has no effect.
            if (c.year >= 0 && c.year <= 9999)
                num(c.year, 4);
            else
                out += year_text(c.year);
            break;
        // Century and two-digit year are both floored, so they fit together for negative years: -1
        // gives century -1 and year 99, and -1 * 100 + 99 = -1.
        case 'C': num(floor_div(c.year, 100), 2); break;
        case 'y': num(floor_mod(c.year, 100), 2); break;
        case 'm': num(c.month, 2); break;
        case 'd': num(c.day, 2); break;
        // Padded with a space unless the pattern names a flag, unlike the other numbers, which
        // default to zeros.
        case 'e': put_number(out, c.day, 2, pad_given ? pad : Pad::space); break;
        case 'H': num(c.hour, 2); break;
        // Hours 0 and 12 are both written as 12, and 13 becomes 1.
        case 'I': num(c.hour % 12 == 0 ? 12 : c.hour % 12, 2); break;
        case 'M': num(c.minute, 2); break;
        case 'S': num(c.second, 2); break;
        case 'p': out += c.hour < 12 ? "AM" : "PM"; break;
        // Days since 1 January plus one: 1 March 2024 is 60 days later and gives 061.
        case 'j': num(days_from_civil(c.year, c.month, c.day) - days_from_civil(c.year, 1, 1) + 1, 3); break;
        case 'f':
            if (dot && digits == 0) {
                out += fraction(c.nanos);
            } else {
                // Digits are cut, not rounded, so 999'999'999 ns is .999 at three digits and never
                // has to carry into the seconds. A plain %f has digits 0 and takes the nine-digit
                // branch.
                if (dot) out += '.';
                if (digits == 3)
                    out += fmt::format("{:03}", c.nanos / 1'000'000);
                else if (digits == 6)
                    out += fmt::format("{:06}", c.nanos / 1'000);
                else
                    out += fmt::format("{:09}", c.nanos);
            }
            break;
        case 'a': out.append(weekday_names[wd], 3); break;
        case 'A': out += weekday_names[wd]; break;
        case 'b':
        case 'h': out.append(month_names[c.month - 1], 3); break;
        case 'B': out += month_names[c.month - 1]; break;
        case 'u': out += fmt::format("{}", wd == 0 ? 7 : wd); break;
        case 'w': out += fmt::format("{}", wd); break;
        // The composite forms from here to %D use fixed zero padding; a flag after '%' does not
        // reach them.
        case 'F':
            out += c.year >= 0 && c.year <= 9999 ? fmt::format("{:04}", c.year) : year_text(c.year);
            out += fmt::format("-{:02}-{:02}", c.month, c.day);
            break;
        case 'T': out += fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second); break;
        case 'R': out += fmt::format("{:02}:{:02}", c.hour, c.minute); break;
        case 'D': out += fmt::format("{:02}/{:02}/{:02}", c.month, c.day, floor_mod(c.year, 100)); break;
        case 'z': put_offset(out, offset_seconds, false); break;
        // Taken from the stored time and not from the shifted one, since Unix seconds do not
        // depend on the offset.
        case 's': out += fmt::format("{}", seconds_); break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '%': out += '%'; break;
        // Copies the whole sequence from the '%', with its flag if it has one.
        default: out.append(pattern.substr(start, j - start + 1)); break;
        }
    }
    return out;
}

std::optional<Civil> parse_ymd(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Reads at most max_digits and fails on none. A digit beyond the limit stays unread, so the
    // following check for '-' or the end of the text refuses it: "2024-001-01" fails at the third
    // month digit.
    auto number = [&](size_t max_digits, int64_t& v) {
        const size_t first = i;
        v = 0;
        while (i < text.size() && is_digit(text[i]) && i - first < max_digits) v = v * 10 + (text[i++] - '0');
        return i > first;
    };
    int64_t y = 0, m = 0, d = 0;
    // Six digits are enough for the widest supported year, 262144 before the sign.
    if (!number(6, y)) return std::nullopt;
    if (i >= text.size() || text[i++] != '-' || !number(2, m)) return std::nullopt;
    if (i >= text.size() || text[i++] != '-' || !number(2, d) || i != text.size()) return std::nullopt;
    if (negative) y = -y;
    // Used only as a check that the date exists and is in range, so 2023-02-29 is refused. The
    // returned fields have midnight as their time.
    if (!UtcTime::from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d))) return std::nullopt;
    return Civil{y, static_cast<unsigned>(m), static_cast<unsigned>(d), 0, 0, 0, 0};
}

std::string fmt_duration(double seconds) {
    std::uint64_t total = 0;
    // Negative lengths and not-a-number fail this test and are written as "0 s".
    if (seconds > 0) {
        // Rounding comes before the split into units, so 59.6 becomes 60 and reads "1 min 00 s",
        // not "60 s". 3725.4 reads "1 h 02 min 05 s".
        const double r = std::round(seconds);
        // 2^64 is exactly representable; anything at or above it saturates.
        total = r >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(r);
    }
    const auto h = total / 3600, min = total % 3600 / 60, s = total % 60;
    if (total >= 3600) return fmt::format("{} h {:02} min {:02} s", h, min, s);
    if (total >= 60) return fmt::format("{} min {:02} s", min, s);
    return fmt::format("{} s", s);
}

std::optional<UtcTime> seconds_since_2001(double seconds) {
    if (seconds == 0 || !std::isfinite(seconds)) return std::nullopt;
    // For -0.5 the floor is -1 and the fraction is 0.5, which gives the Unix second 978'307'199
    // with 500'000'000 ns.
    const double whole = std::floor(seconds);
    // Beyond the 64-bit range no date fits the time type anyway.
    if (whole < -9.2e18 || whole > 9.2e18) return std::nullopt;
    // For a tiny negative input the difference can round to exactly 1.0, which would make
    // 1'000'000'000 ns, and from_unix would refuse it. The cap keeps it at the last nanosecond of
    // the second.
    const auto nanos = std::min<double>(std::floor((seconds - whole) * 1e9), 999'999'999.0);
    return UtcTime::from_unix(static_cast<std::int64_t>(whole) + apple_epoch_unix,
                                    static_cast<std::uint32_t>(nanos));
}

}  // namespace tk_core::time
