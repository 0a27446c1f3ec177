#include "layout.h"

#include "shade.h"

#include <cmath>
#include <cstring>

namespace lumara {

static constexpr double kPi = 3.14159265358979323846;

const std::vector<PictureDef> &standard_pictures()
{
    // Heights: Mercator 4:3 (see projection.cpp), Gall-Peters in its true
    // aspect pi/2, Mollweide and equirectangular 2:1 as their whole world
    // needs, the globe on a 4:3 screen.
    static const std::vector<PictureDef> pictures = {
        {"/earth/mercator/1600.jpg", "mercator", PictureKind::map, Projection::mercator, 1600, 1200},
        {"/earth/peters/1600.jpg", "peters", PictureKind::map, Projection::peters, 1600, 1019},
        {"/earth/mollweide/1600.jpg", "mollweide", PictureKind::map, Projection::mollweide, 1600, 800},
        {"/earth/rectangular/1600.jpg", "rectangular", PictureKind::map, Projection::equirectangular, 1600, 800},
        {"/earth/hemisphere/1600.jpg", "globe", PictureKind::globe, Projection::equirectangular, 1600, 1200},
        {"/moon/800.jpg", "moon", PictureKind::moon, Projection::equirectangular, 800, 800},
    };
    return pictures;
}

PictureDef scaled_picture(const PictureDef &pic, int width)
{
    PictureDef s = pic;
    s.width = width;
    s.height = static_cast<int>(std::lround(static_cast<double>(pic.height) * width / pic.width));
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
    // The Clementine mosaic has black blocks where no data came back; the
    // moon has no black of its own.
    fill_holes(&img, 3);
    out->moon = to_linear(img);
    return true;
}

// The texture at most `width` texels wide: the source itself when it is no
// wider, else a shrunk copy kept in *storage.
static const LinearImage &at_most(const LinearImage &src, int width, LinearImage *storage)
{
    if (width >= src.width)
        return src;
    *storage = shrink_width(src, width);
    return *storage;
}

void shrink_for_maps(Textures *tex, int width)
{
    tex->map_day = shrink_width(tex->day, width);
    tex->map_night = shrink_width(tex->night, width);
}

static void texel_of(const LinearImage &t, double lat, double lon, double *tx, double *ty)
{
    *tx = (lon + kPi) / (2 * kPi) * t.width;
    *ty = (kPi / 2 - lat) / kPi * t.height;
}

static bool separable(Projection p)
{
    return p != Projection::mollweide;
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

static void build_map(const PictureDef &pic, const Textures &tex, Layout *out)
{
    const bool shared = tex.map_day.width == pic.width && tex.map_night.width == pic.width;
    LinearImage own_day, own_night;
    if (!shared) {
        own_day = shrink_width(tex.day, pic.width);
        own_night = shrink_width(tex.night, pic.width);
    }
    const LinearImage &day = shared ? tex.map_day : own_day;
    const LinearImage &night = shared ? tex.map_night : own_night;
    const int w = pic.width, h = pic.height;
    const size_t n = static_cast<size_t>(w) * h;
    out->day_rgb.assign(n * 3, 0);
    out->night_rgb.assign(n * 3, 0);
    out->cover.assign(n, 255);
    const bool sep = separable(pic.projection);
    out->row_lat.resize(h);
    for (int y = 0; y < h; y++) {
        double lat, lon;
        unproject(pic.projection, 0.5, (y + 0.5) / h, &lat, &lon);
        out->row_lat[y] = static_cast<float>(lat);
    }
    // Columns of a separable map each have one longitude. Mollweide's rows
    // stretch differently, so each pixel keeps an index into a longitude
    // grid four times finer than the equator's pixels (an eighth of a pixel).
    const int steps = sep ? w : 4 * w;
    out->col_lon.resize(steps);
    for (int x = 0; x < steps; x++) {
        double lat, lon;
        unproject(Projection::equirectangular, (x + 0.5) / steps, 0.5, &lat, &lon);
        if (sep)
            unproject(pic.projection, (x + 0.5) / w, 0.5, &lat, &lon);
        out->col_lon[x] = static_cast<float>(lon);
    }
    if (!sep)
        out->lon_index.assign(static_cast<size_t>(w) * h, 0);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const size_t i = static_cast<size_t>(y) * w + x;
            // Four samples per pixel finish what the width prefilter began:
            // rows near the poles of Gall-Peters and the ellipse edge squeeze
            // several texels into one pixel.
            float acc_d[3] = {0, 0, 0}, acc_n[3] = {0, 0, 0};
            for (int s = 0; s < 4; s++) {
                double u = (x + 0.25 + 0.5 * (s & 1)) / w;
                double v = (y + 0.25 + 0.5 * (s >> 1)) / h;
                double lat, lon, tx, ty;
                unproject_clamped(pic.projection, u, v, &lat, &lon);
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
                out->day_rgb[i * 3 + c] = srgb_encode(acc_d[c]);
                out->night_rgb[i * 3 + c] = srgb_encode(acc_n[c]);
            }
            if (!sep) {
                double lat, lon;
                unproject_clamped(pic.projection, (x + 0.5) / w, (y + 0.5) / h, &lat, &lon);
                long k = std::lround((lon + kPi) / (2 * kPi) * steps - 0.5);
                out->lon_index[i] = static_cast<uint16_t>(k < 0 ? 0 : k >= steps ? steps - 1 : k);
            }
            if (pic.projection == Projection::mollweide)
                out->cover[i] = cover_byte(ellipse_cover(x + 0.5 - w / 2.0, y + 0.5 - h / 2.0, w / 2.0, h / 2.0));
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
        out.rgb[i] = srgb_encode(img.rgb[i] / kLinearFull);
    return out;
}

static double globe_radius(const PictureDef &pic)
{
    double r = 0.45 * pic.height;
    return r < 0.45 * pic.width ? r : 0.45 * pic.width;
}

// Disc position of a pixel centre, in radii, y up; the point is pulled onto
// the rim when it lies outside, and *cover says how much of the pixel is on
// the disc.
static void disc_point(const PictureDef &pic, double radius, int x, int y,
                       double *dx, double *dy, double *cover)
{
    *dx = (x + 0.5 - pic.width / 2.0) / radius;
    *dy = (pic.height / 2.0 - (y + 0.5)) / radius;
    double r = std::hypot(*dx, *dy);
    *cover = radius * (1.0 - r) + 0.5;
    if (r > 0.999999) {
        *dx *= 0.999999 / r;
        *dy *= 0.999999 / r;
    }
}

// The lookups of one row of the picture wander across texture rows, so the
// texture is stored in 8 x 8 tiles with day and night side by side in each
// texel: neighbouring lookups then share cache lines.
static void tile_level(const LinearImage &day, const LinearImage &night, Layout::GlobeLevel *level)
{
    Image d = to_srgb(day), n = to_srgb(night);
    level->width = d.width;
    level->height = d.height;
    level->tiles_across = (d.width + 7) / 8;
    level->tex.assign(static_cast<size_t>(level->tiles_across) * ((d.height + 7) / 8) * 64 * 6, 0);
    for (int row = 0; row < d.height; row++) {
        for (int col = 0; col < d.width; col++) {
            size_t src = (static_cast<size_t>(row) * d.width + col) * 3;
            uint8_t *dst = &level->tex[globe_texel(level->tiles_across, row, col)];
            std::memcpy(dst, &d.rgb[src], 3);
            std::memcpy(dst + 3, &n.rgb[src], 3);
        }
    }
}

// How many full-size texels one pixel at (dx, dy) on the disc spans: the
// larger of the steps to its right and downward neighbours.
static double globe_footprint(double lat0, double radius, double dx, double dy, const LinearImage &tex)
{
    double lat, lon, tx, ty, best = 0;
    ortho_unproject(lat0, 0.0, dx, dy, &lat, &lon);
    texel_of(tex, lat, lon, &tx, &ty);
    const double steps[2][2] = {{-1, 0}, {0, 1}};
    for (const auto &st : steps) {
        // Step inwards, so that the neighbour stays on the disc.
        double nx = dx + st[0] * (dx > 0 ? 1 : -1) / radius, ny = dy + st[1] * (dy > 0 ? -1 : 1) / radius;
        double nlat, nlon, ntx, nty;
        if (!ortho_unproject(lat0, 0.0, nx, ny, &nlat, &nlon))
            continue;
        texel_of(tex, nlat, nlon, &ntx, &nty);
        double du = std::remainder(ntx - tx, tex.width), dv = nty - ty;
        best = std::fmax(best, std::hypot(du, dv));
    }
    return best;
}

static void build_globe(const PictureDef &pic, const Textures &tex, Layout *out)
{
    double radius = globe_radius(pic);
    int tex_w = static_cast<int>(std::lround(2 * kPi * radius));
    // Level widths halve exactly, and the view turns in steps that are whole
    // texels on every level.
    tex_w -= tex_w % (1 << (Layout::kGlobeLevels - 1));
    LinearImage day_storage, night_storage;
    const LinearImage &day = at_most(tex.day, tex_w, &day_storage);
    const LinearImage &night = at_most(tex.night, tex_w, &night_storage);
    tile_level(day, night, &out->globe_levels[0]);
    LinearImage half_day = halve(day), half_night = halve(night);
    tile_level(half_day, half_night, &out->globe_levels[1]);
    tile_level(halve(half_day), halve(half_night), &out->globe_levels[2]);
    const int w = pic.width, h = pic.height;
    const double lat0 = kGlobeLatitude * kPi / 180.0;
    out->globe.assign(static_cast<size_t>(w) * h, Layout::GlobePixel{});
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            Layout::GlobePixel &g = out->globe[static_cast<size_t>(y) * w + x];
            double dx, dy, cover;
            disc_point(pic, radius, x, y, &dx, &dy, &cover);
            g.cover = cover_byte(cover);
            if (g.cover == 0)
                continue;
            double footprint = globe_footprint(lat0, radius, dx, dy, day);
            g.level = footprint >= 4 ? 2 : footprint >= 2 ? 1 : 0;
            const Layout::GlobeLevel &lv = out->globe_levels[g.level];
            double lat, lon, tx, ty;
            ortho_unproject(lat0, 0.0, dx, dy, &lat, &lon);
            texel_of(day, lat, lon, &tx, &ty);
            int col = static_cast<int>(std::floor(tx / (1 << g.level))) % lv.width;
            int row = static_cast<int>(std::floor(ty / (1 << g.level)));
            g.col = static_cast<uint16_t>(col < 0 ? col + lv.width : col);
            g.row = static_cast<uint16_t>(row < 0 ? 0 : row >= lv.height ? lv.height - 1 : row);
            double dz = std::sqrt(std::fmax(0.0, 1 - dx * dx - dy * dy));
            g.view[0] = static_cast<int16_t>(std::lround(dx * kNormalScale));
            g.view[1] = static_cast<int16_t>(std::lround(dy * kNormalScale));
            g.view[2] = static_cast<int16_t>(std::lround(dz * kNormalScale));
        }
    }
}

