/*
 * Converts between latitude and longitude and positions in a picture, for four whole-earth maps
 * and for a globe seen from infinitely far off. Each map goes through x and y from -1 to 1, y
 * upwards, which are then rescaled to u and v. project and unproject undo each other case by case,
 * so a changed formula or limit must change in both.
 */
#include "projection.h"

#include <cmath>

namespace lumara {

static constexpr double kPi = 3.14159265358979323846;

// Mercator stops at 79.17 degrees so that the map is 4:3 (y = +-0.75 pi):
// the usual wallpaper shape; beyond it is only ice, stretched more than
// fivefold.
static const double kMercatorMax = 0.75 * kPi;

// Indexed by the enum's value, so the rows must keep the order of Projection. Mercator's latitude
// limit is filled in by projection_info.
static const ProjectionInfo kInfo[] = {
    {Projection::mercator, "mercator", 0, 4.0 / 3.0},
    {Projection::peters, "peters", kPi / 2, kPi / 2},
    {Projection::mollweide, "mollweide", kPi / 2, 2.0},
    {Projection::equirectangular, "equirectangular", kPi / 2, 2.0},
};

const ProjectionInfo &projection_info(Projection p)
{
    static ProjectionInfo mercator = [] {
        ProjectionInfo i = kInfo[0];
        i.max_lat = std::atan(std::sinh(kMercatorMax));
        return i;
    }();
    if (p == Projection::mercator)
        return mercator;
    return kInfo[static_cast<int>(p)];
}

// Newton's iteration for 2t + sin 2t = pi sin(lat); converges in a few steps
// except right at the poles, where t is the latitude itself.
static double mollweide_theta(double lat)
{
    if (std::fabs(std::fabs(lat) - kPi / 2) < 1e-12)
        return lat;
    double target = kPi * std::sin(lat);
    double t = lat;
    // For 30 degrees the target is 1.5708; t goes from 0.5236 to about 0.4095, then 0.4159.
    for (int i = 0; i < 50; i++) {
        double f = 2 * t + std::sin(2 * t) - target;
        double df = 2 + 2 * std::cos(2 * t);
        // The slope vanishes towards the poles; dividing by it would throw t far off.
        if (df < 1e-15)
            break;
        double step = f / df;
        t -= step;
        if (std::fabs(step) < 1e-14)
            break;
    }
    return t;
}

bool project(Projection p, double lat, double lon, double *u, double *v)
{
    double x, y;  // x in -1..1 across, y in -1..1 bottom to top
    switch (p) {
    case Projection::mercator:
        x = lon / kPi;
        y = std::asinh(std::tan(lat)) / kMercatorMax;
        break;
    case Projection::peters:
        x = lon / kPi;
        y = std::sin(lat);
        break;
    case Projection::mollweide: {
        double t = mollweide_theta(lat);
        x = lon / kPi * std::cos(t);
        y = std::sin(t);
        break;
    }
    default:
        x = lon / kPi;
        y = lat / (kPi / 2);
        break;
    }
    *u = (x + 1) / 2;
    *v = (1 - y) / 2;
    // u and v are set even when this is false. The slack forgives rounding at the edges.
    return std::fabs(x) <= 1 + 1e-12 && std::fabs(y) <= 1 + 1e-12;
}

bool unproject(Projection p, double u, double v, double *lat, double *lon)
{
    double x = 2 * u - 1, y = 1 - 2 * v;
    if (std::fabs(x) > 1 + 1e-12 || std::fabs(y) > 1 + 1e-12)
        return false;
    // Takes the slack back, since asin gives NaN beyond 1.
    x = x > 1 ? 1 : x < -1 ? -1 : x;
    y = y > 1 ? 1 : y < -1 ? -1 : y;
    switch (p) {
    case Projection::mercator:
        *lon = x * kPi;
        *lat = std::atan(std::sinh(y * kMercatorMax));
        return true;
    case Projection::peters:
        *lon = x * kPi;
        *lat = std::asin(y);
        return true;
    case Projection::mollweide: {
        double t = std::asin(y);
        double c = std::cos(t);
        // At v = 0.25, y is 0.5 and c 0.866, so x = -0.96 is off the ellipse.
        if (std::fabs(x) > c + 1e-12)
            return false;
        *lon = c > 0 ? x * kPi / c : 0.0;
        *lon = *lon > kPi ? kPi : *lon < -kPi ? -kPi : *lon;
        *lat = std::asin((2 * t + std::sin(2 * t)) / kPi);
        return true;
    }
    default:
        *lon = x * kPi;
        *lat = y * kPi / 2;
        return true;
    }
}

bool ortho_project(double lat0, double lon0, double lat, double lon, double *x, double *y)
{
    double dl = lon - lon0;
    // Cosine of the angle from the view's centre: negative on the far side, where x and y are
    // still set.
    double cosc = std::sin(lat0) * std::sin(lat) + std::cos(lat0) * std::cos(lat) * std::cos(dl);
    *x = std::cos(lat) * std::sin(dl);
    *y = std::cos(lat0) * std::sin(lat) - std::sin(lat0) * std::cos(lat) * std::cos(dl);
    return cosc >= 0;
}

bool ortho_unproject(double lat0, double lon0, double x, double y, double *lat, double *lon)
{
    double rho2 = x * x + y * y;
    if (rho2 > 1)
        return false;
    double z = std::sqrt(1 - rho2);  // towards the viewer
    // Rotate the view vector (x, y, z) back by the view latitude.
    double sy = y * std::cos(lat0) + z * std::sin(lat0);
    double sz = -y * std::sin(lat0) + z * std::cos(lat0);
    *lat = std::asin(sy > 1 ? 1 : sy < -1 ? -1 : sy);
    // The sum may pass half a turn: 170 + 20 degrees is wrapped to -170.
    double l = lon0 + std::atan2(x, sz);
    *lon = std::remainder(l, 2 * kPi);
    return true;
}

} // namespace lumara
