#include "render.h"

#include "astro.h"
#include "shade.h"

#include <cmath>

namespace lumara {

static constexpr double kPi = 3.14159265358979323846;
static constexpr float kNormalScale = 32767.0f;
// Space behind the globe and the moon: near black with a hint of blue, so
// the night side of the disc still reads as a disc.
static const uint8_t kSpace[3] = {3, 4, 10};
static const uint8_t kMapMargin[3] = {0, 0, 0};

const std::vector<PictureSpec> &standard_pictures()
{
    // Heights: Mercator 4:3 (see projection.cpp), Gall-Peters in its true
    // aspect pi/2, Mollweide and equirectangular 2:1 as their whole world
    // needs, the globe on a 4:3 screen.
    static const std::vector<PictureSpec> pictures = {
        {"/earth/mercator/1600.jpg", "mercator", PictureKind::map, Projection::mercator, 1600, 1200},
        {"/earth/peters/1600.jpg", "peters", PictureKind::map, Projection::peters, 1600, 1019},
        {"/earth/mollweide/1600.jpg", "mollweide", PictureKind::map, Projection::mollweide, 1600, 800},
        {"/earth/rectangular/1600.jpg", "rectangular", PictureKind::map, Projection::equirectangular, 1600, 800},
        {"/earth/hemisphere/1600.jpg", "globe", PictureKind::globe, Projection::equirectangular, 1600, 1200},
        {"/moon/800.jpg", "moon", PictureKind::moon, Projection::equirectangular, 800, 800},
    };
    return pictures;
}

PictureSpec scaled_picture(const PictureSpec &spec, int width)
{
    PictureSpec s = spec;
    s.width = width;
    s.height = static_cast<int>(std::lround(static_cast<double>(spec.height) * width / spec.width));
    if (s.height < 1)
        s.height = 1;
    return s;
}

bool load_textures(const std::string &day, const std::string &night, const std::string &moon,
                   Textures *out, std::string *error)
{
    Image img;
    if (!load_jpeg_file(day, &img, error))
        return false;
    out->day = to_linear(img);
    if (!load_jpeg_file(night, &img, error))
        return false;
    out->night = to_linear(img);
    if (!load_jpeg_file(moon, &img, error))
        return false;
    out->moon = to_linear(img);
    return true;
}

static void texel_of(const LinearImage &t, double lat, double lon, double *tx, double *ty)
{
    *tx = (lon + kPi) / (2 * kPi) * t.width;
    *ty = (kPi / 2 - lat) / kPi * t.height;
}

static void normal_of(double lat, double lon, int16_t *n)
{
    n[0] = static_cast<int16_t>(std::lround(std::cos(lat) * std::cos(lon) * kNormalScale));
    n[1] = static_cast<int16_t>(std::lround(std::cos(lat) * std::sin(lon) * kNormalScale));
    n[2] = static_cast<int16_t>(std::lround(std::sin(lat) * kNormalScale));
}

static uint8_t cover_byte(double c)
{
    c = c < 0 ? 0 : c > 1 ? 1 : c;
    return static_cast<uint8_t>(std::lround(c * 255.0));
}

// Share of a pixel inside the Mollweide ellipse, from its signed distance to
// the edge (first-order, good to a small fraction of a pixel).
static double ellipse_cover(double dx, double dy, double a, double b)
{
    double f = (dx * dx) / (a * a) + (dy * dy) / (b * b);
    double g = 2.0 * std::sqrt(dx * dx / (a * a * a * a) + dy * dy / (b * b * b * b));
    if (g < 1e-12)
        return 1.0;
    return 0.5 + (1.0 - f) / g;
}

// Inverse projection that pulls points just outside the Mollweide ellipse
// onto its edge, so edge pixels take the colour of the nearest land or sea.
static void unproject_clamped(Projection p, double u, double v, double *lat, double *lon)
{
    u = u < 0 ? 0 : u > 1 ? 1 : u;
    v = v < 0 ? 0 : v > 1 ? 1 : v;
    if (unproject(p, u, v, lat, lon))
        return;
    double y = 1 - 2 * v;
    double half = std::cos(std::asin(y)) * 0.999999;
    double x = 2 * u - 1;
    x = x < 0 ? -half : half;
    unproject(p, (x + 1) / 2, v, lat, lon);
}

static void build_map(const PictureSpec &spec, const Textures &tex, Layout *out)
{
    LinearImage day = shrink_width(tex.day, spec.width);
    LinearImage night = shrink_width(tex.night, spec.width);
    const int w = spec.width, h = spec.height;
    out->pixels.assign(static_cast<size_t>(w) * h, Layout::Pixel{});
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            Layout::Pixel &p = out->pixels[static_cast<size_t>(y) * w + x];
            // Four samples per pixel finish what the width prefilter began:
            // rows near the poles of Gall-Peters and the ellipse edge squeeze
            // several texels into one pixel.
            float acc_d[3] = {0, 0, 0}, acc_n[3] = {0, 0, 0};
            for (int s = 0; s < 4; s++) {
                double u = (x + 0.25 + 0.5 * (s & 1)) / w;
                double v = (y + 0.25 + 0.5 * (s >> 1)) / h;
                double lat, lon, tx, ty;
                unproject_clamped(spec.projection, u, v, &lat, &lon);
                float cd[3], cn[3];
                texel_of(day, lat, lon, &tx, &ty);
                sample_bilinear(day, tx, ty, cd);
                texel_of(night, lat, lon, &tx, &ty);
                sample_bilinear(night, tx, ty, cn);
                for (int c = 0; c < 3; c++) {
                    acc_d[c] += cd[c] * 0.25f;
                    acc_n[c] += cn[c] * 0.25f;
                }
            }
            for (int c = 0; c < 3; c++) {
                p.day[c] = srgb_encode(acc_d[c]);
                p.night[c] = srgb_encode(acc_n[c]);
            }
            double lat, lon;
            unproject_clamped(spec.projection, (x + 0.5) / w, (y + 0.5) / h, &lat, &lon);
            normal_of(lat, lon, p.normal);
            p.cover = 255;
            if (spec.projection == Projection::mollweide)
                p.cover = cover_byte(ellipse_cover(x + 0.5 - w / 2.0, y + 0.5 - h / 2.0, w / 2.0, h / 2.0));
        }
    }
}