static double moon_radius(const PictureDef &pic)
{
    return 0.475 * (pic.width < pic.height ? pic.width : pic.height);
}

static void build_moon(const PictureDef &pic, const Textures &tex, Layout *out)
{
    double radius = moon_radius(pic);
    LinearImage storage;
    const LinearImage &moon = at_most(tex.moon, static_cast<int>(std::lround(2 * kPi * radius)), &storage);
    const int w = pic.width, h = pic.height;
    out->day_rgb.assign(static_cast<size_t>(w) * h * 3, 0);
    out->cover.assign(static_cast<size_t>(w) * h, 0);
    out->normals.assign(static_cast<size_t>(w) * h * 3, 0);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const size_t i = static_cast<size_t>(y) * w + x;
            int16_t *normal = &out->normals[(static_cast<size_t>(y) * w + x) * 3];
            double dx, dy, cover;
            disc_point(pic, radius, x, y, &dx, &dy, &cover);
            out->cover[i] = cover_byte(cover);
            if (out->cover[i] == 0)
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
                out->day_rgb[i * 3 + c] = srgb_encode(acc[c]);
            double dz = std::sqrt(std::fmax(0.0, 1 - dx * dx - dy * dy));
            normal[0] = static_cast<int16_t>(std::lround(dx * kNormalScale));
            normal[1] = static_cast<int16_t>(std::lround(dy * kNormalScale));
            normal[2] = static_cast<int16_t>(std::lround(dz * kNormalScale));
        }
    }
    out->moon_soft = 1.0 / radius;
    out->moon_table.resize(kShadeSteps);
    for (int i = 0; i < kShadeSteps; i++)
        out->moon_table[i] = moon_weight(2.0 * i / (kShadeSteps - 1) - 1.0, out->moon_soft);
}

