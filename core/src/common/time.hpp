#pragma once
// UtcTime: the one date-time type of the core. A UTC instant to the nanosecond,
// kept as signed 64-bit seconds since 1970-01-01T00:00:00Z plus nanoseconds
// (0..999'999'999), on the proleptic Gregorian calendar.
//
// Range: years -262144 to 262143 (so every Apple timestamp that names a real
// date, year 33689 included, and negative times before 1970). Constructors that
// could leave the range return std::optional and give nullopt instead.
//
// Usage:
//   using tk_core::time::UtcTime;
//   auto t = UtcTime::from_unix(1'700'000'000, 500'000'000);          // optional
//   auto d = UtcTime::from_civil(2024, 2, 29, 12, 0, 0);               // optional
//   t->to_rfc3339();                    // "2023-11-14T22:13:20.500Z"
//   t->to_rfc3339(time::Suffix::plus_zero);  // "...+00:00"
//   t->format("%Y-%m-%d %H:%M UTC");    // "2023-11-14 22:13 UTC"
//   t->format("%Y-%m-%d %H:%M %:z", 3600);  // local wall time at +01:00
//   auto p = UtcTime::parse_rfc3339("2024-05-01T10:20:30+02:00");  // expected
//   if (!p) p.error().message();        // "premature end of input" etc.
//   t->plus(86'400);                    // optional, one day later
//   t->civil().year; t->unix_seconds(); t->nanos(); t->unix_millis();
//   UtcTime::now();  UtcTime::apple_epoch();  // 2001-01-01T00:00:00Z
//
// Formatting specifiers (format): %Y year (4 digits, sign and more digits
// outside 0..9999), %C %y %m %d %e %H %I %M %S %p %j, %f (9 digits), %3f %6f
// %9f, %.f %.3f %.6f %.9f (with the dot; %.f only when not zero), %a %A %b %B
// (English), %u %w, %F (%Y-%m-%d), %T (%H:%M:%S), %R (%H:%M), %D (%m/%d/%y),
// %z (+hhmm) %:z (+hh:mm), %s (Unix seconds), %n %t %%. A '-' after '%' drops
// zero padding (%-d), '_' pads with spaces. Anything else is written literally.
#include <compare>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace tk_core::time {

inline constexpr int64_t min_year = -262144;
inline constexpr int64_t max_year = 262143;
// Seconds from the Unix epoch to the Apple epoch, 2001-01-01T00:00:00Z.
inline constexpr int64_t apple_epoch_unix = 978'307'200;

// A calendar date and time of day, without zone.
struct Civil {
    int64_t year = 1970;
    unsigned month = 1;   // 1..12
    unsigned day = 1;     // 1..31
    unsigned hour = 0;    // 0..23
    unsigned minute = 0;  // 0..59
    unsigned second = 0;  // 0..59
    uint32_t nanos = 0;   // 0..999'999'999
    friend bool operator==(const Civil&, const Civil&) = default;
};

// How RFC 3339 output writes UTC.
enum class Suffix { z, plus_zero };

// The texts of a refused RFC 3339 or date text.
struct ParseError {
    std::string text;
    const std::string& message() const { return text; }
    friend bool operator==(const ParseError&, const ParseError&) = default;
};

class UtcTime {
public:
    // 1970-01-01T00:00:00Z.
    constexpr UtcTime() = default;

    static std::optional<UtcTime> from_unix(int64_t seconds, uint32_t nanos = 0) noexcept;
    static std::optional<UtcTime> from_unix_millis(int64_t millis) noexcept;
    static std::optional<UtcTime> from_civil(int64_t year, unsigned month, unsigned day, unsigned hour = 0,
                                             unsigned minute = 0, unsigned second = 0,
                                             uint32_t nanos = 0) noexcept;
    static std::optional<UtcTime> from_civil(const Civil& c) noexcept;
    static UtcTime unix_epoch() noexcept { return {}; }
    // 2001-01-01T00:00:00Z, also the date a message without a usable date carries.
    static UtcTime apple_epoch() noexcept { return UtcTime(apple_epoch_unix, 0); }
    // The system clock, full precision.
    static UtcTime now() noexcept;
    static UtcTime min() noexcept;
    static UtcTime max() noexcept;

    int64_t unix_seconds() const noexcept { return seconds_; }
    uint32_t nanos() const noexcept { return nanos_; }
    // Milliseconds since the Unix epoch, rounded toward minus infinity.
    int64_t unix_millis() const noexcept;
    // Nanoseconds since the Unix epoch when they fit 64 bits.
    std::optional<int64_t> unix_nanos() const noexcept;