static Image to_srgb(const LinearImage &img)
{
    Image out;
    out.width = img.width;
    out.height = img.height;
    out.rgb.resize(img.rgb.size());
    for (size_t i = 0; i < img.rgb.size(); i++)
        out.rgb[i] = srgb_encode(img.rgb[i]);
    return out;
}

static double globe_radius(const PictureSpec &spec)
{
    double r = 0.45 * spec.height;
    return r < 0.45 * spec.width ? r : 0.45 * spec.width;
}

// Disc position of a pixel centre, in radii, y up; the point is pulled onto
// the rim when it lies outside, and *cover says how much of the pixel is on
// the disc.
static void disc_point(const PictureSpec &spec, double radius, int x, int y,
                       double *dx, double *dy, double *cover)
{
    *dx = (x + 0.5 - spec.width / 2.0) / radius;
    *dy = (spec.height / 2.0 - (y + 0.5)) / radius;
    double r = std::hypot(*dx, *dy);
    *cover = radius * (1.0 - r) + 0.5;
    if (r > 0.999999) {
        *dx *= 0.999999 / r;
        *dy *= 0.999999 / r;
    }
}

static void build_globe(const PictureSpec &spec, const Textures &tex, Layout *out)
{
    double radius = globe_radius(spec);
    int tex_w = static_cast<int>(std::lround(2 * kPi * radius));
    LinearImage day = shrink_width(tex.day, tex_w);
    LinearImage night = shrink_width(tex.night, tex_w);
    out->globe_day = to_srgb(day);
    out->globe_night = to_srgb(night);
    const int w = spec.width, h = spec.height;
    const double lat0 = kGlobeLatitude * kPi / 180.0;
    out->globe.assign(static_cast<size_t>(w) * h, Layout::GlobePixel{});
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            Layout::GlobePixel &g = out->globe[static_cast<size_t>(y) * w + x];
            double dx, dy, cover;
            disc_point(spec, radius, x, y, &dx, &dy, &cover);
            g.cover = cover_byte(cover);
            if (g.cover == 0)
                continue;
            double lat, lon, tx, ty;
            ortho_unproject(lat0, 0.0, dx, dy, &lat, &lon);
            texel_of(day, lat, lon, &tx, &ty);
            int col = static_cast<int>(std::floor(tx)) % day.width;
            int row = static_cast<int>(std::floor(ty));
            g.col = static_cast<uint16_t>(col < 0 ? col + day.width : col);
            g.row = static_cast<uint16_t>(row < 0 ? 0 : row >= day.height ? day.height - 1 : row);
            double dz = std::sqrt(std::fmax(0.0, 1 - dx * dx - dy * dy));
            g.view[0] = static_cast<int16_t>(std::lround(dx * kNormalScale));
            g.view[1] = static_cast<int16_t>(std::lround(dy * kNormalScale));
            g.view[2] = static_cast<int16_t>(std::lround(dz * kNormalScale));
        }
    }
}

