/*
 * Tests the texture repairs, first on small synthetic images whose right result can be worked out,
 * then on the installed moon and earth maps. The synthetic tests build an image, usually damage
 * it, run the repair and compare the result with known values or with a copy taken just before.
 * The tests on installed maps first assert that the damage is really there, since otherwise a
 * repair that did nothing could pass. They need the map files at fixed paths and fail if loading
 * does.
 */
#include "texture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using lumara::Image;

// Builds a grey image by writing value(x, y) to all three channels. The callback is a plain
// function pointer, so the lambdas passed in cannot capture anything.
Image field(int w, int h, uint8_t (*value)(int x, int y))
{
    Image img;
    img.width = w;
    img.height = h;
    img.rgb.resize(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 3; c++)
                img.rgb[(static_cast<size_t>(y) * w + x) * 3 + c] = value(x, y);
    return img;
}

// Reads only the red channel, which is enough because field and punch write the same value to all
// three.
uint8_t at(const Image &img, int x, int y) { return img.rgb[(static_cast<size_t>(y) * img.width + x) * 3]; }

// Blackens columns x0 to x1 - 1 and rows y0 to y1 - 1. It neither clips nor wraps, so the bounds
// must lie within the image.
void punch(Image *img, int x0, int y0, int x1, int y1)
{
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++)
            for (int c = 0; c < 3; c++)
                img->rgb[(static_cast<size_t>(y) * img->width + x) * 3 + c] = 0;
}

// The hole is 12 by 6 texels; with a rim of one texel on each side that makes 14 by 8, so 112
// texels count as filled.
TEST(FillHoles, UniformSurroundingsFillTheHoleExactly)
{
    Image img = field(40, 30, [](int, int) -> uint8_t { return 120; });
    punch(&img, 10, 8, 22, 14);

    size_t filled = lumara::fill_holes(&img, 3);

    // The hole and its one-texel rim.
    EXPECT_EQ(filled, static_cast<size_t>(14 * 8));
    for (size_t i = 0; i < img.rgb.size(); i++)
        ASSERT_EQ(img.rgb[i], 120) << "at byte " << i;
}

// The rim, columns 19 and 30, may change too, so the nearest columns sure to be original are 18
// and 31. Their values, 40 + 36 = 76 and 40 + 62 = 102, bound what may appear in the hole.
TEST(FillHoles, GradientAcrossTheHoleStaysBetweenItsEdges)
{
    Image img = field(60, 20, [](int x, int) -> uint8_t { return static_cast<uint8_t>(40 + 2 * x); });
    Image before = img;
    punch(&img, 20, 5, 30, 15);

    lumara::fill_holes(&img, 3);

    for (int y = 5; y < 15; y++)
        for (int x = 20; x < 30; x++) {
            EXPECT_GE(at(img, x, y), 40 + 2 * 18) << x << "," << y;
            EXPECT_LE(at(img, x, y), 40 + 2 * 31) << x << "," << y;
        }
    // Away from the hole nothing moves.
    for (int y = 0; y < 20; y++)
        for (int x = 0; x < 60; x++)
            if (x < 19 || x > 30 || y < 4 || y > 15) {
                ASSERT_EQ(at(img, x, y), at(before, x, y)) << x << "," << y;
            }
}

// Columns 0 to 2 and 27 to 29 form one hole six texels wide once the left and right edges are
// joined. The columns checked, 0 and 29, are the middle of it.
TEST(FillHoles, HoleAcrossTheDateLineTakesBothSides)
{
    Image img = field(30, 10, [](int, int) -> uint8_t { return 90; });
    punch(&img, 0, 3, 3, 7);
    punch(&img, 27, 3, 30, 7);
    lumara::fill_holes(&img, 3);
    for (int y = 3; y < 7; y++) {
        EXPECT_EQ(at(img, 0, y), 90);
        EXPECT_EQ(at(img, 29, y), 90);
    }
}

// The darkest texel is 10, above the threshold of 3, so nothing counts as a hole and the bytes
// must stay identical.
TEST(FillHoles, ImageWithoutHolesIsUntouched)
{
    Image img = field(16, 16, [](int x, int y) -> uint8_t { return static_cast<uint8_t>(10 + x + y); });
    Image before = img;
    EXPECT_EQ(lumara::fill_holes(&img, 3), 0u);
    EXPECT_EQ(img.rgb, before.rgb);
}

