#include "astro.h"
#include "server_support.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace lumara;

// Solstices and equinoxes of 2024 (UTC, to the minute).
TEST(Sun, DeclinationAtSolsticesAndEquinoxes)
{
    struct Case {
        const char *instant;
        double declination;
    } cases[] = {
        {"2024-03-20T03:06Z", 0.0},
        {"2024-06-20T20:51Z", 23.436},
        {"2024-09-22T12:44Z", 0.0},
        {"2024-12-21T09:21Z", -23.436},
    };
    for (const Case &c : cases)
        EXPECT_NEAR(sun_state(julian_day(at(c.instant))).declination, c.declination, 0.01) << c.instant;
}

// Meeus, example 25.a: 1992 October 13.0.
TEST(Sun, PositionMatchesPublishedExample)
{
    SunState s = sun_state(2448908.5);
    EXPECT_NEAR(s.right_ascension, 198.38083, 0.02);
    EXPECT_NEAR(s.declination, -7.78507, 0.02);
}

// The equation of time peaks near +16.4 min in early November and bottoms
// near -14.2 min in mid-February.
TEST(Sun, EquationOfTimeExtremes)
{
    double lo = 1e9, hi = -1e9, lo_t = 0, hi_t = 0;
    for (double t = at("2024-01-01T12:00Z"); t < at("2025-01-01T00:00Z"); t += 3600) {
        double e = sun_state(julian_day(t)).equation_of_time;
        if (e < lo) {
            lo = e;
            lo_t = t;
        }
        if (e > hi) {
            hi = e;
            hi_t = t;
        }
    }
    EXPECT_NEAR(hi, 16.4, 0.15);
    EXPECT_NEAR(lo, -14.2, 0.15);
    EXPECT_GE(hi_t, at("2024-11-01T00:00Z"));
    EXPECT_LE(hi_t, at("2024-11-06T00:00Z"));
    EXPECT_GE(lo_t, at("2024-02-09T00:00Z"));
    EXPECT_LE(lo_t, at("2024-02-15T00:00Z"));
}

// Meeus, examples 12.a and 12.b.
TEST(Sun, SiderealTime)
{
    EXPECT_NEAR(gmst_degrees(2446895.5), (13 + 10 / 60.0 + 46.3668 / 3600) * 15, 1e-4);
    EXPECT_NEAR(gmst_degrees(2446896.30625), (8 + 34 / 60.0 + 57.0896 / 3600) * 15, 1e-4);
}

// The sun stands over the meridian where local apparent time is noon: at
// 2024-03-20 12:00 UTC the equation of time is about -7.5 minutes, so the
// subsolar point lies about 1.9 degrees east of Greenwich; at 03:06 UTC it
// is 9 hours less 7.5 minutes further east.
TEST(Sun, SubsolarPoint)
{
    SunState noon = sun_state(julian_day(at("2024-03-20T12:00Z")));
    EXPECT_NEAR(noon.subsolar_lon, 1.9, 0.1);
    EXPECT_NEAR(noon.subsolar_lat, 0.0, 0.2);
    SunState early = sun_state(julian_day(at("2024-03-20T03:06Z")));
    EXPECT_NEAR(early.subsolar_lon, 135.4, 0.1);
    // Across the year the subsolar longitude follows apparent solar time.
    for (double t = at("2024-01-01T00:00Z"); t < at("2025-01-01T00:00Z"); t += 86400 * 7 + 3671) {
        SunState s = sun_state(julian_day(t));
        double ut_hours = std::fmod(t, 86400) / 3600;
        double expected = wrap180(-15 * (ut_hours - 12) - s.equation_of_time / 4);
        EXPECT_NEAR(wrap180(s.subsolar_lon - expected), 0.0, 0.005);
    }
}

// Meeus, examples 47.a and 48.a: 1992 April 12.0.
TEST(Moon, PositionAndPhaseMatchPublishedExample)
{
    MoonState m = moon_state(2448724.5);
    EXPECT_NEAR(m.longitude, 133.162655, 0.01);
    EXPECT_NEAR(m.latitude, -3.229126, 0.01);
    EXPECT_NEAR(m.distance_km, 368409.7, 20.0);
    EXPECT_NEAR(m.phase_angle, 69.0756, 0.1);
    EXPECT_NEAR(m.illuminated, 0.6786, 0.002);
    EXPECT_NEAR(m.bright_limb_angle, 285.0, 0.5);
}

// New moon (the total eclipse) and full moon of April 2024: the instants
// where the moon's longitude passes the sun's, and the lit fraction there.
TEST(Moon, NewAndFullMoonOfAKnownLunation)
{
    struct Case {
        const char *instant;
        double elongation;
        bool full;
    } cases[] = {
        {"2024-04-08T18:21Z", 0.0, false},
        {"2024-04-23T23:49Z", 180.0, true},
    };
    for (const Case &c : cases) {
        auto offset = [&](double t) {
            double jd = julian_day(t);
            return wrap180(moon_state(jd).longitude - sun_state(jd).longitude - c.elongation);
        };
        double lo = at(c.instant) - 86400, hi = at(c.instant) + 86400;
        ASSERT_LT(offset(lo), 0);
        ASSERT_GT(offset(hi), 0);
        while (hi - lo > 1) {
            double mid = (lo + hi) / 2;
            (offset(mid) < 0 ? lo : hi) = mid;
        }
        EXPECT_NEAR(lo, at(c.instant), 10 * 60) << c.instant;
        MoonState m = moon_state(julian_day(lo));
        if (c.full)
            EXPECT_GT(m.illuminated, 0.99) << c.instant;
        else
            EXPECT_LT(m.illuminated, 0.01) << c.instant;
    }
}
