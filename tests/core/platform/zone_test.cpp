/*
 * Checks that a named zone gives the right offset and local day for an instant, and that the local
 * zone is taken from TZ when TZ names a known one.
 */
#include "platform/zone.hpp"

#include <gtest/gtest.h>

#include "scoped_env.hpp"
#include "times.hpp"

namespace tk_core::platform {
namespace {

using tk_test::utc;

TEST(Zone, OffsetsFollowSummerTime) {
    const auto berlin = Zone::named("Europe/Berlin");
    ASSERT_TRUE(berlin);
    EXPECT_EQ(berlin->name(), "Europe/Berlin");
    // Summer time starts at 01:00 UTC that day, so one second moves the offset from 3600 to 7200.
    EXPECT_EQ(berlin->offset_at(utc("2024-03-31T00:59:59Z")), 3600);
    EXPECT_EQ(berlin->offset_at(utc("2024-03-31T01:00:00Z")), 7200);
    EXPECT_EQ(berlin->day(utc("2024-03-01T23:30:00Z")), "2024-03-02");
    EXPECT_EQ(berlin->civil(utc("2024-07-01T22:15:00Z")).hour, 0u);
    EXPECT_EQ(Zone::utc().day(utc("2024-03-01T23:30:00Z")), "2024-03-01");
    EXPECT_FALSE(Zone::named("Nowhere/Atlantis"));
}

TEST(Zone, LocalFollowsTz) {
    {
        // The leading colon is allowed in TZ and is not part of the zone's name.
        tk_test::ScopedEnv tz("TZ", ":America/New_York");
        EXPECT_EQ(Zone::local().name(), "America/New_York");
    }
    {
        tk_test::ScopedEnv tz("TZ", "Not/AZone");
        const auto fallback = Zone::local();  // the system's zone, whatever it is
        EXPECT_NE(fallback.name(), "Not/AZone");
    }
}

}  // namespace
}  // namespace tk_core::platform
