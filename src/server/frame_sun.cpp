/*
 * Turns a Julian day into what shading needs for one picture: a unit vector towards the sun in
 * that picture's own axes, and the background colour. frame_sun picks the calculation by picture
 * kind, then converts the background to linear light; the cloud variant runs it first and adds the
 * cloud map for Earth pictures. Maps also get row and column tables, so that a pixel's cos Z costs
 * one multiplication and one addition.
 */
#include "frame_sun.h"

#include "astro.h"
#include "cloud_worker.h"
#include "render.h"
#include "shade.h"

#include <cmath>

namespace lumara {

static constexpr double kPi = 3.14159265358979323846;

static void linear_background(const uint8_t *srgb, float *out)
{
    const float *dec = srgb_decode_table();
    for (int c = 0; c < 3; c++)
        out[c] = dec[srgb[c]];
}

static void globe_sun(const Layout &layout, double jd, FrameSun *f);

// Runs the globe's own calculation into a throwaway FrameSun, so the longitude reported is the one
// a frame uses.
void globe_center(const Layout &layout, double jd, double *lat, double *lon)
{
    FrameSun f;
    globe_sun(layout, jd, &f);
    *lat = kGlobeLatitude;
    *lon = f.center_lon;
}

static void set_sun(FrameSun *f, double x, double y, double z)
{
    f->s[0] = static_cast<float>(x);
    f->s[1] = static_cast<float>(y);
    f->s[2] = static_cast<float>(z);
}

static void map_sun(const Layout &layout, double jd, FrameSun *f)
{
    SunState sun = sun_state(jd);
    double d = sun.subsolar_lat * kPi / 180, l = sun.subsolar_lon * kPi / 180;
    // Earth-fixed axes: x points to latitude 0, longitude 0, and z to the north pole.
    set_sun(f, std::cos(d) * std::cos(l), std::cos(d) * std::sin(l), std::sin(d));
    f->bg_srgb = kMapMargin;
    // cos Z = sin(lat) sin(d) + cos(lat) cos(d) cos(lon - l)
    f->row_a.resize(layout.row_lat.size());
    f->row_b.resize(layout.row_lat.size());
    for (size_t y = 0; y < layout.row_lat.size(); y++) {
        f->row_a[y] = static_cast<float>(std::sin(layout.row_lat[y]) * std::sin(d));
        f->row_b[y] = static_cast<float>(std::cos(layout.row_lat[y]) * std::cos(d));
    }
    f->col_c.resize(layout.col_lon.size());
    for (size_t x = 0; x < layout.col_lon.size(); x++)
        f->col_c[x] = static_cast<float>(std::cos(layout.col_lon[x] - l));
    // 100 columns make four runs, the last of 4 columns. The ranges are appended, so f must arrive
    // with both lists empty.
    for (size_t x = 0; x < f->col_c.size(); x += kRun) {
        float lo = f->col_c[x], hi = lo;
        for (size_t i = x; i < x + kRun && i < f->col_c.size(); i++) {
            lo = std::fmin(lo, f->col_c[i]);
            hi = std::fmax(hi, f->col_c[i]);
        }
        f->run_c_min.push_back(lo);
        f->run_c_max.push_back(hi);
    }
}

static void globe_sun(const Layout &layout, double jd, FrameSun *f)
{
    SunState sun = sun_state(jd);
    const double center_lon = layout.follow_sun ? wrap180(sun.subsolar_lon - kGlobeLagBehindSun) : layout.center_lon;
    f->center_lon = center_lon;
    // The sun's direction in view space: x right, y up, z towards the viewer.
    double lat0 = kGlobeLatitude * kPi / 180, d = sun.subsolar_lat * kPi / 180;
    // Wrapping can leave dl a full turn off, which sine and cosine ignore. With dl = 0 and d =
    // lat0 the vector is (0, 0, 1).
    double dl = (sun.subsolar_lon - center_lon) * kPi / 180;
    set_sun(f, std::cos(d) * std::sin(dl),
            std::cos(lat0) * std::sin(d) - std::sin(lat0) * std::cos(d) * std::cos(dl),
            std::sin(lat0) * std::sin(d) + std::cos(lat0) * std::cos(d) * std::cos(dl));
}

static void moon_sun(double jd, FrameSun *f)
{
    MoonState moon = moon_state(jd);
    // Phase angle 0 gives (0, 0, 1), a full disc; 90 degrees with a limb angle of 90 gives (-1, 0,
    // 0), lit from the left.
    double i = moon.phase_angle * kPi / 180, chi = moon.bright_limb_angle * kPi / 180;
    // Position angles run from north through east, and east is on the left
    // of a north-up view of the sky.
    set_sun(f, -std::sin(i) * std::sin(chi), std::sin(i) * std::cos(chi), std::cos(i));
}

void frame_sun(const Layout &layout, double jd, FrameSun *f)
{
    switch (layout.pic.kind) {
    case PictureKind::map:
        map_sun(layout, jd, f);
        break;
    case PictureKind::globe:
        globe_sun(layout, jd, f);
        break;
    case PictureKind::moon:
        moon_sun(jd, f);
        break;
    }
    // Must follow the switch: map_sun replaces bg_srgb, while the other kinds keep what f came
    // with.
    linear_background(f->bg_srgb, f->bg);
}

void frame_sun_with_clouds(const Layout &layout, double jd, FrameSun *f)
{
    frame_sun(layout, jd, f);
    if (layout.pic.kind == PictureKind::moon)
        return;
    // Unix seconds of the Julian day, for the map's age.
    f->clouds = current_cloud_map((jd - 2440587.5) * 86400.0, &f->cloud_fade);
}

} // namespace lumara