// Per row, the stretch of pixels the picture covers at all (the rest is
// background, filled without looking at the layout) and within it the
// stretch it covers fully (no blending with the background there).
static void find_spans(Layout *layout)
{
    const int w = layout->pic.width, h = layout->pic.height;
    layout->span_begin.assign(h, 0);
    layout->span_end.assign(h, 0);
    layout->inner_begin.assign(h, 0);
    layout->inner_end.assign(h, 0);
    for (int y = 0; y < h; y++) {
        int b = w, e = 0, ib = w, ie = 0;
        for (int x = 0; x < w; x++) {
            size_t i = static_cast<size_t>(y) * w + x;
            uint8_t c = layout->pic.kind == PictureKind::globe ? layout->globe[i].cover : layout->cover[i];
            if (c != 0) {
                b = x < b ? x : b;
                e = x + 1;
            }
            if (c == 255) {
                ib = x < ib ? x : ib;
                ie = x + 1;
            }
        }
        layout->span_begin[y] = b < e ? b : 0;
        layout->span_end[y] = b < e ? e : 0;
        // Convex shapes: everything between the first and the last fully
        // covered pixel is fully covered too.
        layout->inner_begin[y] = ib < ie ? ib : layout->span_end[y];
        layout->inner_end[y] = ib < ie ? ie : layout->span_end[y];
    }
}

bool build_layout(const PictureDef &pic, const Textures &tex, Layout *out, std::string *error)
{
    if (pic.width < 8 || pic.height < 8 || pic.width > 16384 || pic.height > 16384) {
        *error = std::string("picture size out of range for ") + pic.name;
        return false;
    }
    *out = Layout{};
    out->pic = pic;
    switch (pic.kind) {
    case PictureKind::map:
        build_map(pic, tex, out);
        break;
    case PictureKind::globe:
        build_globe(pic, tex, out);
        break;
    case PictureKind::moon:
        build_moon(pic, tex, out);
        break;
    }
    if (pic.kind != PictureKind::map || pic.projection == Projection::mollweide)
        find_spans(out);
    return true;
}

} // namespace lumara
