#include "astro.h"
#include "encode.h"
#include "render.h"
#include "shade.h"
#include "picture_decode.h"
#include "server_support.h"
#include "test_support.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace lumara;

static constexpr double kPi = 3.14159265358979323846;

struct Rgb {
    uint8_t r, g, b;
};

// A plain texture of one colour, with an optional patch of another colour
// around (lat, lon) in degrees.
static Image flat_texture(Rgb base, Rgb patch = {0, 0, 0}, double lat = 0, double lon = 0,
                          double radius = -1)
{
    Image t;
    t.width = 720;
    t.height = 360;
    t.rgb.resize(720 * 360 * 3);
    for (int y = 0; y < 360; y++) {
        for (int x = 0; x < 720; x++) {
            double tlat = 90 - (y + 0.5) / 2, tlon = (x + 0.5) / 2 - 180;
            bool in = std::fabs(tlat - lat) < radius && std::fabs(wrap180(tlon - lon)) < radius;
            Rgb c = in ? patch : base;
            uint8_t *p = &t.rgb[(static_cast<size_t>(y) * 720 + x) * 3];
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
    }
    return t;
}

static const uint8_t *pixel(const Image &img, int x, int y)
{
    return &img.rgb[(static_cast<size_t>(y) * img.width + x) * 3];
}

static void expect_colour(const Image &img, int x, int y, Rgb want, int tol, const char *what)
{
    const uint8_t *p = pixel(img, x, y);
    EXPECT_NEAR(p[0], want.r, tol) << what;
    EXPECT_NEAR(p[1], want.g, tol) << what;
    EXPECT_NEAR(p[2], want.b, tol) << what;
}

static PictureDef equirect(int width)
{
    return scaled_picture(standard_pictures()[3], width);
}

static Image render_with(const PictureDef &pic, const Textures &tex, double t)
{
    Layout layout;
    std::string error;
    EXPECT_TRUE(build_layout(pic, tex, &layout, &error)) << error;
    Image img;
    render_frame(layout, julian_day(t), &img);
    return img;
}

static const Rgb kDay = {190, 150, 110};
static const Rgb kNight = {8, 10, 30};
static const Rgb kCity = {255, 230, 160};

TEST(Shading, SubsolarPointIsDayAntipodeIsNightWithLights)
{
    const double t = at("2024-03-20T12:00Z");
    SunState sun = sun_state(julian_day(t));
    double alat = -sun.subsolar_lat, alon = wrap180(sun.subsolar_lon + 180);
    Textures tex;
    tex.day = flat_texture(kDay);
    tex.night = flat_texture(kNight, kCity, alat, alon, 5);
    Image img = render_with(equirect(720), tex, t);
    auto px = [](double lat, double lon, int *x, int *y) {
        *x = static_cast<int>((lon + 180) * 2);
        *y = static_cast<int>((90 - lat) * 2);
    };
    int x, y;
    px(sun.subsolar_lat, sun.subsolar_lon, &x, &y);
    expect_colour(img, x, y, kDay, 2, "subsolar point");
    px(alat, alon, &x, &y);
    expect_colour(img, x, y, kCity, 2, "city at the antipode");
    px(alat + 30, alon, &x, &y);
    expect_colour(img, x, y, kNight, 2, "dark country beside it");
}

// Wherever the sun is more than the band's half-width above the horizon,
// the night map must not show through, and below it the day map must not;
// inside the band both do. Checked on every map projection.
TEST(Shading, TwilightBandSitsWhereCosZenithSays)
{
    const double t = at("2024-06-20T20:51Z");
    SunState sun = sun_state(julian_day(t));
    Textures a, day_b, night_b;
    a.day = flat_texture(kDay);
    a.night = flat_texture(kNight);
    day_b.day = flat_texture({255, 255, 255});
    day_b.night = a.night;
    night_b.day = a.day;
    night_b.night = flat_texture({255, 255, 255});
    const double d = sun.subsolar_lat * kPi / 180;
    // Each map's pixels, through its own inverse projection; pixels near the
    // Mollweide rim blend with the margin and are left out.
    const int picks[] = {0, 1, 2, 3};
    for (int k : picks) {
        PictureDef pic = scaled_picture(standard_pictures()[k], 720);
        Image ia = render_with(pic, a, t), ib = render_with(pic, day_b, t), in = render_with(pic, night_b, t);
        int day_only = 0, night_only = 0, band = 0;
        // Supersampling and the shading table's step blur the band's edges
        // by well under half a degree of solar altitude.
        const double margin = 0.45;
        for (int y = 0; y < pic.height; y++) {
            for (int x = 0; x < pic.width; x++) {
                double lat, lon, l2, o2;
                auto inside = [&](double dx, double dy) {
                    return unproject(pic.projection, (x + 0.5 + dx) / pic.width, (y + 0.5 + dy) / pic.height,
                                     &l2, &o2);
                };
                if (!inside(-1, -1) || !inside(1, -1) || !inside(-1, 1) || !inside(1, 1))
                    continue;
                unproject(pic.projection, (x + 0.5) / pic.width, (y + 0.5) / pic.height, &lat, &lon);
                double sin_h = std::sin(lat) * std::sin(d)
                               + std::cos(lat) * std::cos(d) * std::cos(lon - sun.subsolar_lon * kPi / 180);
                double h = std::asin(sin_h) * 180 / kPi;
                bool same_day = std::memcmp(pixel(ia, x, y), pixel(ib, x, y), 3) == 0;
                bool same_night = std::memcmp(pixel(ia, x, y), pixel(in, x, y), 3) == 0;
                if (h > kTwilightHalfWidth + margin) {
                    day_only++;
                    ASSERT_TRUE(same_night) << pic.name << ": night shows at altitude " << h;
                } else if (h < -kTwilightHalfWidth - margin) {
                    night_only++;
                    ASSERT_TRUE(same_day) << pic.name << ": day shows at altitude " << h;
                } else if (std::fabs(h) < kTwilightHalfWidth - 2) {
                    band++;
                    ASSERT_FALSE(same_day) << pic.name << ": day missing at altitude " << h;
                    ASSERT_FALSE(same_night) << pic.name << ": night missing at altitude " << h;
                }
            }
        }
        EXPECT_GT(day_only, 10000) << pic.name;
        EXPECT_GT(night_only, 10000) << pic.name;
        EXPECT_GT(band, 1000) << pic.name;
    }
}

TEST(Shading, WeightsAcrossTheSky)
{
    struct Case {
        double altitude;
        double day_min, day_max, night_min, night_max;
    } cases[] = {
        {90, 1.0, 1.0, 0.0, 0.0},      // sun overhead: all day map
        {30, 0.5, 0.55, 0.0, 0.0},     // lit by cos Z = sin 30
        {7, 0.1, 0.2, 0.0, 0.0},       // above the band
        {0, 0.02, 0.05, 0.15, 0.2},    // mid-band: half day, lights not yet up
        {-2, 0.0, 0.03, 0.2, 0.3},
        {-9, 0.0, 0.0, 0.6, 0.95},     // lights coming up
        {-20, 0.0, 0.0, 1.0, 1.0},     // dark: all lights
    };
    for (const Case &c : cases) {
        ShadeWeights w = earth_weights(std::sin(c.altitude * kPi / 180));
        EXPECT_GE(w.day, c.day_min - 1e-6) << c.altitude;
        EXPECT_LE(w.day, c.day_max + 1e-6) << c.altitude;
        EXPECT_GE(w.night, c.night_min - 1e-6) << c.altitude;
        EXPECT_LE(w.night, c.night_max + 1e-6) << c.altitude;
    }
}

TEST(Shading, BlendsInLinearLight)
{
    const float *dec = srgb_decode_table();
    for (int i = 0; i < 256; i++)
        EXPECT_EQ(srgb_encode(dec[i]), i);
    // Half white over black is sRGB 188 in light, not the 128 of byte mixing.
    EXPECT_EQ(srgb_encode(0.5f * dec[255] + 0.5f * dec[0]), 188);
    EXPECT_NEAR(dec[128], 0.2158, 1e-3);
}

// First quarter lights the western (right) half, last quarter the eastern.
TEST(Moon, PhaseAndBrightLimbSide)
{
    struct Case {
        const char *instant;
        bool left_lit, right_lit;
    } cases[] = {
        {"2024-04-08T18:21Z", false, false},  // new
        {"2024-04-15T19:13Z", false, true},   // first quarter
        {"2024-04-23T23:49Z", true, true},    // full
        {"2024-05-01T11:27Z", true, false},   // last quarter
    };
    Textures tex;
    tex.moon = flat_texture({200, 200, 200});
    PictureDef pic = scaled_picture(standard_pictures()[5], 200);
    Layout layout;
    std::string error;
    ASSERT_TRUE(build_layout(pic, tex, &layout, &error)) << error;
    for (const Case &c : cases) {
        Image img;
        render_frame(layout, julian_day(at(c.instant)), &img);
        int left = pixel(img, 40, 100)[0], right = pixel(img, 160, 100)[0];
        EXPECT_EQ(left > 150, c.left_lit) << c.instant << " left " << left;
        EXPECT_EQ(right > 150, c.right_lit) << c.instant << " right " << right;
        // The unlit side shows only faint earthshine.
        if (!c.left_lit) {
            EXPECT_LT(left, 45) << c.instant;
        }
        if (!c.right_lit) {
            EXPECT_LT(right, 45) << c.instant;
        }
    }
}

TEST(Globe, ShowsTheSunlitAndTheNightSide)
{
    const double t = at("2024-12-21T09:21Z");
    SunState sun = sun_state(julian_day(t));
    // The day map is marked around the subsolar point: the globe must show
    // that mark there, wherever its texture lookups go.
    Textures tex;
    tex.day = flat_texture({40, 90, 160}, kDay, sun.subsolar_lat, sun.subsolar_lon, 4);
    tex.night = flat_texture(kNight);
    PictureDef pic = scaled_picture(standard_pictures()[4], 400);
    Layout layout;
    std::string error;
    ASSERT_TRUE(build_layout(pic, tex, &layout, &error)) << error;
    Image img;
    render_frame(layout, julian_day(t), &img);
    double clat, clon, x, y;
    globe_center(layout, julian_day(t), &clat, &clon);
    // The view trails the sun by exactly its lag.
    EXPECT_NEAR(wrap180(sun.subsolar_lon - clon), kGlobeLagBehindSun, 1e-9);
    ASSERT_TRUE(ortho_project(clat * kPi / 180, clon * kPi / 180, sun.subsolar_lat * kPi / 180,
                              sun.subsolar_lon * kPi / 180, &x, &y));
    const double r = 0.45 * pic.height;
    expect_colour(img, static_cast<int>(pic.width / 2 + x * r), static_cast<int>(pic.height / 2 - y * r),
                  kDay, 3, "subsolar point on the globe");
    expect_colour(img, static_cast<int>(pic.width / 2 - 0.9 * r), pic.height / 2, kNight, 2, "western limb");
    expect_colour(img, 2, 2, {3, 4, 10}, 0, "space");
}

// Discs and the ellipse fade out over a pixel: no fully covered pixel
// touches an uncovered one, and the rim has partly covered pixels all round.
TEST(Edges, AreAntialiased)
{
    Textures tex;
    tex.day = flat_texture(kDay);
    tex.night = flat_texture(kNight);
    tex.moon = flat_texture({200, 200, 200});
    const int picks[] = {2, 4, 5};
    for (int k : picks) {
        PictureDef pic = scaled_picture(standard_pictures()[k], 300);
        Layout layout;
        std::string error;
        ASSERT_TRUE(build_layout(pic, tex, &layout, &error)) << error;
        auto cover = [&](int x, int y) { return pixel_cover(layout, x, y); };
        int partial = 0;
        for (int y = 0; y < pic.height; y++) {
            for (int x = 0; x < pic.width; x++) {
                int c = cover(x, y);
                if (c > 0 && c < 255)
                    partial++;
                bool hard_right = x + 1 < pic.width && std::abs(cover(x + 1, y) - c) == 255;
                bool hard_down = y + 1 < pic.height && std::abs(cover(x, y + 1) - c) == 255;
                ASSERT_FALSE(hard_right || hard_down) << pic.name << " hard edge at " << x << "," << y;
            }
        }
        // The rim of a 300 px picture is several hundred pixels long.
        EXPECT_GT(partial, 400) << pic.name;
    }
}

// The stock day map's flat dark patch over the Southern Ocean is gone from
// what the server draws: at noon UTC in December the sea at 62-66 degrees
// south is as blue as the open sea at 52-56 degrees south.
TEST(Picture, DecemberSouthernOceanHasNoDarkPatch)
{
    Options opt;
    Textures tex;
    std::string error;
    ASSERT_TRUE(load_textures(opt.day_map, opt.night_map, opt.moon_map, &tex, &error)) << error;
    std::vector<Layout> layouts;
    ASSERT_TRUE(build_layouts({standard_pictures()[3]}, tex, &layouts, &error)) << error;
    Image img;
    render_frame(layouts[0], julian_day(at("2026-12-15T12:00:00Z")), &img);
    auto mean = [&](double lat0, double lat1, int c) {
        double sum = 0;
        int n = 0;
        for (int y = static_cast<int>((90 - lat0) / 180 * img.height); y < (90 - lat1) / 180 * img.height; y++)
            for (int x = static_cast<int>(140.0 / 360 * img.width); x < 240.0 / 360 * img.width; x++, n++)
                sum += pixel(img, x, y)[c];
        return sum / n;
    };
    for (int c = 1; c < 3; c++) {
        double north = mean(-52, -56, c), band = mean(-62, -66, c);
        EXPECT_GT(north, 15) << "the open sea is in daylight, channel " << c;
        EXPECT_NEAR(band, north, 0.3 * north) << "channel " << c;
    }
}

// tests/fixtures/classic holds the six classic pictures at a quarter of
// their size as the renderer drew them while they still had layouts of
// their own, prefiltered once at start-up: the stock textures at
// 2025-12-27 12:00 UTC (the moon near first quarter). Drawn now by the one
// renderer every size uses, they may differ from those by rounding and
// filtering alone: at most 2 levels per channel on average, and nowhere a
// row or a column (a seam, a band of blocks, a shifted rim) much worse.
TEST(Picture, ClassicPicturesLookAsTheyDid)
{
    // Filtering differs most along the discs' rims (about 9 levels at
    // worst); a seam or a shifted edge is several times that.
    const double kWorstLine = 12;
    Options opt;
    Textures tex;
    std::string error;
    ASSERT_TRUE(load_textures(opt.day_map, opt.night_map, opt.moon_map, &tex, &error)) << error;
    std::vector<PictureDef> defs;
    for (const PictureDef &pic : standard_pictures())
        defs.push_back(scaled_picture(pic, pic.width / 4));
    std::vector<Layout> layouts;
    ASSERT_TRUE(build_layouts(defs, tex, &layouts, &error)) << error;
    for (const Layout &layout : layouts) {
        const std::string name = layout.pic.name;
        Image now;
        render_frame(layout, julian_day(at("2025-12-27T12:00:00Z")), &now);
        const int fd = open(lumara_test::fixture("classic/" + name + ".png").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << name;
        PicturePixels before;
        const bool decoded = decode_picture(
            fd,
            [](int w, int h, PictureRegion *r) {
                r->width = r->out_width = w;
                r->height = r->out_height = h;
            },
            &before, &error);
        close(fd);
        ASSERT_TRUE(decoded) << name << ": " << error;
        ASSERT_EQ(before.channels, 3) << name;
        ASSERT_EQ(before.width, now.width) << name;
        ASSERT_EQ(before.height, now.height) << name;
        const int w = now.width, h = now.height;
        std::vector<double> col(w, 0.0), row(h, 0.0);
        double channel[3] = {0, 0, 0};
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                for (int c = 0; c < 3; c++) {
                    const size_t i = (static_cast<size_t>(y) * w + x) * 3 + c;
                    const int d = std::abs(now.rgb[i] - before.pixels[i]);
                    channel[c] += d;
                    col[x] += d / (3.0 * h);
                    row[y] += d / (3.0 * w);
                }
        for (int c = 0; c < 3; c++)
            EXPECT_LE(channel[c] / (static_cast<double>(w) * h), 2.0) << name << " channel " << c;
        const double worst_col = *std::max_element(col.begin(), col.end());
        const double worst_row = *std::max_element(row.begin(), row.end());
        EXPECT_LE(worst_col, kWorstLine) << name << " column " << std::max_element(col.begin(), col.end()) - col.begin();
        EXPECT_LE(worst_row, kWorstLine) << name << " row " << std::max_element(row.begin(), row.end()) - row.begin();
    }
}

// The server encodes a frame while it is still being drawn: the picture and
// the file must be exactly those of drawing first and encoding after, for
// every kind of picture, at a height that leaves a short last band.
TEST(Frames, EncodingWhileDrawingMakesTheSameFile)
{
    const double t = at("2024-12-21T09:21Z");
    Textures tex;
    tex.day = flat_texture({40, 90, 160}, kDay, 20, -30, 25);
    tex.night = flat_texture(kNight, kCity, 40, 10, 8);
    tex.moon = flat_texture({200, 200, 200}, {90, 90, 90}, -10, 20, 15);
    for (const PictureDef &standard : standard_pictures()) {
        const PictureDef pic = scaled_picture(standard, 333);
        ASSERT_NE(pic.height % 16, 0) << pic.name;
        Layout layout;
        std::string error;
        ASSERT_TRUE(build_layout(pic, tex, &layout, &error)) << error;
        Image drawn, streamed;
        std::vector<uint8_t> after, during;
        render_frame(layout, julian_day(t), &drawn);
        ASSERT_TRUE(encode_jpeg(drawn, kJpegQuality, &after, &error)) << error;
        ASSERT_TRUE(render_jpeg(layout, julian_day(t), kJpegQuality, &streamed, &during, &error)) << error;
        EXPECT_TRUE(streamed.rgb == drawn.rgb) << pic.name;
        EXPECT_TRUE(during == after) << pic.name << ": " << during.size() << " bytes against " << after.size();
    }
}

// The encoder asks for rows in order, never for more than the picture has,
// and reads none before it has asked for them.
TEST(Frames, EncoderWaitsForEachBand)
{
    Image img;
    img.width = 64;
    img.height = 37;
    img.rgb.assign(static_cast<size_t>(img.width) * img.height * 3, 0);
    Image full = img;
    for (size_t i = 0; i < full.rgb.size(); i++)
        full.rgb[i] = static_cast<uint8_t>(i * 7 % 251);
    std::vector<int> asked;
    auto fill = [&](int n) {
        asked.push_back(n);
        // Rows appear only when asked for: reading early would encode zeros.
        std::memcpy(img.rgb.data(), full.rgb.data(), static_cast<size_t>(n) * img.width * 3);
    };
    std::vector<uint8_t> streamed, whole;
    std::string error;
    ASSERT_TRUE(encode_jpeg_rows(img, kJpegQuality, fill, &streamed, &error)) << error;
    ASSERT_TRUE(encode_jpeg(full, kJpegQuality, &whole, &error)) << error;
    EXPECT_TRUE(streamed == whole);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), img.height);
    for (size_t i = 1; i < asked.size(); i++)
        EXPECT_GT(asked[i], asked[i - 1]);
}