static double moon_radius(const PictureSpec &spec)
{
    return 0.475 * (spec.width < spec.height ? spec.width : spec.height);
}

static void build_moon(const PictureSpec &spec, const Textures &tex, Layout *out)
{
    double radius = moon_radius(spec);
    LinearImage moon = shrink_width(tex.moon, static_cast<int>(std::lround(2 * kPi * radius)));
    const int w = spec.width, h = spec.height;
    out->pixels.assign(static_cast<size_t>(w) * h, Layout::Pixel{});
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            Layout::Pixel &p = out->pixels[static_cast<size_t>(y) * w + x];
            double dx, dy, cover;
            disc_point(spec, radius, x, y, &dx, &dy, &cover);
            p.cover = cover_byte(cover);
            if (p.cover == 0)
                continue;
            float acc[3] = {0, 0, 0};
            for (int s = 0; s < 4; s++) {
                double sx = (x + 0.25 + 0.5 * (s & 1) - w / 2.0) / radius;
                double sy = (h / 2.0 - (y + 0.25 + 0.5 * (s >> 1))) / radius;
                double r = std::hypot(sx, sy);
                if (r > 0.999999) {
                    sx *= 0.999999 / r;
                    sy *= 0.999999 / r;
                }
                double sz = std::sqrt(std::fmax(0.0, 1 - sx * sx - sy * sy));
                // Seen from the Earth, lunar east (Mare Crisium) is on the
                // right when north is up.
                double lat = std::asin(sy), lon = std::atan2(sx, sz), tx, ty;
                float c3[3];
                texel_of(moon, lat, lon, &tx, &ty);
                sample_bilinear(moon, tx, ty, c3);
                for (int c = 0; c < 3; c++)
                    acc[c] += c3[c] * 0.25f;
            }
            for (int c = 0; c < 3; c++)
                p.day[c] = srgb_encode(acc[c]);
            double dz = std::sqrt(std::fmax(0.0, 1 - dx * dx - dy * dy));
            p.normal[0] = static_cast<int16_t>(std::lround(dx * kNormalScale));
            p.normal[1] = static_cast<int16_t>(std::lround(dy * kNormalScale));
            p.normal[2] = static_cast<int16_t>(std::lround(dz * kNormalScale));
        }
    }
    out->moon_table.resize(kShadeSteps);
    for (int i = 0; i < kShadeSteps; i++)
        out->moon_table[i] = moon_weight(2.0 * i / (kShadeSteps - 1) - 1.0, 1.0 / radius);
}

