/*
 * Computes where the sun and moon stand for a given moment, by closed formulas and short sums of
 * periodic terms, with no state kept between calls. A Unix time first becomes a Julian date, which
 * both state functions take. From it they work out ecliptic positions, turn these into right
 * ascension and declination through one shared conversion, and derive the rest: the subsolar point
 * for the sun, the phase and bright limb for the moon. Results are in degrees unless a field says
 * otherwise; radians appear only inside the trigonometry.
 */
#include "astro.h"

#include <cmath>

namespace lumara {

static constexpr double kPi = 3.14159265358979323846;
static constexpr double kJ2000 = 2451545.0;

static double rad(double deg) { return deg * kPi / 180.0; }
static double deg(double r) { return r * 180.0 / kPi; }

// fmod keeps the sign of its input, so negative remainders are lifted by a full turn: -30 gives
// 330, and 725 gives 5.
double wrap360(double d)
{
    d = std::fmod(d, 360.0);
    return d < 0 ? d + 360.0 : d;
}

// The half-turn shift moves the seam to the far side of zero: 190 becomes 370, then 10, then -170.
// Exactly 180 comes out as -180.
double wrap180(double d)
{
    d = wrap360(d + 180.0);
    return d - 180.0;
}

double julian_day(double unix_seconds)
{
    // Julian days begin at noon, hence the half: Unix time 0, a midnight, gives 2440587.5, and
    // 946728000 gives 2451545.0, which is kJ2000.
    return unix_seconds / 86400.0 + 2440587.5;
}

double gmst_degrees(double jd)
{
    // The IAU 1982 polynomial; its T^2 term is a few milliseconds a century,
    // but costs nothing.
    double d = jd - kJ2000;
    double t = d / 36525.0;
    double hours = 18.697374558 + 24.06570982441908 * d + 0.000026 * t * t;
    // An hour of sidereal time is 15 degrees; at kJ2000 the 18.697 hours give about 280.46
    // degrees.
    return wrap360(hours * 15.0);
}

// Takes days since kJ2000, not a Julian date, so callers subtract the epoch first.
static double obliquity(double d)
{
    return 23.439 - 0.00000036 * d;
}

// Angles go in and come out in degrees. atan2 keeps the quadrant of the right ascension, which a
// plain arctangent would lose. The tangent of the latitude rules out the ecliptic poles, which
// neither the sun (latitude 0) nor the moon (a few degrees) comes near.
static void ecliptic_to_equatorial(double lon, double lat, double eps,
                                   double *ra, double *dec)
{
    double sl = std::sin(rad(lon)), cl = std::cos(rad(lon));
    double sb = std::sin(rad(lat)), cb = std::cos(rad(lat));
    double se = std::sin(rad(eps)), ce = std::cos(rad(eps));
    *ra = wrap360(deg(std::atan2(sl * ce - std::tan(rad(lat)) * se, cl)));
    *dec = deg(std::asin(sb * ce + cb * se * sl));
}

// The sun's apparent ecliptic longitude and its distance in AU, from the
// low-precision formulas of the US Naval Observatory.
static void sun_ecliptic(double jd, double *lon, double *mean_lon, double *dist_au)
{
    double d = jd - kJ2000;
    double g = wrap360(357.529 + 0.98560028 * d);
    double q = wrap360(280.459 + 0.98564736 * d);
    *lon = wrap360(q + 1.915 * std::sin(rad(g)) + 0.020 * std::sin(rad(2 * g)));
    *mean_lon = q;
    *dist_au = 1.00014 - 0.01671 * std::cos(rad(g)) - 0.00014 * std::cos(rad(2 * g));
}

SunState sun_state(double jd)
{
    SunState s{};
    double lon, q, r;
    sun_ecliptic(jd, &lon, &q, &r);
    s.longitude = lon;
    double eps = obliquity(jd - kJ2000);
    ecliptic_to_equatorial(lon, 0.0, eps, &s.right_ascension, &s.declination);
    // The two angles may lie on either side of 0, so the difference is wrapped before scaling: 1
    // minus 359 is -358, which wraps to 2 degrees, or 8 minutes of time at 4 minutes a degree.
    s.equation_of_time = wrap180(q - s.right_ascension) * 4.0;
    s.gmst = gmst_degrees(jd);
    s.subsolar_lat = s.declination;
    // Longitude counts positive to the east: right ascension 10 with sidereal angle 200 gives
    // -190, which wraps to 170.
    s.subsolar_lon = wrap180(s.right_ascension - s.gmst);
    return s;
}

// One periodic term: whole multiples of the four angles in LunarArgs, and the amplitude. The row
// {2, 0, -1, 0} stands for the angle 2d - mp.
struct LunarTerm {
    signed char d, m, mp, f;
    double coeff;
};

// The largest periodic terms of the lunar longitude (1e-6 degree) and distance
// (1e-3 km); the ones left out are below 0.004 degree each.
static const LunarTerm kLonTerms[] = {
    {0, 0, 1, 0, 6288774}, {2, 0, -1, 0, 1274027}, {2, 0, 0, 0, 658314},
    {0, 0, 2, 0, 213618},  {0, 1, 0, 0, -185116},  {0, 0, 0, 2, -114332},
    {2, 0, -2, 0, 58793},  {2, -1, -1, 0, 57066},  {2, 0, 1, 0, 53322},
    {2, -1, 0, 0, 45758},  {0, 1, -1, 0, -40923},  {1, 0, 0, 0, -34720},
    {0, 1, 1, 0, -30383},  {2, 0, 0, -2, 15327},   {0, 0, 1, 2, -12528},
    {0, 0, 1, -2, 10980},  {4, 0, -1, 0, 10675},   {0, 0, 3, 0, 10034},
    {4, 0, -2, 0, 8548},   {2, 1, -1, 0, -7888},   {2, 1, 0, 0, -6766},
    {1, 0, -1, 0, -5163},  {1, 1, 0, 0, 4987},     {2, -1, 1, 0, 4036},
    {2, 0, 2, 0, 3994},    {4, 0, 0, 0, 3861},     {2, 0, -3, 0, 3665},
    {0, 1, -2, 0, -2689},  {2, 0, -1, 2, -2602},   {2, -1, -2, 0, 2390},
    {1, 0, 1, 0, -2348},   {2, -2, 0, 0, 2236},    {0, 1, 2, 0, -2120},
    {0, 2, 0, 0, -2069},   {2, -2, -1, 0, 2048},   {2, 0, 1, -2, -1773},
    {2, 0, 0, 2, -1595},   {4, -1, -1, 0, 1215},   {0, 0, 2, 2, -1110},
};

// These go with cosines, unlike the other two tables, so the large negative first term brings the
// moon nearest when mp is 0.
static const LunarTerm kDistTerms[] = {
    {0, 0, 1, 0, -20905355}, {2, 0, -1, 0, -3699111}, {2, 0, 0, 0, -2955968},
    {0, 0, 2, 0, -569925},   {0, 1, 0, 0, 48888},     {0, 0, 0, 2, -3149},
    {2, 0, -2, 0, 246158},   {2, -1, -1, 0, -152138}, {2, 0, 1, 0, -170733},
    {2, -1, 0, 0, -204586},  {0, 1, -1, 0, -129620},  {1, 0, 0, 0, 108743},
    {0, 1, 1, 0, 104755},    {2, 0, 0, -2, 10321},    {0, 0, 1, -2, 79661},
    {4, 0, -1, 0, -34782},   {0, 0, 3, 0, -23210},    {4, 0, -2, 0, -21636},
    {2, 1, -1, 0, 24208},    {2, 1, 0, 0, 30824},     {1, 0, -1, 0, -8379},
    {1, 1, 0, 0, -16675},    {2, -1, 1, 0, -12831},   {2, 0, 2, 0, -10445},
    {4, 0, 0, 0, -11650},    {2, 0, -3, 0, 14403},    {0, 1, -2, 0, -7003},
    {2, -1, -2, 0, 10056},   {1, 0, 1, 0, 6322},      {2, -2, 0, 0, -9884},
    {0, 1, 2, 0, 5751},      {2, -2, -1, 0, -4950},   {2, 0, 1, -2, 4130},
    {4, -1, -1, 0, -3958},   {3, 0, -1, 0, 3258},     {2, 1, 1, 0, 2616},
};

// Latitude terms, in 1e-6 degree, summed with sines.
static const LunarTerm kLatTerms[] = {
    {0, 0, 0, 1, 5128122}, {0, 0, 1, 1, 280602},  {0, 0, 1, -1, 277693},
    {2, 0, 0, -1, 173237}, {2, 0, -1, 1, 55413},  {2, 0, -1, -1, 46271},
    {2, 0, 0, 1, 32573},   {0, 0, 2, 1, 17198},   {2, 0, 1, -1, 9266},
    {0, 0, 2, -1, 8822},   {2, -1, 0, -1, 8216},  {2, 0, -2, -1, 4324},
    {2, 0, 1, 1, 4200},    {2, 1, 0, -1, -3359},  {2, -1, -1, 1, 2463},
    {2, -1, 0, 1, 2211},   {2, -1, -1, -1, 2065}, {0, 1, -1, -1, -1870},
    {4, 0, -1, -1, 1828},  {0, 1, 0, 1, -1794},  {0, 0, 0, 3, -1749},
    {0, 1, -1, 1, -1565},  {1, 0, 0, 1, -1491},  {0, 1, 1, 1, -1475},
    {0, 1, 1, -1, -1410},  {0, 1, 0, -1, -1344}, {1, 0, 0, -1, -1335},
};

// The four angles are in radians, ready for sin and cos; e is a plain factor close to 1.
struct LunarArgs {
    double d, m, mp, f, e;
};

// Terms scale with e once for each multiple of m, whatever its sign: m of -1 gives e, m of -2
// gives e squared, and 0 leaves the amplitude alone.
static double term_factor(const LunarTerm &t, double e)
{
    int am = t.m < 0 ? -t.m : t.m;
    return am == 1 ? e : am == 2 ? e * e : 1.0;
}

static double term_angle(const LunarTerm &t, const LunarArgs &a)
{
    return t.d * a.d + t.m * a.m + t.mp * a.mp + t.f * a.f;
}

MoonState moon_state(double jd)
{
    double t = (jd - kJ2000) / 36525.0;
    double lp = wrap360(218.3164477 + 481267.88123421 * t);
    LunarArgs a;
    a.d = rad(wrap360(297.8501921 + 445267.1114034 * t));
    a.m = rad(wrap360(357.5291092 + 35999.0502909 * t));
    a.mp = rad(wrap360(134.9633964 + 477198.8675055 * t));
    a.f = rad(wrap360(93.2720950 + 483202.0175233 * t));
    a.e = 1.0 - 0.002516 * t - 0.0000074 * t * t;
    double a1 = rad(wrap360(119.75 + 131.849 * t));
    double a2 = rad(wrap360(53.09 + 479264.290 * t));
    double a3 = rad(wrap360(313.45 + 481266.484 * t));

    double sl = 0, sr = 0, sb = 0;
    for (const LunarTerm &k : kLonTerms)
        sl += k.coeff * term_factor(k, a.e) * std::sin(term_angle(k, a));
    for (const LunarTerm &k : kDistTerms)
        sr += k.coeff * term_factor(k, a.e) * std::cos(term_angle(k, a));
    for (const LunarTerm &k : kLatTerms)
        sb += k.coeff * term_factor(k, a.e) * std::sin(term_angle(k, a));
    double lpr = rad(lp);
    // These additions are in the tables' 1e-6 degree, so they must come before the division below.
    sl += 3958 * std::sin(a1) + 1962 * std::sin(lpr - a.f) + 318 * std::sin(a2);
    sb += -2235 * std::sin(lpr) + 382 * std::sin(a3) + 175 * std::sin(a1 - a.f)
          + 175 * std::sin(a1 + a.f) + 127 * std::sin(lpr - a.mp) - 115 * std::sin(lpr + a.mp);

    MoonState m{};
    // A sum of 6288774 shifts the mean longitude by 6.288774 degrees.
    m.longitude = wrap360(lp + sl / 1e6);
    m.latitude = sb / 1e6;
    m.distance_km = 385000.56 + sr / 1000.0;

    double d = jd - kJ2000;
    double eps = obliquity(d);
    ecliptic_to_equatorial(m.longitude, m.latitude, eps, &m.right_ascension, &m.declination);

    double sun_lon, q, r_au;
    sun_ecliptic(jd, &sun_lon, &q, &r_au);
    double sun_ra, sun_dec;
    ecliptic_to_equatorial(sun_lon, 0.0, eps, &sun_ra, &sun_dec);

    // Elongation from the sun, then the phase angle seen from the moon.
    double cos_psi = std::cos(rad(m.latitude)) * std::cos(rad(m.longitude - sun_lon));
    // Rounding can push the cosine just past 1 or -1, where acos would return NaN and spoil the
    // phase fields.
    double psi = std::acos(cos_psi < -1 ? -1 : cos_psi > 1 ? 1 : cos_psi);
    double r_km = r_au * 149597870.7;
    // Both distances must be in kilometres here. At full moon psi is 180 degrees, the second
    // argument is positive and i is 0, so the disc is fully lit; at new moon the second argument
    // is negative, i is 180 degrees and the lit part is 0.
    double i = std::atan2(r_km * std::sin(psi), m.distance_km - r_km * std::cos(psi));
    m.phase_angle = deg(i);
    m.illuminated = (1.0 + std::cos(i)) / 2.0;

    // Needs no wrapping, as only its sine and cosine are used.
    double dra = rad(sun_ra - m.right_ascension);
    // Direction from the moon towards the sun on the sky, counted from north through east: with
    // both declinations 0 and the sun 90 degrees greater in right ascension, the arguments are 1
    // and 0, giving 90.
    double chi = std::atan2(std::cos(rad(sun_dec)) * std::sin(dra),
                            std::sin(rad(sun_dec)) * std::cos(rad(m.declination))
                                - std::cos(rad(sun_dec)) * std::sin(rad(m.declination)) * std::cos(dra));
    m.bright_limb_angle = wrap360(deg(chi));
    return m;
}

} // namespace lumara
