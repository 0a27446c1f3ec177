// Positions of the sun and the moon, good to a small fraction of a degree for
// a few centuries around 2000: enough to place the terminator within a
// fraction of a pixel on a 1600 px map.
#pragma once

#include <ctime>

namespace lumara {

struct SunState {
    double longitude;         // apparent ecliptic longitude, degrees 0..360
    double right_ascension;   // degrees, 0..360
    double declination;       // degrees
    double equation_of_time;  // minutes, apparent minus mean solar time
    double gmst;              // Greenwich mean sidereal time, degrees 0..360
    double subsolar_lat;      // degrees
    double subsolar_lon;      // degrees east, -180..180
};

struct MoonState {
    double longitude;          // geocentric ecliptic, degrees
    double latitude;           // geocentric ecliptic, degrees
    double distance_km;
    double right_ascension;    // degrees
    double declination;        // degrees
    double phase_angle;        // degrees, 0 full .. 180 new
    double illuminated;        // fraction of the disc lit, 0..1
    double bright_limb_angle;  // position angle of the lit limb's midpoint, degrees from north through east
};

// Julian day of a Unix time (seconds, UTC; the difference to TT is ignored).
double julian_day(double unix_seconds);

// Greenwich mean sidereal time (IAU 1982 expression), degrees 0..360.
double gmst_degrees(double jd);

SunState sun_state(double jd);
MoonState moon_state(double jd);

// Normalises an angle in degrees into [0, 360).
double wrap360(double deg);
// Normalises an angle in degrees into [-180, 180).
double wrap180(double deg);

} // namespace lumara