bool build_layout(const PictureSpec &spec, const Textures &tex, Layout *out, std::string *error)
{
    if (spec.width < 8 || spec.height < 8 || spec.width > 16384 || spec.height > 16384) {
        *error = std::string("picture size out of range for ") + spec.name;
        return false;
    }
    *out = Layout{};
    out->spec = spec;
    switch (spec.kind) {
    case PictureKind::map:
        build_map(spec, tex, out);
        break;
    case PictureKind::globe:
        build_globe(spec, tex, out);
        break;
    case PictureKind::moon:
        build_moon(spec, tex, out);
        break;
    }
    return true;
}

static void blend_store(float r, float g, float b, uint8_t cover, const float *bg, uint8_t *dst)
{
    if (cover != 255) {
        float a = cover * (1.0f / 255.0f);
        r = r * a + bg[0] * (1 - a);
        g = g * a + bg[1] * (1 - a);
        b = b * a + bg[2] * (1 - a);
    }
    dst[0] = srgb_encode(r);
    dst[1] = srgb_encode(g);
    dst[2] = srgb_encode(b);
}

static void linear_background(const uint8_t *srgb, float *out)
{
    const float *dec = srgb_decode_table();
    for (int c = 0; c < 3; c++)
        out[c] = dec[srgb[c]];
}

static void render_map(const Layout &layout, double jd, Image *out)
{
    SunState sun = sun_state(jd);
    double d = sun.subsolar_lat * kPi / 180, l = sun.subsolar_lon * kPi / 180;
    const float s0 = static_cast<float>(std::cos(d) * std::cos(l) / kNormalScale);
    const float s1 = static_cast<float>(std::cos(d) * std::sin(l) / kNormalScale);
    const float s2 = static_cast<float>(std::sin(d) / kNormalScale);
    const float *dec = srgb_decode_table();
    const ShadeWeights *tab = earth_weight_table();
    float bg[3];
    linear_background(kMapMargin, bg);
    const size_t n = layout.pixels.size();
    uint8_t *dst = out->rgb.data();
    for (size_t i = 0; i < n; i++, dst += 3) {
        const Layout::Pixel &p = layout.pixels[i];
        if (p.cover == 0) {
            dst[0] = kMapMargin[0];
            dst[1] = kMapMargin[1];
            dst[2] = kMapMargin[2];
            continue;
        }
        float c = p.normal[0] * s0 + p.normal[1] * s1 + p.normal[2] * s2;
        ShadeWeights w = tab[shade_index(c)];
        blend_store(dec[p.day[0]] * w.day + dec[p.night[0]] * w.night,
                    dec[p.day[1]] * w.day + dec[p.night[1]] * w.night,
                    dec[p.day[2]] * w.day + dec[p.night[2]] * w.night, p.cover, bg, dst);
    }
}

static int globe_shift(const Layout &layout, double jd, double *center_lon)
{
    SunState sun = sun_state(jd);
    int tw = layout.globe_day.width;
    long shift = std::lround(wrap180(sun.subsolar_lon - kGlobeLagBehindSun) / 360.0 * tw);
    *center_lon = wrap180(shift * 360.0 / tw);
    shift %= tw;
    return static_cast<int>(shift < 0 ? shift + tw : shift);
}

void globe_center(const Layout &layout, double jd, double *lat, double *lon)
{
    *lat = kGlobeLatitude;
    globe_shift(layout, jd, lon);
}

