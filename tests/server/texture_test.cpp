#include "texture.h"

#include <gtest/gtest.h>

namespace {

using lumara::Image;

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

uint8_t at(const Image &img, int x, int y) { return img.rgb[(static_cast<size_t>(y) * img.width + x) * 3]; }

void punch(Image *img, int x0, int y0, int x1, int y1)
{
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++)
            for (int c = 0; c < 3; c++)
                img->rgb[(static_cast<size_t>(y) * img->width + x) * 3 + c] = 0;
}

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

    EXPECT_GT(lumara::fill_holes(&moon, 3), black_before);

    for (size_t i = 0; i < moon.rgb.size(); i += 3)
        ASSERT_FALSE(moon.rgb[i] <= 3 && moon.rgb[i + 1] <= 3 && moon.rgb[i + 2] <= 3)
            << "black texel left at " << i / 3;
}

}  // namespace