TEST(FillHoles, InstalledMoonMapHasNoBlackLeft)
{
    Image moon;
    std::string error;
    ASSERT_TRUE(lumara::load_jpeg_file("/usr/share/marble/data/maps/moon/clementine/clementine.jpg",
                                       &moon, &error)) << error;
    size_t black_before = 0;
    for (size_t i = 0; i < moon.rgb.size(); i += 3)
        black_before += moon.rgb[i] <= 3 && moon.rgb[i + 1] <= 3 && moon.rgb[i + 2] <= 3;
    ASSERT_GT(black_before, 0u) << "the mosaic's holes are what this guards against";

    // Strictly more than the black count, because the rim around each hole is rewritten and
    // counted as well.
    EXPECT_GT(lumara::fill_holes(&moon, 3), black_before);

    for (size_t i = 0; i < moon.rgb.size(); i += 3)
        ASSERT_FALSE(moon.rgb[i] <= 3 && moon.rgb[i + 1] <= 3 && moon.rgb[i + 2] <= 3)
            << "black texel left at " << i / 3;
}

}  // namespace

namespace {

// An ocean of varied blue between 50 and 80 degrees south over a sea of
// another blue, like the stock map's.
Image southern_ocean(int w, int h)
{
    Image img;
    img.width = w;
    img.height = h;
    img.rgb.resize(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t *p = &img.rgb[(static_cast<size_t>(y) * w + x) * 3];
            // Red runs from 2 to 4, green from 12 to 20 and blue from 50 to 66. The low ends of
            // green and blue are what the patch test checks filled texels against.
            p[0] = static_cast<uint8_t>(2 + (x + y) % 3);
            p[1] = static_cast<uint8_t>(12 + (x * 3 + y) % 9);
            p[2] = static_cast<uint8_t>(50 + (x + 2 * y) % 17);
        }
    return img;
}

void paint(Image *img, int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b)
{
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++) {
            uint8_t *p = &img->rgb[(static_cast<size_t>(y) * img->width + x) * 3];
            p[0] = r;
            p[1] = g;
            p[2] = b;
        }
}

// Row 0 is at 90 degrees north and rows grow southward, so the northern latitude gives the smaller
// row. With 360 rows there are two per degree: -60 gives row 300 and -70 gives row 320.
int row_at(const Image &img, double lat) { return static_cast<int>((90 - lat) / 180 * img.height); }

}  // namespace

// The patch covers 260 columns and 20 rows, 5200 texels, and more than that must be filled because
// its edge is blended too. Its green of 4 and blue of 22 lie below the ocean's lowest values, so a
// texel left unfilled fails the checks. Changes may reach three texels beyond the patch on each
// side.
TEST(FillDarkSea, FlatPatchTakesTheOceanNorthOfIt)
{
    Image img = southern_ocean(720, 360);
    const int top = row_at(img, -60), bottom = row_at(img, -70);
    paint(&img, 200, top, 460, bottom, 5, 4, 22);
    Image before = img;

    EXPECT_GT(lumara::fill_dark_sea(&img), static_cast<size_t>(260 * (bottom - top)));

    for (int y = top; y < bottom; y++)
        for (int x = 200; x < 460; x++) {
            const uint8_t *p = &img.rgb[(static_cast<size_t>(y) * img.width + x) * 3];
            ASSERT_GE(p[1], 12) << x << "," << y;
            ASSERT_GE(p[2], 50) << x << "," << y;
        }
    // Beyond the patch and its blurred edge nothing moves.
    for (int y = 0; y < img.height; y++)
        for (int x = 0; x < img.width; x++)
            if (x < 197 || x > 462 || y < top - 3 || y > bottom + 2) {
                ASSERT_EQ(std::memcmp(&img.rgb[(static_cast<size_t>(y) * img.width + x) * 3],
                                      &before.rgb[(static_cast<size_t>(y) * img.width + x) * 3], 3),
                          0)
                    << x << "," << y;
            }
}

