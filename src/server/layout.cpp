#include "layout.h"

#include "shade.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <malloc.h>
#include <thread>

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
    return read_texture_file(day, &out->day_file, error) && read_texture_file(night, &out->night_file, error)
           && read_texture_file(moon, &out->moon_file, error);
}

// Decodes a checked file unless a test already set the pixels, then lets
// the compressed bytes go.
static bool decode_once(TextureFile *file, int min_width, Image *img, std::string *error)
{
    if (img->rgb.empty()) {
        if (file->jpeg.empty()) {
            *error = "texture '" + file->path + "' was not loaded";
            return false;
        }
        if (!decode_texture(*file, min_width, img, error))
            return false;
    }
    file->jpeg = std::vector<unsigned char>();
    return true;
}

static void texel_of(int width, int height, double lat, double lon, double *tx, double *ty)
{
    *tx = (lon + kPi) / (2 * kPi) * width;
    *ty = (kPi / 2 - lat) / kPi * height;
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

static double globe_radius(const PictureDef &pic)
{
    double r = 0.45 * pic.height;
    return r < 0.45 * pic.width ? r : 0.45 * pic.width;
}

static double moon_radius(const PictureDef &pic)
{
    return 0.475 * (pic.width < pic.height ? pic.width : pic.height);
}

uint8_t pixel_cover(const Layout &layout, int x, int y)
{
    const PictureDef &pic = layout.pic;
    if (pic.kind == PictureKind::map) {
        if (pic.projection != Projection::mollweide)
            return 255;
        return cover_byte(ellipse_cover(x + 0.5 - pic.width / 2.0, y + 0.5 - pic.height / 2.0, pic.width / 2.0,
                                        pic.height / 2.0));
    }
    double dx = (x + 0.5 - pic.width / 2.0) / layout.radius;
    double dy = (pic.height / 2.0 - (y + 0.5)) / layout.radius;
    return cover_byte(layout.radius * (1.0 - std::hypot(dx, dy)) + 0.5);
}

// Per row, the stretch of pixels the picture covers at all and within it the
// stretch it covers fully. The shapes are convex and symmetric about the
// picture's centre column, so only the left edges are searched, starting
// from where the shape's outline says they are.
static void find_spans(Layout *layout, double half_width_of_shape, double half_height_of_shape)
{
    const int w = layout->pic.width, h = layout->pic.height;
    layout->span_begin.assign(h, 0);
    layout->span_end.assign(h, 0);
    layout->inner_begin.assign(h, 0);
    layout->inner_end.assign(h, 0);
    auto search = [&](int y, int guess, uint8_t at_least) {
        int x = std::clamp(guess, 0, w / 2 + 1);
        if (pixel_cover(*layout, x, y) >= at_least) {
            while (x > 0 && pixel_cover(*layout, x - 1, y) >= at_least)
                x--;
            return x;
        }
        while (x <= w / 2 && pixel_cover(*layout, x, y) < at_least)
            x++;
        return x;
    };
    for (int y = 0; y < h; y++) {
        double t = (y + 0.5 - h / 2.0) / half_height_of_shape;
        double half = t * t < 1 ? half_width_of_shape * std::sqrt(1 - t * t) : 0;
        int guess = static_cast<int>(w / 2.0 - half) - 2;
        int b = search(y, guess, 1);
        if (b > w / 2 || pixel_cover(*layout, b, y) == 0)
            continue;  // nothing of the shape on this row
        int ib = search(y, b, 255);
        layout->span_begin[y] = b;
        layout->span_end[y] = w - b;
        if (ib <= w / 2 && pixel_cover(*layout, ib, y) == 255) {
            layout->inner_begin[y] = ib;
            layout->inner_end[y] = w - ib;
        } else {
            layout->inner_begin[y] = layout->inner_end[y] = w - b;
        }
    }
    // The rims' coverage, so frames need not work it out; rows with no
    // fully covered pixel keep their whole left half.
    layout->rim_row.assign(h + 1, 0);
    layout->rim_cover.clear();
    for (int y = 0; y < h; y++) {
        layout->rim_row[y] = static_cast<uint32_t>(layout->rim_cover.size());
        const int b = layout->span_begin[y], e = layout->span_end[y];
        const int stop = layout->inner_begin[y] < e ? layout->inner_begin[y] : (b + e + 1) / 2;
        for (int x = b; x < stop; x++)
            layout->rim_cover.push_back(pixel_cover(*layout, x, y));
    }
    layout->rim_row[h] = static_cast<uint32_t>(layout->rim_cover.size());
}

static std::vector<uint8_t> tiled(const Image &img)
{
    const size_t tiles = static_cast<size_t>((img.width + 7) / 8) * ((img.height + 7) / 8);
    std::vector<uint8_t> out(tiles * 64 * 3, 0);
    for (int row = 0; row < img.height; row++)
        for (int col = 0; col < img.width; col++)
            std::memcpy(&out[tiled_texel(img.width, row, col)],
                        &img.rgb[(static_cast<size_t>(row) * img.width + col) * 3], 3);
    return out;
}

// The globe's texture width: its circumference in pixels, in whole steps of
// the view's turn.
static int globe_texture_width(const PictureDef &pic)
{
    int w = static_cast<int>(std::lround(2 * kPi * globe_radius(pic)));
    return w - w % 4;
}

static void set_level(Image img, EarthLevel *level, bool night, bool tile = false)
{
    level->width = img.width;
    level->height = img.height;
    (night ? level->night : level->day) = tile ? tiled(img) : std::move(img.rgb);
}

static void add_day(const Image &day, int map_width, int globe_width, EarthTextures *out)
{
    if (globe_width > 0) {
        int w0 = std::min(day.width, globe_width);
        set_level(w0 == day.width && day.height == w0 / 2 ? day : resample(day, w0, w0 / 2), &out->levels[0], false,
                  true);
    }
    Image l1 = resample(day, map_width, map_width / 2);
    set_level(resample(l1, map_width / 2, map_width / 4), &out->levels[2], false);
    set_level(l1, &out->levels[1], false);
}

static void add_night(const Image &night, int map_width, EarthTextures *out)
{
    Image l1 = resample(night, map_width, map_width / 2);
    set_level(resample(l1, map_width / 2, map_width / 4), &out->levels[2], true);
    set_level(l1, &out->levels[1], true);
}

// Builds the levels from decoded maps: level 1 map_width wide, level 0 the
// day map at most globe_width wide (none when globe_width is 0).
static void build_earth_textures(const Image &day, const Image &night, int map_width,
                                 int globe_width, EarthTextures *out)
{
    add_day(day, map_width, globe_width, out);
    add_night(night, map_width, out);
}

// Latitude at height v (0 top, 1 bottom) of a map, from its centre column.
static double latitude_of_row(Projection p, double v)
{
    double lat, lon;
    v = v < 0 ? 0 : v > 1 ? 1 : v;
    unproject(p, 0.5, v, &lat, &lon);
    return lat;
}

// The texture rows a map row stands for, in level 1's linear light: a
// blend of the two nearest rows where the row is thinner than a texel,
// else the average of all it covers. Day in [0, 3w), night in [3w, 6w).
static void vertical_row(const EarthLevel &l1, double t0, double t1, std::vector<float> *out)
{
    const float *dec = srgb_decode_table();
    const int w = l1.width, hgt = l1.height;
    out->assign(static_cast<size_t>(w) * 6, 0.0f);
    auto add = [&](int r, float wt) {
        r = std::clamp(r, 0, hgt - 1);
        const uint8_t *d = &l1.day[static_cast<size_t>(r) * w * 3];
        const uint8_t *n = &l1.night[static_cast<size_t>(r) * w * 3];
        float *o = out->data();
        for (int i = 0; i < 3 * w; i++) {
            o[i] += wt * dec[d[i]];
            o[3 * w + i] += wt * dec[n[i]];
        }
    };
    if (t1 - t0 <= 1.0) {
        double c = (t0 + t1) / 2 - 0.5;
        int r = static_cast<int>(std::floor(c));
        float f = static_cast<float>(c - r);
        add(r, 1 - f);
        add(r + 1, f);
        return;
    }
    for (int r = static_cast<int>(std::floor(t0)); r < t1; r++) {
        double cover = std::fmin(t1, r + 1.0) - std::fmax(t0, static_cast<double>(r));
        if (cover > 1e-9)
            add(r, static_cast<float>(cover / (t1 - t0)));
    }
}

static void build_map(const PictureDef &pic, Layout *out)
{
    const EarthLevel &l1 = out->earth->levels[1];
    const int w = pic.width, h = pic.height;
    const bool mollweide = pic.projection == Projection::mollweide;
    out->row_lat.resize(h);
    out->rows.assign(h, Layout::MapRow{});
    const int steps = mollweide ? 4 * w : w;
    out->col_lon.resize(steps);
    for (int x = 0; x < steps; x++) {
        double lat, lon;
        unproject(mollweide ? Projection::equirectangular : pic.projection, (x + 0.5) / steps, 0.5, &lat, &lon);
        out->col_lon[x] = static_cast<float>(lon);
    }
    if (mollweide) {
        find_spans(out, w / 2.0 + 1, h / 2.0 + 1);
        out->row_lon_step.resize(h);
        out->col_offset.resize(w);
        for (int x = 0; x < w; x++)
            out->col_offset[x] = static_cast<float>(x + 0.5 - w / 2.0);
    }
    const uint8_t *enc = srgb_encode_table();
    auto encode = [&](float v) {
        int i = static_cast<int>(v * (kEncodeSteps - 1) + 0.5f);
        return enc[i < 0 ? 0 : i > kEncodeSteps - 1 ? kEncodeSteps - 1 : i];
    };
    std::vector<float> v, prefix;
    for (int y = 0; y < h; y++) {
        out->row_lat[y] = static_cast<float>(latitude_of_row(pic.projection, (y + 0.5) / h));
        double t0 = (kPi / 2 - latitude_of_row(pic.projection, static_cast<double>(y) / h)) / kPi * l1.height;
        double t1 = (kPi / 2 - latitude_of_row(pic.projection, (y + 1.0) / h)) / kPi * l1.height;
        Layout::MapRow &row = out->rows[y];
        if (!mollweide && t1 - t0 <= 1.0 + 1e-9) {
            double c = (t0 + t1) / 2 - 0.5;
            int r = static_cast<int>(std::floor(c));
            int wt = static_cast<int>(std::lround((c - r) * 256));
            if (wt == 256) {
                r++;
                wt = 0;
            }
            row.r0 = static_cast<uint16_t>(std::clamp(r, 0, l1.height - 1));
            row.r1 = static_cast<uint16_t>(std::clamp(r + 1, 0, l1.height - 1));
            row.weight = static_cast<uint16_t>(row.r0 == row.r1 ? 0 : wt);
            continue;
        }
        vertical_row(l1, t0, t1, &v);
        row.own = static_cast<int64_t>(out->own_rgb.size());
        if (!mollweide) {
            out->own_rgb.resize(out->own_rgb.size() + v.size());
            uint8_t *dst = &out->own_rgb[static_cast<size_t>(row.own)];
            for (size_t i = 0; i < v.size(); i++)
                dst[i] = encode(v[i]);
            continue;
        }
        // A Mollweide row spreads all longitudes over its own width: each
        // pixel averages the texels between its edges, by prefix sums.
        const int x0 = out->span_begin[y], x1 = out->span_end[y], n = x1 - x0;
        const double yn = 1 - 2 * (y + 0.5) / h;
        const double cos_t = std::sqrt(std::fmax(1e-6, 1 - yn * yn));
        out->row_lon_step[y] = static_cast<float>(steps / (w * cos_t));
        if (n <= 0)
            continue;
        const int tw = l1.width;
        prefix.assign(static_cast<size_t>(tw + 1) * 6, 0.0f);
        for (int x = 0; x < tw; x++)
            for (int c = 0; c < 6; c++) {
                float val = c < 3 ? v[static_cast<size_t>(x) * 3 + c] : v[static_cast<size_t>(tw + x) * 3 + c - 3];
                prefix[static_cast<size_t>(x + 1) * 6 + c] = prefix[static_cast<size_t>(x) * 6 + c] + val;
            }
        auto at = [&](double t, int c) {
            int i = static_cast<int>(t);
            i = std::min(i, tw - 1);
            float f = static_cast<float>(t - i);
            return prefix[static_cast<size_t>(i) * 6 + c]
                   + f * (prefix[static_cast<size_t>(i + 1) * 6 + c] - prefix[static_cast<size_t>(i) * 6 + c]);
        };
        out->own_rgb.resize(out->own_rgb.size() + static_cast<size_t>(n) * 6);
        uint8_t *day = &out->own_rgb[static_cast<size_t>(row.own)];
        uint8_t *night = day + static_cast<size_t>(n) * 3;
        for (int x = x0; x < x1; x++) {
            double a = ((2.0 * x / w - 1) / cos_t + 1) / 2 * tw;
            double b = ((2.0 * (x + 1) / w - 1) / cos_t + 1) / 2 * tw;
            a = std::clamp(a, 0.0, static_cast<double>(tw));
            b = std::clamp(b, 0.0, static_cast<double>(tw));
            if (b - a < 1e-3) {
                // Wholly beyond the rim: the texel at the edge.
                a = std::fmin(a, tw - 1e-3);
                b = a + 1e-3;
            }
            for (int c = 0; c < 6; c++) {
                float val = (at(b, c) - at(a, c)) / static_cast<float>(b - a);
                (c < 3 ? day : night)[(x - x0) * 3 + c % 3] = encode(val);
            }
        }
    }
    out->own_rgb.shrink_to_fit();
}

// A point of the disc for pixel coordinates (x, y) (corners or centres), in
// radii, y up, pulled onto the rim when outside.
static void disc_point(const PictureDef &pic, double radius, double x, double y, double *dx, double *dy)
{
    *dx = (x - pic.width / 2.0) / radius;
    *dy = (pic.height / 2.0 - y) / radius;
    double r = std::hypot(*dx, *dy);
    if (r > 0.999999) {
        *dx *= 0.999999 / r;
        *dy *= 0.999999 / r;
    }
}

static void build_globe(const PictureDef &pic, Layout *out)
{
    const EarthTextures &et = *out->earth;
    const int w = pic.width, h = pic.height, half = w / 2;
    out->radius = globe_radius(pic);
    find_spans(out, out->radius + 1, out->radius + 1);
    const double lat0 = kGlobeLatitude * kPi / 180.0;
    // Latitude and longitude of every pixel centre of the right half and
    // the column left of it, for the footprint towards inner neighbours.
    const int cols = w - half + 1;
    std::vector<float> lat(static_cast<size_t>(cols) * h), lon(lat.size());
    for (int y = 0; y < h; y++) {
        // This row's pixels and those its outer neighbour row looks at.
        const int end = std::max({out->span_end[y], out->span_end[std::clamp(y + 1, 0, h - 1)],
                                  out->span_end[std::clamp(y - 1, 0, h - 1)]});
        if (end <= half)
            continue;
        for (int x = half - 1; x < end; x++) {
            double dx, dy, la, lo;
            disc_point(pic, out->radius, x + 0.5, y + 0.5, &dx, &dy);
            ortho_unproject(lat0, 0.0, dx, dy, &la, &lo);
            lat[static_cast<size_t>(y) * cols + (x - half + 1)] = static_cast<float>(la);
            lon[static_cast<size_t>(y) * cols + (x - half + 1)] = static_cast<float>(lo);
        }
    }
    const EarthLevel &l0 = et.levels[0];
    out->globe_row.assign(h, 0);
    out->globe.clear();
    for (int y = 0; y < h; y++) {
        out->globe_row[y] = static_cast<uint32_t>(out->globe.size());
        // Inwards: towards the centre row.
        const int yin = y + 0.5 < h / 2.0 ? y + 1 : y - 1;
        for (int x = half; x < out->span_end[y]; x++) {
            const size_t i = static_cast<size_t>(y) * cols + (x - half + 1);
            double tx, ty, footprint = 0;
            texel_of(l0.width, l0.height, lat[i], lon[i], &tx, &ty);
            const size_t neighbours[2] = {i - 1, static_cast<size_t>(std::clamp(yin, 0, h - 1)) * cols + (x - half + 1)};
            for (size_t j : neighbours) {
                double nx, ny;
                texel_of(l0.width, l0.height, lat[j], lon[j], &nx, &ny);
                footprint = std::fmax(footprint, std::hypot(std::remainder(nx - tx, l0.width), ny - ty));
            }
            int level = 0;
            for (int l = 1; l < EarthTextures::kLevels; l++)
                if (footprint >= static_cast<double>(l0.width) / et.levels[l].width)
                    level = l;
            const EarthLevel &lv = et.levels[level];
            texel_of(lv.width, lv.height, lat[i], lon[i], &tx, &ty);
            int col = static_cast<int>(std::floor(tx)) % lv.width;
            int row = std::clamp(static_cast<int>(std::floor(ty)), 0, lv.height - 1);
            Layout::GlobeTexel g;
            g.row_level = static_cast<uint16_t>(level << 14 | row);
            g.col = static_cast<uint16_t>(col < 0 ? col + lv.width : col);
            out->globe.push_back(g);
        }
    }
    out->globe.shrink_to_fit();
}

static void build_moon(const PictureDef &pic, const Image &moon_src, Layout *out)
{
    out->radius = moon_radius(pic);
    find_spans(out, out->radius + 1, out->radius + 1);
    const int w = pic.width, h = pic.height;
    // A map up to a quarter wider than the disc's circumference is sampled
    // as it is (the four samples a pixel takes cover that); a larger one is
    // shrunk first.
    const int need = static_cast<int>(std::lround(2 * kPi * out->radius));
    const int tw = moon_src.width <= need + need / 4 ? moon_src.width : need;
    Image storage;
    const Image &moon = tw == moon_src.width && moon_src.height == tw / 2
                            ? moon_src
                            : (storage = resample(moon_src, tw, std::max(1, tw / 2)));
    out->day_rgb.assign(static_cast<size_t>(w) * h * 3, 0);
    // Each pixel averages the map at its four corners; a row of corners
    // serves the pixel rows above and below it.
    std::vector<float> upper(static_cast<size_t>(w + 1) * 3), lower(upper.size());
    auto corner_row = [&](int j, int from, int to, std::vector<float> *row) {
        for (int i = from; i <= to; i++) {
            double sx, sy;
            disc_point(pic, out->radius, i, j, &sx, &sy);
            double sz = std::sqrt(std::fmax(0.0, 1 - sx * sx - sy * sy));
            // Seen from the Earth, lunar east (Mare Crisium) is on the
            // right when north is up.
            double lat = std::asin(sy), lon = std::atan2(sx, sz), tx, ty;
            texel_of(moon.width, moon.height, lat, lon, &tx, &ty);
            sample_bilinear(moon, tx, ty, &(*row)[static_cast<size_t>(i) * 3]);
        }
    };
    bool have_upper = false;
    for (int y = 0; y < h; y++) {
        const int b = out->span_begin[y], e = out->span_end[y];
        if (b >= e) {
            have_upper = false;
            continue;
        }
        // The corners along the bottom of this row serve the next row too:
        // cover both rows' spans.
        if (!have_upper)
            corner_row(y, b, e, &upper);
        int from = b, to = e;
        if (y + 1 < h && out->span_begin[y + 1] < out->span_end[y + 1]) {
            from = std::min(from, out->span_begin[y + 1]);
            to = std::max(to, out->span_end[y + 1]);
        }
        corner_row(y + 1, from, to, &lower);
        for (int x = b; x < e; x++)
            for (int c = 0; c < 3; c++) {
                float v = (upper[x * 3 + c] + upper[(x + 1) * 3 + c] + lower[x * 3 + c] + lower[(x + 1) * 3 + c]) / 4;
                out->day_rgb[(static_cast<size_t>(y) * w + x) * 3 + c] = srgb_encode(v);
            }
        upper.swap(lower);
        have_upper = true;
    }
    out->moon_soft = 1.0 / out->radius;
    out->moon_table.resize(kShadeSteps);
    for (int i = 0; i < kShadeSteps; i++)
        out->moon_table[i] = moon_weight(2.0 * i / (kShadeSteps - 1) - 1.0, out->moon_soft);
}

static bool check_size(const PictureDef &pic, std::string *error)
{
    if (pic.width < 8 || pic.height < 8 || pic.width > 16384 || pic.height > 16384) {
        *error = std::string("picture size out of range for ") + pic.name;
        return false;
    }
    return true;
}

static void clean_moon(Image *moon)
{
    // Near the poles the Clementine mosaic breaks into streaks; elsewhere it
    // has black blocks where no data came back. The moon has no black of
    // its own.
    fill_polar_streaks(moon);
    fill_holes(moon, 3);
}

bool build_layout(const PictureDef &pic, const Textures &tex, Layout *out, std::string *error)
{
    if (!check_size(pic, error))
        return false;
    *out = Layout{};
    out->pic = pic;
    switch (pic.kind) {
    case PictureKind::map: {
        auto earth = std::make_shared<EarthTextures>();
        build_earth_textures(tex.day, tex.night, pic.width, 0, earth.get());
        out->earth = earth;
        build_map(pic, out);
        break;
    }
    case PictureKind::globe: {
        auto earth = std::make_shared<EarthTextures>();
        int gw = globe_texture_width(pic);
        build_earth_textures(tex.day, tex.night, std::min(gw, tex.day.width) / 2, gw, earth.get());
        out->earth = earth;
        build_globe(pic, out);
        break;
    }
    case PictureKind::moon:
        build_moon(pic, tex.moon, out);
        break;
    }
    return true;
}

int texture_width_needed(const PictureDef &pic)
{
    switch (pic.kind) {
    case PictureKind::globe:
        return static_cast<int>(std::lround(2 * kPi * globe_radius(pic)));
    case PictureKind::moon:
        return static_cast<int>(std::lround(2 * kPi * moon_radius(pic)));
    case PictureKind::map:
        break;
    }
    return pic.width;
}

// A texture as a test set it, or decoded from its file (which stays).
static bool decoded(const TextureFile &file, const Image &preset, int min_width, Image *out, std::string *error)
{
    if (!preset.rgb.empty()) {
        *out = preset;
        return true;
    }
    if (file.jpeg.empty()) {
        *error = "texture '" + file.path + "' was not loaded";
        return false;
    }
    return decode_texture(file, min_width, out, error);
}

// Halves the last level while the smallest picture still gets at least a
// texel per pixel from the result.
static void add_halves(std::vector<Image> *levels, int smallest_width)
{
    while (levels->back().width / 2 >= std::max(smallest_width, 64) && levels->back().height / 2 >= 32) {
        const Image &last = levels->back();
        levels->push_back(resample(last, last.width / 2, last.height / 2));
    }
}

bool build_earth_source(const Textures &tex, int map_width, int smallest_width,
                        std::shared_ptr<const EarthSource> *out, std::string *error)
{
    auto src = std::make_shared<EarthSource>();
    Image day, night;
    if (!decoded(tex.day_file, tex.day, map_width, &day, error))
        return false;
    fill_dark_sea(&day);
    if (!decoded(tex.night_file, tex.night, map_width, &night, error))
        return false;
    if (night.width != day.width || night.height != day.height)
        night = resample(night, day.width, day.height);
    src->day.push_back(std::move(day));
    src->night.push_back(std::move(night));
    add_halves(&src->day, smallest_width);
    add_halves(&src->night, smallest_width);
    *out = std::move(src);
    return true;
}

bool build_moon_source(const Textures &tex, int width, int smallest_width, std::shared_ptr<const MoonSource> *out,
                       std::string *error)
{
    auto src = std::make_shared<MoonSource>();
    Image moon;
    if (!decoded(tex.moon_file, tex.moon, width, &moon, error))
        return false;
    clean_moon(&moon);
    src->levels.push_back(std::move(moon));
    add_halves(&src->levels, smallest_width);
    *out = std::move(src);
    return true;
}

// Texels (or rows) [a, b) as weights of a few of them: the two nearest,
// linearly, when the stretch is narrower than one, else each by its share.
static Layout::Taps taps_of(double a, double b)
{
    Layout::Taps t;
    constexpr int kOne = 32768;
    if (b - a <= 1.0) {
        const double c = (a + b) / 2 - 0.5, fl = std::floor(c);
        t.first = static_cast<int32_t>(fl);
        t.n = 2;
        t.w[1] = static_cast<uint16_t>(std::lround((c - fl) * kOne));
        t.w[0] = static_cast<uint16_t>(kOne - t.w[1]);
        return t;
    }
    const int first = static_cast<int>(std::floor(a));
    const int last = std::min(static_cast<int>(std::ceil(b)) - 1, first + Layout::Taps::kMax - 1);
    t.first = first;
    int sum = 0, largest = 0;
    for (int i = first; i <= last; i++) {
        const double cover = std::fmin(b, i + 1.0) - std::fmax(a, static_cast<double>(i));
        const int k = i - first;
        t.w[k] = static_cast<uint16_t>(std::lround(std::fmax(0.0, cover) / (b - a) * kOne));
        sum += t.w[k];
        if (t.w[k] > t.w[largest])
            largest = k;
    }
    t.n = static_cast<uint8_t>(last - first + 1);
    t.w[largest] = static_cast<uint16_t>(t.w[largest] + kOne - sum);
    return t;
}

// The coarsest level that still gives the picture a texel per pixel.
static int level_for(const std::vector<Image> &levels, int need)
{
    int l = static_cast<int>(levels.size()) - 1;
    while (l > 0 && levels[l].width < need)
        l--;
    return l;
}

bool build_sampled_layout(const PictureDef &pic, const std::shared_ptr<const EarthSource> &earth,
                          const std::shared_ptr<const MoonSource> &moon, bool fixed_center, double center_lon,
                          Layout *out, std::string *error)
{
    if (!check_size(pic, error))
        return false;
    *out = Layout{};
    out->pic = pic;
    out->center_lon = fixed_center ? center_lon : 0.0;
    out->follow_sun = !fixed_center;
    const int w = pic.width, h = pic.height;
    if (pic.kind == PictureKind::moon) {
        if (!moon || moon->levels.empty()) {
            *error = "no moon map";
            return false;
        }
        out->moon_src = moon;
        out->radius = moon_radius(pic);
        find_spans(out, out->radius + 1, out->radius + 1);
        out->src_level = level_for(moon->levels, texture_width_needed(pic));
        out->moon_soft = 1.0 / out->radius;
        out->moon_table.resize(kShadeSteps);
        for (int i = 0; i < kShadeSteps; i++)
            out->moon_table[i] = moon_weight(2.0 * i / (kShadeSteps - 1) - 1.0, out->moon_soft);
        return true;
    }
    if (!earth || earth->day.empty()) {
        *error = "no Earth maps";
        return false;
    }
    out->earth_src = earth;
    if (pic.kind == PictureKind::globe) {
        out->radius = globe_radius(pic);
        find_spans(out, out->radius + 1, out->radius + 1);
        out->src_level = level_for(earth->day, texture_width_needed(pic));
        return true;
    }
    // The coarsest level still as wide as the map: a pixel then covers
    // less than two texels, a few taps.
    out->src_level = level_for(earth->day, w);
    const Image &day = earth->day[out->src_level];
    const bool mollweide = pic.projection == Projection::mollweide;
    const double shift = center_lon / 360.0;  // of the map's width
    out->row_lat.resize(h);
    out->row_taps.resize(h);
    for (int y = 0; y < h; y++) {
        out->row_lat[y] = static_cast<float>(latitude_of_row(pic.projection, (y + 0.5) / h));
        const double t0 = (kPi / 2 - latitude_of_row(pic.projection, static_cast<double>(y) / h)) / kPi * day.height;
        const double t1 = (kPi / 2 - latitude_of_row(pic.projection, (y + 1.0) / h)) / kPi * day.height;
        out->row_taps[y] = taps_of(t0, t1);
    }
    const int steps = mollweide ? 4 * w : w;
    out->col_lon.resize(steps);
    for (int x = 0; x < steps; x++)
        out->col_lon[x] = static_cast<float>(((x + 0.5) / steps - 0.5 + shift) * 2 * kPi);
    if (mollweide) {
        find_spans(out, w / 2.0 + 1, h / 2.0 + 1);
        out->row_lon_step.resize(h);
        out->col_offset.resize(w);
        for (int x = 0; x < w; x++)
            out->col_offset[x] = static_cast<float>(x + 0.5 - w / 2.0);
        for (int y = 0; y < h; y++) {
            const double yn = 1 - 2 * (y + 0.5) / h;
            out->row_lon_step[y] = static_cast<float>(steps / (w * std::sqrt(std::fmax(1e-6, 1 - yn * yn))));
        }
        return true;
    }
    out->col_taps.resize(w);
    for (int x = 0; x < w; x++) {
        Layout::Taps t = taps_of((static_cast<double>(x) / w + shift) * day.width, ((x + 1.0) / w + shift) * day.width);
        t.first %= day.width;
        if (t.first < 0)
            t.first += day.width;
        out->col_taps[x] = t;
    }
    if (std::all_of(out->col_taps.begin(), out->col_taps.end(), [](const Layout::Taps &t) { return t.n == 2; })) {
        out->col_pos.resize(w);
        out->col_frac.resize(w);
        for (int x = 0; x < w; x++) {
            out->col_pos[x] = static_cast<uint32_t>(out->col_taps[x].first) * 3;
            out->col_frac[x] = static_cast<uint16_t>((out->col_taps[x].w[1] + 64) >> 7);
        }
        const int bytes = 3 * w;
        const size_t chunks = ((bytes + 7) / 8 + 1) / 2 * 2;
        out->chunk_start.assign(chunks, 0);
        out->chunk_pick.assign(chunks * 16, 0);
        out->chunk_frac.assign(chunks * 8, 0);
        for (size_t k = 0; k < chunks; k++) {
            const int j0 = static_cast<int>(k) * 8;
            if (j0 >= bytes)
                break;
            uint8_t *pick = &out->chunk_pick[16 * k], *frac = &out->chunk_frac[8 * k];
            const int64_t start = out->col_pos[j0 / 3];
            bool fits = true;
            for (int i = 0; i < 8 && j0 + i < bytes; i++) {
                const int x = (j0 + i) / 3;
                const int64_t a = out->col_pos[x] + (j0 + i) % 3 - start;
                fits = fits && a >= 0 && a + 3 < 16;
                pick[i] = static_cast<uint8_t>(a & 15);
                pick[8 + i] = static_cast<uint8_t>((a + 3) & 15);
                frac[i] = static_cast<uint8_t>(std::min<int>(out->col_frac[x], 255));
                // A weight of 256 (all the second texel) does not fit a
                // byte: the second texel then stands in for the first.
                if (out->col_frac[x] == 256)
                    pick[i] = pick[8 + i];
            }
            out->chunk_start[k] = fits ? static_cast<uint32_t>(start) : Layout::kNoWindow;
        }
    }
    return true;
}

bool build_layouts(const std::vector<PictureDef> &defs, Textures *tex, std::vector<Layout> *out,
                   std::string *error)
{
    out->assign(defs.size(), Layout{});
    int map_width = 0, globe_width = 0, moon_width = 0;
    for (const PictureDef &pic : defs) {
        if (!check_size(pic, error))
            return false;
        if (pic.kind == PictureKind::map && map_width == 0)
            map_width = pic.width;
        if (pic.kind == PictureKind::globe)
            globe_width = std::max(globe_width, globe_texture_width(pic));
        if (pic.kind == PictureKind::moon)
            moon_width = std::max(moon_width, static_cast<int>(std::lround(2 * kPi * moon_radius(pic))));
    }
    if (map_width == 0)
        map_width = std::max(16, globe_width / 2);
    // The moon on a second thread while the Earth's maps are decoded and
    // prefiltered one at a time.
    std::string moon_error;
    bool moon_ok = true;
    std::thread moon_thread([&] {
        if (moon_width == 0)
            return;
        moon_ok = decode_once(&tex->moon_file, moon_width, &tex->moon, &moon_error);
        if (!moon_ok)
            return;
        clean_moon(&tex->moon);
        for (size_t i = 0; i < defs.size(); i++)
            if (defs[i].kind == PictureKind::moon) {
                (*out)[i].pic = defs[i];
                build_moon(defs[i], tex->moon, &(*out)[i]);
            }
        tex->moon = Image{};
    });
    auto earth = std::make_shared<EarthTextures>();
    bool ok = decode_once(&tex->day_file, std::max(map_width, globe_width), &tex->day, error);
    if (ok) {
        fill_dark_sea(&tex->day);
        add_day(tex->day, map_width, globe_width, earth.get());
        tex->day = Image{};
        ok = decode_once(&tex->night_file, map_width, &tex->night, error);
    }
    if (ok) {
        add_night(tex->night, map_width, earth.get());
        tex->night = Image{};
    }
    moon_thread.join();
    if (!ok)
        return false;
    if (!moon_ok) {
        *error = moon_error;
        return false;
    }
    // The maps and the globe share the levels; the globe's table on the
    // second thread.
    std::vector<size_t> earth_pics;
    for (size_t i = 0; i < defs.size(); i++)
        if (defs[i].kind == PictureKind::globe)
            earth_pics.push_back(i);
    for (size_t i = 0; i < defs.size(); i++)
        if (defs[i].kind == PictureKind::map)
            earth_pics.push_back(i);
    auto work = [&](size_t first) {
        for (size_t k = first; k < earth_pics.size(); k += 2) {
            size_t i = earth_pics[k];
            Layout &l = (*out)[i];
            l.pic = defs[i];
            l.earth = earth;
            if (defs[i].kind == PictureKind::globe) {
                build_globe(defs[i], &l);
            } else if (defs[i].width == map_width) {
                build_map(defs[i], &l);
            } else {
                l.earth = nullptr;  // reported below
            }
        }
    };
    std::thread other(work, 1);
    work(0);
    other.join();
    for (size_t i = 0; i < defs.size(); i++)
        if (defs[i].kind != PictureKind::moon && !(*out)[i].earth) {
            *error = std::string("maps of different widths are not supported: ") + defs[i].name;
            return false;
        }
    malloc_trim(0);
    return true;
}

} // namespace lumara
