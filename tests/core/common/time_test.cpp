/*
 * Pins down time conversion between Unix seconds, civil fields and text, along with range limits,
 * optional times, duration texts and Apple times. A time is a whole second plus nanoseconds that
 * count forward from it, also before 1970, and the negative rows depend on that rule. Tests build
 * their instants through at() and compare them with fixed values, so a conversion and its inverse
 * cannot hide the same mistake by agreeing with each other. The only state the tests share is a
 * constant table, so they can run in any order.
 */
#include "common/time.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tk_core::time {
namespace {

// A refused input is reported as a non-fatal failure and replaced by a default UtcTime, so the
// calling test carries on and may report further mismatches caused by the same bad input.
UtcTime at(int64_t s, uint32_t ns = 0) {
    auto t = UtcTime::from_unix(s, ns);
    EXPECT_TRUE(t) << s;
    return t.value_or(UtcTime{});
}

// Unix seconds of known instants, worked out independently (Python's datetime
// for years 1..9999; the rest from the day counts of whole years).
struct Known {
    int64_t seconds;
    Civil civil;
    const char* rfc3339;
};

// Rows sit around the places where calendar code tends to slip: leap days in years divisible by
// 400, the day after February in 1900 (not a leap year), the second before the epoch, and years 0,
// -1 and 10000, where the text form changes. As a worked row, 2001-01-01 is 11'323 days after the
// epoch, and 11'323 * 86'400 = 978'307'200.
const Known known[] = {
    {0, {1970, 1, 1, 0, 0, 0, 0}, "1970-01-01T00:00:00Z"},
    {978'307'200, {2001, 1, 1, 0, 0, 0, 0}, "2001-01-01T00:00:00Z"},
    {951'782'400, {2000, 2, 29, 0, 0, 0, 0}, "2000-02-29T00:00:00Z"},
    {1'709'208'000, {2024, 2, 29, 12, 0, 0, 0}, "2024-02-29T12:00:00Z"},
    {-2'203'891'200, {1900, 3, 1, 0, 0, 0, 0}, "1900-03-01T00:00:00Z"},
    {-11'670'998'400, {1600, 2, 29, 0, 0, 0, 0}, "1600-02-29T00:00:00Z"},
    {-1, {1969, 12, 31, 23, 59, 59, 0}, "1969-12-31T23:59:59Z"},
    {-62'135'596'800, {1, 1, 1, 0, 0, 0, 0}, "0001-01-01T00:00:00Z"},
    {-62'167'219'200, {0, 1, 1, 0, 0, 0, 0}, "0000-01-01T00:00:00Z"},
    {-62'198'755'200, {-1, 1, 1, 0, 0, 0, 0}, "-0001-01-01T00:00:00Z"},
    {253'402'300'799, {9999, 12, 31, 23, 59, 59, 0}, "9999-12-31T23:59:59Z"},
    {253'402'300'800, {10000, 1, 1, 0, 0, 0, 0}, "+10000-01-01T00:00:00Z"},
    // The largest Apple time still read as seconds: 10^12 after 2001-01-01.
    {1'000'000'000'000 + apple_epoch_unix, {33689, 9, 27, 1, 46, 40, 0}, "+33689-09-27T01:46:40Z"},
    {700'000'000 + apple_epoch_unix, {2023, 3, 8, 20, 26, 40, 0}, "2023-03-08T20:26:40Z"},
};

TEST(UtcTime, KnownInstantsBothWays) {
    for (const auto& k : known) {
        SCOPED_TRACE(k.rfc3339);
        const UtcTime t = at(k.seconds);
        EXPECT_EQ(t.civil(), k.civil);
        EXPECT_EQ(t.to_rfc3339(), k.rfc3339);
        auto back = UtcTime::from_civil(k.civil);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->unix_seconds(), k.seconds);
        auto parsed = UtcTime::parse_rfc3339(k.rfc3339);
        // Years outside 0..9999 are printed with a sign and more than the plain four digits, a
        // form the RFC 3339 parser is not asked to read back, so only the other rows make the
        // return trip through text.
        if (k.civil.year >= 0 && k.civil.year <= 9999) {
            // The streamed part is evaluated only when the assertion fails, so error() is reached
            // only for a text that was refused.
            ASSERT_TRUE(parsed) << parsed.error().message();
            EXPECT_EQ(*parsed, t);
        }
    }
}

TEST(UtcTime, EveryDayRoundTripsAcrossCenturies) {
    // Day by day over 1599..2401 (all leap-year rules), civil and back.
    const int64_t first = days_from_civil(1599, 1, 1);
    const int64_t last = days_from_civil(2401, 12, 31);
    // Starts one day early, at 1598-12-31, so that the first pass of the loop already has a
    // predecessor to compare with.
    Civil prev = at((first - 1) * 86'400).civil();
    for (int64_t d = first; d <= last; ++d) {
        const Civil c = at(d * 86'400).civil();
        ASSERT_EQ(days_from_civil(c.year, c.month, c.day), d);
        // Each date must follow the previous one, either as the next day of the same month or as
        // day 1 after that month's last day. Together with the day-number check above, this
        // catches a skipped or repeated date as well as a wrong inverse.
        const bool next_day_same_month = c.month == prev.month && c.day == prev.day + 1;
        const bool new_month = c.day == 1 && prev.day == days_in_month(prev.year, prev.month);
        ASSERT_TRUE(next_day_same_month || new_month) << c.year << "-" << c.month << "-" << c.day;
        prev = c;
    }
}

// The digit count is the smallest group of three that loses nothing: 500'000'000 ns needs three
// digits (.500), 120'000 ns needs six (.000120) and 1 ns needs all nine. A zero fraction drops the
// point as well.
TEST(UtcTime, FractionUsesFewestOfThreeSixOrNineDigits) {
    const int64_t s = 1'714'558'830;  // 2024-05-01T10:20:30Z
    EXPECT_EQ(at(s, 0).to_rfc3339(), "2024-05-01T10:20:30Z");
    EXPECT_EQ(at(s, 500'000'000).to_rfc3339(), "2024-05-01T10:20:30.500Z");
    EXPECT_EQ(at(s, 123'000'000).to_rfc3339(), "2024-05-01T10:20:30.123Z");
    EXPECT_EQ(at(s, 120'000).to_rfc3339(), "2024-05-01T10:20:30.000120Z");
    EXPECT_EQ(at(s, 1).to_rfc3339(), "2024-05-01T10:20:30.000000001Z");
    EXPECT_EQ(at(s, 123'456'789).to_rfc3339(Suffix::plus_zero), "2024-05-01T10:20:30.123456789+00:00");
    EXPECT_EQ(at(s, 0).to_rfc3339(Suffix::plus_zero), "2024-05-01T10:20:30+00:00");
    // The fraction is cut, not rounded: even 999'999'999 ns leaves the second at 30.
    EXPECT_EQ(at(s, 999'999'999).to_rfc3339_seconds(), "2024-05-01T10:20:30Z");
    // Before 1970 the fraction still counts forward from the whole second.
    EXPECT_EQ(at(-1, 250'000'000).to_rfc3339(), "1969-12-31T23:59:59.250Z");
}

TEST(UtcTime, RangeEndsAndOutside) {
    EXPECT_EQ(UtcTime::min().civil(), (Civil{min_year, 1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(UtcTime::max().civil(), (Civil{max_year, 12, 31, 23, 59, 59, 999'999'999}));
    EXPECT_FALSE(UtcTime::from_unix(UtcTime::min().unix_seconds() - 1));
    EXPECT_FALSE(UtcTime::from_unix(UtcTime::max().unix_seconds() + 1));
    EXPECT_FALSE(UtcTime::from_unix(INT64_MIN));
    EXPECT_FALSE(UtcTime::from_unix(INT64_MAX));
    // Nanoseconds must stay below one full second; 1'000'000'000 is refused rather than carried
    // into the seconds.
    EXPECT_FALSE(UtcTime::from_unix(0, 1'000'000'000));
    EXPECT_FALSE(UtcTime::max().plus_nanos(1));
    EXPECT_FALSE(UtcTime::min().plus_nanos(-1));
    // Adding INT64_MAX to the already positive last second does not fit in int64_t, so plus() has
    // to notice the overflow itself and not just compare the sum with the range.
    EXPECT_FALSE(UtcTime::max().plus(INT64_MAX));
    // 2023 is no leap year, and 1900 is none either because it divides by 100 but not by 400; 2000
    // divides by 400 and has its 29 February.
    EXPECT_FALSE(UtcTime::from_civil(2023, 2, 29));
    EXPECT_FALSE(UtcTime::from_civil(1900, 2, 29));
    EXPECT_TRUE(UtcTime::from_civil(2000, 2, 29));
    EXPECT_FALSE(UtcTime::from_civil(2024, 4, 31));
    EXPECT_FALSE(UtcTime::from_civil(2024, 13, 1));
    EXPECT_FALSE(UtcTime::from_civil(2024, 1, 1, 24));
    EXPECT_FALSE(UtcTime::from_civil(max_year + 1, 1, 1));
}

TEST(UtcTime, ArithmeticAndOrder) {
    const UtcTime t = at(10, 900'000'000);
    // Carries and borrows between the two parts: 10.9 s + 0.2 s gives second 11 with 100'000'000
    // ns, and 10.9 s - 11 s = -0.1 s is held as second -1 with 900'000'000 ns.
    EXPECT_EQ(t.plus(0, 200'000'000), at(11, 100'000'000));
    EXPECT_EQ(t.plus(-11), at(-1, 900'000'000));
    EXPECT_EQ(t.plus_nanos(-1'000'000'001), at(9, 899'999'999));
    EXPECT_EQ(t.plus(86'400 * 365), at(10 + 86'400 * 365, 900'000'000));
    EXPECT_LT(at(-1, 999'999'999), at(0));
    EXPECT_LT(at(5, 1), at(5, 2));
    // Second -1 plus 500'000'000 ns is half a second before the epoch, hence -500 ms. In the other
    // direction, -1 ms becomes second -1 with 999'000'000 ns.
    EXPECT_EQ(at(-1, 500'000'000).unix_millis(), -500);
    EXPECT_EQ(at(1'714'558'830, 123'456'789).unix_millis(), 1'714'558'830'123);
    EXPECT_EQ(UtcTime::from_unix_millis(-1), at(-1, 999'000'000));
    EXPECT_EQ(at(-2, 5).unix_nanos(), -1'999'999'995);
    // An int64_t of nanoseconds reaches only about 292 years either side of 1970, so the last time
    // in the range has no such count and the result is empty.
    EXPECT_FALSE(UtcTime::max().unix_nanos());
    EXPECT_EQ(UtcTime::apple_epoch(), at(978'307'200));
    EXPECT_GT(UtcTime::now(), at(1'700'000'000));
}

// "None" is no time at all, not even the range ends or the epoch, and survives every conversion.
TEST(OptionalUtcTime, NoneAndEveryTimeKeptApart) {
    // Equal sizes leave no room for a separate flag, so "none" has to be a bit pattern that no
    // valid time uses. The loop below tries the epoch, both range ends and a time just before the
    // epoch, where such a pattern might collide.
    static_assert(sizeof(OptionalUtcTime) == sizeof(UtcTime));
    const OptionalUtcTime none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none, OptionalUtcTime(std::nullopt));
    EXPECT_EQ(none.as_optional(), std::nullopt);
    EXPECT_EQ(none.value_or(at(7)), at(7));
    EXPECT_THROW((void)none.value(), std::bad_optional_access);
    for (const UtcTime t : {UtcTime::unix_epoch(), UtcTime::min(), UtcTime::max(), at(-1, 999'999'999)}) {
        SCOPED_TRACE(t.to_rfc3339());
        OptionalUtcTime held = t;
        ASSERT_TRUE(held);
        EXPECT_NE(held, none);
        EXPECT_EQ(*held, t);
        EXPECT_EQ(OptionalUtcTime(std::optional<UtcTime>(t)), held);
        EXPECT_EQ(std::optional<UtcTime>(held), t);
        held.reset();
        EXPECT_EQ(held, none);
    }
}

TEST(UtcTime, ParseRfc3339Accepts) {
    struct Case {
        const char* text;
        int64_t seconds;
        uint32_t nanos;
    };
    // The offset is subtracted to reach UTC: 12:20:30+02:00 and 05:50:30-04:30 are both 10:20:30Z.
    // Year 0000 with +01:00 lands an hour before that year begins and is still accepted, since the
    // range check concerns the instant and not the written year.
    const Case cases[] = {
        {"2024-05-01T10:20:30Z", 1'714'558'830, 0},
        {"2024-05-01t10:20:30z", 1'714'558'830, 0},
        {"2024-05-01 10:20:30Z", 1'714'558'830, 0},
        {"2024-05-01T12:20:30+02:00", 1'714'558'830, 0},
        {"2024-05-01T05:50:30-04:30", 1'714'558'830, 0},
        {"2024-05-01T10:20:30+00:00", 1'714'558'830, 0},
        {"2024-05-01T10:20:30-00:00", 1'714'558'830, 0},
        {"2024-05-01T10:20:30.5Z", 1'714'558'830, 500'000'000},
        {"2024-05-01T10:20:30.123456789Z", 1'714'558'830, 123'456'789},
        {"2024-05-01T10:20:30.1234567891234Z", 1'714'558'830, 123'456'789},
        {"2024-05-02T00:20:30+14:00", 1'714'558'830, 0},
        {"1969-12-31T23:59:59.250Z", -1, 250'000'000},
        {"0000-01-01T00:00:00Z", -62'167'219'200, 0},
        {"0000-01-01T00:00:00+01:00", -62'167'219'200 - 3600, 0},
        // A leap second is the first instant of the next second.
        {"2016-12-31T23:59:60Z", 1'483'228'800, 0},
    };
    for (const auto& c : cases) {
        auto t = UtcTime::parse_rfc3339(c.text);
        ASSERT_TRUE(t) << c.text << ": " << t.error().message();
        EXPECT_EQ(t->unix_seconds(), c.seconds) << c.text;
        EXPECT_EQ(t->nanos(), c.nanos) << c.text;
    }
}

TEST(UtcTime, ParseRfc3339Refuses) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The message tells the kinds of refusal apart: text that stops too early, a wrong character
    // at a fixed position, extra text after a complete time, and well-formed fields whose values
    // do not exist. Seconds may reach 60 for a leap second, so 61 is the first value refused,
    // while offset minutes end at 59.
    const Case cases[] = {
        {"", "premature end of input"},
        {"2024-05-01", "premature end of input"},
        {"2024-05-01T10:20:30", "premature end of input"},
        {"2024-05-01T10:20:30.Z", "input contains invalid characters"},
        {"2024-05-01T10:20:30+02", "premature end of input"},
        {"2024-05-01T10:20:30+0200", "input contains invalid characters"},
        {"2024-05-01X10:20:30Z", "input contains invalid characters"},
        {"24-05-01T10:20:30Z", "input contains invalid characters"},
        {"2024-5-01T10:20:30Z", "input contains invalid characters"},
        {"+2024-05-01T10:20:30Z", "input contains invalid characters"},
        {"2024-05-01T10:20:30Z ", "trailing input"},
        {"2024-05-01T10:20:30ZZ", "trailing input"},
        {"2024-02-30T10:20:30Z", "input is out of range"},
        {"2023-02-29T10:20:30Z", "input is out of range"},
        {"2024-13-01T10:20:30Z", "input is out of range"},
        {"2024-00-01T10:20:30Z", "input is out of range"},
        {"2024-05-01T24:00:00Z", "input is out of range"},
        {"2024-05-01T10:60:00Z", "input is out of range"},
        {"2024-05-01T10:20:61Z", "input is out of range"},
        {"2024-05-01T10:20:30+01:60", "input is out of range"},
    };
    for (const auto& c : cases) {
        auto t = UtcTime::parse_rfc3339(c.text);
        ASSERT_FALSE(t) << c.text;
        EXPECT_EQ(t.error().message(), c.error) << c.text;
    }
}

TEST(UtcTime, FormatPatterns) {
    const UtcTime t = at(1'714'559'999, 123'456'789);  // 2024-05-01T10:39:59.123456789Z, a Wednesday
    struct Case {
        const char* pattern;
        // Seconds east of UTC, added before the fields are taken: -9000 is -02:30, so 10:39:59
        // prints as 08:09:59, and 14 * 3600 moves Wednesday on to Thursday.
        int32_t offset;
        const char* text;
    };
    // An unknown specifier such as %q and a lone % at the end are copied as they stand. %j counts
    // from 1, so 1 May 2024 is 31 + 29 + 31 + 30 + 1 = 122.
    const Case cases[] = {
        {"%Y-%m-%d %H:%M UTC", 0, "2024-05-01 10:39 UTC"},
        {"%Y%m%d%H%M%S%3f", 0, "20240501103959123"},
        {"%Y-%m-%d-%H%M%S-%3f", 0, "2024-05-01-103959-123"},
        {"%Y-%m-%d %H.%M.%S", 3600, "2024-05-01 11.39.59"},
        {"%Y-%m-%d %H:%M:%S %:z", -9000, "2024-05-01 08:09:59 -02:30"},
        {"%z|%:z", 19800, "+0530|+05:30"},
        {"%a %b %-d, %Y", 0, "Wed May 1, 2024"},
        {"%A, %B %-d, %Y", 0, "Wednesday, May 1, 2024"},
        {"%A", 14 * 3600, "Thursday"},
        {"%e|%j|%u|%w|%y|%C", 0, " 1|122|3|3|24|20"},
        {"%I:%M %p", 0, "10:39 AM"},
        {"%I %p", 3 * 3600, "01 PM"},
        {"%f|%6f|%9f|%.3f|%.6f|%.9f|%.f", 0, "123456789|123456|123456789|.123|.123456|.123456789|.123456789"},
        {"%F %T|%R|%D", 0, "2024-05-01 10:39:59|10:39|05/01/24"},
        {"%s", 0, "1714559999"},
        {"100%% %q %", 0, "100% %q %"},
    };
    for (const auto& c : cases) EXPECT_EQ(t.format(c.pattern, c.offset), c.text) << c.pattern;

    // With a zero fraction %.f prints nothing, not even the point.
    EXPECT_EQ(at(0).format("%.f|%Y"), "|1970");
    EXPECT_EQ(at(1'000'000'000'000 + apple_epoch_unix).format("%Y-%m-%d %H:%M:%S"), "+33689-09-27 01:46:40");
    EXPECT_EQ(at(-62'135'596'800).format("%Y-%m-%d"), "0001-01-01");
    EXPECT_EQ(at(-62'198'755'200).format("%Y"), "-0001");
}

TEST(UtcTime, ParseYmd) {
    EXPECT_EQ(parse_ymd("2024-02-29"), (Civil{2024, 2, 29, 0, 0, 0, 0}));
    // Month and day may have one digit or two, but three are refused, as is text after the day.
    EXPECT_EQ(parse_ymd("2024-3-5"), (Civil{2024, 3, 5, 0, 0, 0, 0}));
    EXPECT_FALSE(parse_ymd("2023-02-29"));
    EXPECT_FALSE(parse_ymd("2024-02-01x"));
    EXPECT_FALSE(parse_ymd("2024-02"));
    EXPECT_FALSE(parse_ymd(""));
    EXPECT_FALSE(parse_ymd("2024-002-01"));
}

TEST(FmtDuration, Texts) {
    // Rounding to whole seconds comes before the split into units, so 59.5 becomes 60 and prints
    // as "1 min 00 s", never as "60 s". Negative values and NaN give zero. Huge values stop at the
    // largest unsigned 64-bit number: 5'124'095'576'030'431 * 3600 + 15 = 2^64 - 1.
    const std::pair<double, const char*> cases[] = {
        {0, "0 s"},
        {0.4, "0 s"},
        {0.5, "1 s"},
        {59.4, "59 s"},
        {59.5, "1 min 00 s"},
        {75, "1 min 15 s"},
        {3599, "59 min 59 s"},
        {3600, "1 h 00 min 00 s"},
        {3725, "1 h 02 min 05 s"},
        {360000, "100 h 00 min 00 s"},
        {-3, "0 s"},
        {std::nan(""), "0 s"},
        {1e30, "5124095576030431 h 00 min 15 s"},
        {std::numeric_limits<double>::infinity(), "5124095576030431 h 00 min 15 s"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(fmt_duration(seconds), text) << seconds;
}

TEST(SecondsSince2001, Times) {
    // Zero, with either sign, means no time here rather than 2001-01-01. The fractions used are
    // exact in binary, so whole nanoseconds can be compared without a tolerance. The rows of 1e19
    // lie beyond int64_t, where converting a double is undefined, so the range has to be checked
    // before the conversion.
    const std::pair<double, std::optional<UtcTime>> cases[] = {
        {0, std::nullopt},
        {-0.0, std::nullopt},
        {std::nan(""), std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {-std::numeric_limits<double>::infinity(), std::nullopt},
        {1.25, at(978'307'201, 250'000'000)},
        // Fractions count forward from the floor: half a second before 2001.
        {-0.5, at(978'307'199, 500'000'000)},
        {-1.75, at(978'307'198, 250'000'000)},
        {700'000'000, at(1'678'307'200, 0)},
        {-63'113'904'000.0, at(-62'135'596'800, 0)},  // 0001-01-01
        {252'423'993'599.0, at(253'402'300'799, 0)},  // 9999-12-31 23:59:59
        {1e15, std::nullopt},
        {-1e19, std::nullopt},
        {1e19, std::nullopt},
    };
    for (const auto& [x, want] : cases) EXPECT_EQ(seconds_since_2001(x), want) << x;
}

}  // namespace
}  // namespace tk_core::time