TEST(FillDarkSea, LeavesDarkSpecksAndOtherLatitudesAlone)
{
    Image img = southern_ocean(720, 360);
    // A few dark texels in the band; a long dark stretch north of it.
    paint(&img, 100, row_at(img, -65), 104, row_at(img, -65) + 2, 5, 4, 22);
    paint(&img, 200, row_at(img, -30), 460, row_at(img, -25), 5, 4, 22);
    // Copied after the painting, so the comparison shows that the dark texels themselves were
    // kept.
    Image before = img;
    EXPECT_EQ(lumara::fill_dark_sea(&img), 0u);
    EXPECT_EQ(img.rgb, before.rgb);
}

// The installed map: its patch is between 60 and 70 degrees south, from
// about 75 W to 95 E; once filled, the sea there has the blue of the sea just
// north of it.
TEST(FillDarkSea, InstalledBlueMarbleHasNoDarkPatchLeft)
{
    Image day;
    std::string error;
    ASSERT_TRUE(lumara::load_jpeg_file("/usr/share/marble/data/maps/earth/bluemarble/bluemarble.jpg", &day, &error))
        << error;
    // Averages green and blue over a box of latitude and longitude. lat0 must be the northern edge
    // and lon0 the western one; otherwise the loops visit nothing and n stays 0 in the divisions.
    auto mean_green_blue = [&](double lat0, double lat1, double lon0, double lon1, double *g, double *b) {
        double sg = 0, sb = 0;
        int n = 0;
        for (int y = row_at(day, lat0); y < row_at(day, lat1); y++)
            for (int x = static_cast<int>((lon0 + 180) / 360 * day.width); x < (lon1 + 180) / 360 * day.width; x++, n++) {
                sg += day.rgb[(static_cast<size_t>(y) * day.width + x) * 3 + 1];
                sb += day.rgb[(static_cast<size_t>(y) * day.width + x) * 3 + 2];
            }
        *g = sg / n;
        *b = sb / n;
    };
    double g_patch, b_patch, g_north, b_north;
    mean_green_blue(-62, -66, -40, 60, &g_patch, &b_patch);
    mean_green_blue(-52, -56, -40, 60, &g_north, &b_north);
    ASSERT_LT(b_patch, 0.5 * b_north) << "the stock map's patch is what this guards against";

    EXPECT_GT(lumara::fill_dark_sea(&day), 100000u);

    mean_green_blue(-62, -66, -40, 60, &g_patch, &b_patch);
    // The northern means date from before the fill, so the patch is held to the original sea,
    // within 30 percent.
    EXPECT_NEAR(g_patch, g_north, 0.3 * g_north);
    EXPECT_NEAR(b_patch, b_north, 0.3 * b_north);
}

// Near the moon's south pole the stock mosaic is streaks of shadow and glare;
// after the repair the polar rows are no rougher than the surface just
// equatorward of them.
TEST(FillPolarStreaks, InstalledMoonMapPolesMatchTheirSurroundings)
{
    Image moon;
    std::string error;
    ASSERT_TRUE(lumara::load_jpeg_file("/usr/share/marble/data/maps/moon/clementine/clementine.jpg", &moon, &error))
        << error;
    // Gives the share of texels between two latitudes, the northern one first, whose green is
    // below 25 or above 240: deep shadow or glare.
    auto extreme_share = [&](double lat0, double lat1) {
        size_t n = 0, extreme = 0;
        for (int y = row_at(moon, lat0); y < row_at(moon, lat1); y++)
            for (int x = 0; x < moon.width; x++, n++) {
                const uint8_t *p = &moon.rgb[(static_cast<size_t>(y) * moon.width + x) * 3];
                extreme += p[1] < 25 || p[1] > 240;
            }
        return static_cast<double>(extreme) / n;
    };
    // Both references must be measured before the repair changes the image. The band from 72 to 78
    // degrees south stands for ordinary surface: the polar rows must start above 3 times its share
    // and end at no more than 1.5 times.
    const double south = extreme_share(-72, -78), north_before = extreme_share(90, 84);
    ASSERT_GT(extreme_share(-84, -90), 3 * south) << "the stock map's streaks are what this guards against";

    EXPECT_GT(lumara::fill_polar_streaks(&moon), 0);

    EXPECT_LE(extreme_share(-84, -90), 1.5 * south);
    // The north is rough with long shadows all the way from 75 degrees; it
    // may only get smoother.
    EXPECT_LE(extreme_share(90, 84), north_before);
}
