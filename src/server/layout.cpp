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

// Latitude at height v (0 top, 1 bottom) of a map, from its centre column.
static double latitude_of_row(Projection p, double v)
{
    double lat, lon;
    v = v < 0 ? 0 : v > 1 ? 1 : v;
    unproject(p, 0.5, v, &lat, &lon);
    return lat;
}

static bool check_size(const PictureDef &pic, std::string *error)
{
    if (pic.width < 8 || pic.height < 8 || pic.width > 16384 || pic.height > 16384) {
        *error = std::string("picture size out of range for ") + pic.name;
        return false;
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

static void build_moon_layout(const std::shared_ptr<const MoonSource> &moon, Layout *out)
{
    out->moon_src = moon;
    out->radius = moon_radius(out->pic);
    find_spans(out, out->radius + 1, out->radius + 1);
    int l = static_cast<int>(moon->levels.size()) - 1;
    while (l > 0 && moon->width_of(l) < texture_width_needed(out->pic))
        l--;
    out->src_level = l;
    out->moon_soft = 1.0 / out->radius;
    out->moon_table.resize(kShadeSteps);
    for (int i = 0; i < kShadeSteps; i++)
        out->moon_table[i] = moon_weight(2.0 * i / (kShadeSteps - 1) - 1.0, out->moon_soft);
}

static void build_globe_layout(Layout *out)
{
    out->radius = globe_radius(out->pic);
    find_spans(out, out->radius + 1, out->radius + 1);
    out->src_level = level_for(out->earth_src->day, texture_width_needed(out->pic));
}

// Where every column blends two texels: the same blends eight bytes of a
// row at a time (see Layout::chunk_start).
static void build_column_chunks(Layout *out)
{
    const int w = out->pic.width;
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

// Maps: the texture rows and columns each row and column of pixels
// takes, centred on center_lon.
static void build_map_layout(double center_lon, Layout *out)
{
    const PictureDef &pic = out->pic;
    const std::shared_ptr<const EarthSource> &earth = out->earth_src;
    const int w = pic.width, h = pic.height;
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
        return;
    }
    // A level exactly as wide as the map, centred on a whole texel: each
    // column is one texel, the row only turned round the world.
    const double turn = shift * w;
    if (day.width == w && std::fabs(turn - std::round(turn)) < 1e-9) {
        out->col_turn = static_cast<int>(((static_cast<long>(std::lround(turn)) % w) + w) % w);
        out->col_whole = true;
        return;
    }
    out->col_taps.resize(w);
    for (int x = 0; x < w; x++) {
        Layout::Taps t = taps_of((static_cast<double>(x) / w + shift) * day.width, ((x + 1.0) / w + shift) * day.width);
        t.first %= day.width;
        if (t.first < 0)
            t.first += day.width;
        out->col_taps[x] = t;
    }
    if (std::all_of(out->col_taps.begin(), out->col_taps.end(), [](const Layout::Taps &t) { return t.n == 2; }))
        build_column_chunks(out);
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
    if (pic.kind == PictureKind::moon) {
        if (!moon || moon->levels.empty()) {
            *error = "no moon map";
            return false;
        }
        build_moon_layout(moon, out);
        return true;
    }
    if (!earth || earth->day.empty()) {
        *error = "no Earth maps";
        return false;
    }
    out->earth_src = earth;
    if (pic.kind == PictureKind::globe)
        build_globe_layout(out);
    else
        build_map_layout(center_lon, out);
    return true;
}

// The width of texture each kind of picture in defs needs at most and at
// least (0 when there is none of that kind).
struct TextureNeeds {
    int earth = 0, smallest_earth = 1 << 30;
    int moon = 0, smallest_moon = 1 << 30;
    std::vector<int> map_widths;
};

static TextureNeeds texture_needs(const std::vector<PictureDef> &defs)
{
    TextureNeeds n;
    for (const PictureDef &pic : defs) {
        const int need = texture_width_needed(pic);
        if (pic.kind == PictureKind::moon) {
            n.moon = std::max(n.moon, need);
            n.smallest_moon = std::min(n.smallest_moon, need);
        } else {
            n.earth = std::max(n.earth, need);
            n.smallest_earth = std::min(n.smallest_earth, need);
            if (pic.kind == PictureKind::map)
                n.map_widths.push_back(pic.width);
        }
    }
    return n;
}

bool build_layouts(const std::vector<PictureDef> &defs, const Textures &tex, std::vector<Layout> *out,
                   std::string *error)
{
    out->assign(defs.size(), Layout{});
    for (const PictureDef &pic : defs)
        if (!check_size(pic, error))
            return false;
    const TextureNeeds need = texture_needs(defs);
    // The moon on a second thread while the Earth's maps are decoded.
    std::shared_ptr<const MoonSource> moon;
    std::string moon_error;
    bool moon_ok = true;
    std::thread moon_thread([&] {
        if (need.moon > 0)
            moon_ok = build_moon_source(tex, need.moon, need.smallest_moon, &moon, &moon_error);
    });
    std::shared_ptr<const EarthSource> earth;
    const bool earth_ok = need.earth == 0 || build_earth_source(tex, need.earth, need.smallest_earth, &earth, error,
                                                                     need.map_widths);
    moon_thread.join();
    if (!earth_ok)
        return false;
    if (!moon_ok) {
        *error = moon_error;
        return false;
    }
    for (size_t i = 0; i < defs.size(); i++)
        if (!build_sampled_layout(defs[i], earth, moon, false, 0.0, &(*out)[i], error))
            return false;
    malloc_trim(0);
    return true;
}

bool build_layout(const PictureDef &pic, const Textures &tex, Layout *out, std::string *error)
{
    std::vector<Layout> one;
    if (!build_layouts({pic}, tex, &one, error))
        return false;
    *out = std::move(one[0]);
    return true;
}

} // namespace lumara