static void render_globe(const Layout &layout, double jd, Image *out)
{
    SunState sun = sun_state(jd);
    double center_lon;
    const int shift = globe_shift(layout, jd, &center_lon);
    // The sun's direction in view space: x right, y up, z towards the viewer.
    double lat0 = kGlobeLatitude * kPi / 180, d = sun.subsolar_lat * kPi / 180;
    double dl = (sun.subsolar_lon - center_lon) * kPi / 180;
    const float s0 = static_cast<float>(std::cos(d) * std::sin(dl) / kNormalScale);
    const float s1 = static_cast<float>((std::cos(lat0) * std::sin(d)
                                         - std::sin(lat0) * std::cos(d) * std::cos(dl)) / kNormalScale);
    const float s2 = static_cast<float>((std::sin(lat0) * std::sin(d)
                                         + std::cos(lat0) * std::cos(d) * std::cos(dl)) / kNormalScale);
    const float *dec = srgb_decode_table();
    const ShadeWeights *tab = earth_weight_table();
    float bg[3];
    linear_background(kSpace, bg);
    const int tw = layout.globe_day.width;
    const uint8_t *day = layout.globe_day.rgb.data();
    const uint8_t *night = layout.globe_night.rgb.data();
    const size_t n = layout.globe.size();
    uint8_t *dst = out->rgb.data();
    for (size_t i = 0; i < n; i++, dst += 3) {
        const Layout::GlobePixel &g = layout.globe[i];
        if (g.cover == 0) {
            dst[0] = kSpace[0];
            dst[1] = kSpace[1];
            dst[2] = kSpace[2];
            continue;
        }
        int col = g.col + shift;
        if (col >= tw)
            col -= tw;
        size_t t = (static_cast<size_t>(g.row) * tw + col) * 3;
        float c = g.view[0] * s0 + g.view[1] * s1 + g.view[2] * s2;
        ShadeWeights w = tab[shade_index(c)];
        blend_store(dec[day[t]] * w.day + dec[night[t]] * w.night,
                    dec[day[t + 1]] * w.day + dec[night[t + 1]] * w.night,
                    dec[day[t + 2]] * w.day + dec[night[t + 2]] * w.night, g.cover, bg, dst);
    }
}

static void render_moon(const Layout &layout, double jd, Image *out)
{
    MoonState moon = moon_state(jd);
    double i = moon.phase_angle * kPi / 180, chi = moon.bright_limb_angle * kPi / 180;
    // Position angles run from north through east, and east is on the left
    // of a north-up view of the sky.
    const float s0 = static_cast<float>(-std::sin(i) * std::sin(chi) / kNormalScale);
    const float s1 = static_cast<float>(std::sin(i) * std::cos(chi) / kNormalScale);
    const float s2 = static_cast<float>(std::cos(i) / kNormalScale);
    const float *dec = srgb_decode_table();
    const float *tab = layout.moon_table.data();
    float bg[3];
    linear_background(kSpace, bg);
    const size_t n = layout.pixels.size();
    uint8_t *dst = out->rgb.data();
    for (size_t k = 0; k < n; k++, dst += 3) {
        const Layout::Pixel &p = layout.pixels[k];
        if (p.cover == 0) {
            dst[0] = kSpace[0];
            dst[1] = kSpace[1];
            dst[2] = kSpace[2];
            continue;
        }
        float c = p.normal[0] * s0 + p.normal[1] * s1 + p.normal[2] * s2;
        float w = tab[shade_index(c)];
        blend_store(dec[p.day[0]] * w, dec[p.day[1]] * w, dec[p.day[2]] * w, p.cover, bg, dst);
    }
}

void render_frame(const Layout &layout, double jd, Image *out)
{
    out->width = layout.spec.width;
    out->height = layout.spec.height;
    out->rgb.resize(static_cast<size_t>(out->width) * out->height * 3);
    switch (layout.spec.kind) {
    case PictureKind::map:
        render_map(layout, jd, out);
        break;
    case PictureKind::globe:
        render_globe(layout, jd, out);
        break;
    case PictureKind::moon:
        render_moon(layout, jd, out);
        break;
    }
}

} // namespace lumara