    Civil civil() const noexcept;
    // 0 = Sunday .. 6 = Saturday.
    unsigned weekday() const noexcept;

    // Checked arithmetic: nullopt when the result leaves the range.
    std::optional<UtcTime> plus(int64_t seconds, int64_t nanos = 0) const noexcept;
    std::optional<UtcTime> plus_nanos(int64_t nanos) const noexcept { return plus(0, nanos); }

    // Date, "T", time to the second, a fraction of 3, 6 or 9 digits only when
    // the nanoseconds are not zero (the fewest that hold it), then "Z" or "+00:00".
    std::string to_rfc3339(Suffix suffix = Suffix::z) const;
    // Same, always whole seconds (the property-list date form).
    std::string to_rfc3339_seconds() const;

    // RFC 3339 date-time with "Z"/"z" or a numeric offset, converted to UTC.
    // "T", "t" or a space separate date and time; any number of fraction digits
    // is accepted (beyond nine they are dropped); second 60 counts as the next second.
    [[nodiscard]] static std::expected<UtcTime, ParseError> parse_rfc3339(std::string_view text);

    // The time written with a strftime-like pattern (see the top of this file),
    // as wall-clock time at the given offset from UTC in seconds.
    std::string format(std::string_view pattern, int32_t offset_seconds = 0) const;

    friend constexpr auto operator<=>(const UtcTime&, const UtcTime&) = default;
    friend constexpr bool operator==(const UtcTime&, const UtcTime&) = default;

private:
    friend class OptionalUtcTime;
    constexpr UtcTime(int64_t s, uint32_t ns) : seconds_(s), nanos_(ns) {}
    int64_t seconds_ = 0;
    uint32_t nanos_ = 0;
};

// An optional UtcTime at UtcTime's own size (std::optional<UtcTime> takes 24 bytes), for records
// kept by the million: "none" is a nanosecond count that no time has. Reads and writes like
// std::optional<UtcTime> and converts to it; "none" compares equal only to "none".
class OptionalUtcTime {
public:
    constexpr OptionalUtcTime() noexcept { t_.nanos_ = none; }
    constexpr OptionalUtcTime(std::nullopt_t) noexcept : OptionalUtcTime() {}
    constexpr OptionalUtcTime(UtcTime t) noexcept : t_(t) {}
    constexpr OptionalUtcTime(const std::optional<UtcTime>& t) noexcept : OptionalUtcTime() {
        if (t) t_ = *t;
    }

    constexpr bool has_value() const noexcept { return t_.nanos_ != none; }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    constexpr const UtcTime& operator*() const noexcept { return t_; }
    constexpr const UtcTime* operator->() const noexcept { return &t_; }
    const UtcTime& value() const {
        if (!has_value()) throw std::bad_optional_access();
        return t_;
    }
    constexpr UtcTime value_or(UtcTime other) const noexcept { return has_value() ? t_ : other; }
    constexpr void reset() noexcept { *this = OptionalUtcTime(); }
    constexpr std::optional<UtcTime> as_optional() const noexcept {
        return has_value() ? std::optional<UtcTime>(t_) : std::nullopt;
    }
    constexpr operator std::optional<UtcTime>() const noexcept { return as_optional(); }

    friend constexpr bool operator==(const OptionalUtcTime&, const OptionalUtcTime&) = default;

private:
    static constexpr uint32_t none = 0xFFFF'FFFF;
    UtcTime t_;
};

// RFC 3339 text, so that test failures show readable times.
std::ostream& operator<<(std::ostream& os, const UtcTime& t);
// The time's RFC 3339 text, or "none".
std::ostream& operator<<(std::ostream& os, const OptionalUtcTime& t);

// Plain calendar date helpers shared by formatting and parsing.
// Days since 1970-01-01 of a proleptic Gregorian date (no range check).
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) noexcept;
bool is_leap_year(int64_t year) noexcept;
unsigned days_in_month(int64_t year, unsigned month) noexcept;

// A date written "%Y-%m-%d" (year with optional sign, month and day of one or
// two digits), the whole text; nullopt when it is not a real date.
std::optional<Civil> parse_ymd(std::string_view text);

// A floating-point count of seconds since 2001-01-01 UTC as a time; none for zero, infinite or
// not-a-number values and dates beyond the time type. Fractions count forward from the floor, so
// -0.5 is half a second before 2001.
std::optional<UtcTime> seconds_since_2001(double seconds);

// A call's length: "{} s", "{} min {:02} s" or "{} h {:02} min {:02} s" of the nearest whole second.
std::string fmt_duration(double seconds);

}  // namespace tk_core::time
