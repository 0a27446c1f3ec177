// Each picture style and colour shading, drawn by lumara-desktop --once on a
// private 240x100 screen and read back from the root pixmap.
#include "desktop_session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

using namespace lumara_test;

namespace {

const int kWidth = 240, kHeight = 100;

struct Probe {
    int x, y;
    Rgb8 want;
};

struct StyleCase {
    const char *name;
    bool picture;           // set picture_filename to the quadrant picture
    const char *options;    // nullptr: leave the key unset
    const char *shading;
    const char *primary;
    const char *secondary;
    std::vector<Probe> probes;
};

Rgb8 mix(Rgb8 from, Rgb8 to, int step, int steps)
{
    auto channel = [&](int a, int b) { return (a * (steps - 1 - step) + b * step) / (steps - 1); };
    return {channel(from.r, to.r), channel(from.g, to.g), channel(from.b, to.b)};
}

const Rgb8 kBlack{0, 0, 0}, kWhite{255, 255, 255};
const Rgb8 kSlate{0x20, 0x30, 0x40};
Rgb8 across(int x) { return mix(kBlack, kWhite, x, kWidth); }
Rgb8 down(int y) { return mix(kBlack, kWhite, y, kHeight); }

// The picture is 40x30 with its colour split at (10, 10); the comments give
// where each style puts the picture and that split on the 240x100 screen.
const StyleCase kCases[] = {
    // tiles every 40x30 from the top-left corner
    {"wallpaper", true, "wallpaper", "solid", "#202030304040", "#ffffff",
     {{3, 3, kRed}, {43, 3, kRed}, {3, 33, kRed}, {203, 63, kRed}, {25, 5, kGreen},
      {5, 20, kBlue}, {30, 20, kYellow}, {235, 95, kGreen}}},
    // 240x180 at y -40, split at (60, 20)
    {"zoom", true, "zoom", "solid", "#202030304040", "#ffffff",
     {{30, 10, kRed}, {150, 10, kGreen}, {30, 25, kBlue}, {150, 80, kYellow}, {235, 95, kYellow}}},
    {"spanned", true, "spanned", "solid", "#202030304040", "#ffffff",
     {{30, 10, kRed}, {150, 10, kGreen}, {30, 25, kBlue}, {150, 80, kYellow}, {235, 95, kYellow}}},
    // 240x100 at 0, split at (60, 33)
    {"stretched", true, "stretched", "solid", "#202030304040", "#ffffff",
     {{30, 28, kRed}, {150, 10, kGreen}, {30, 40, kBlue}, {150, 80, kYellow}, {2, 2, kRed}}},
    // 133x100 at x 53, split at (86, 33); bands left and right
    {"scaled_horizontal_gradient", true, "scaled", "horizontal-gradient", "#000000", "white",
     {{0, 50, across(0)}, {2, 50, across(2)}, {40, 90, across(40)}, {200, 50, across(200)},
      {239, 10, across(239)}, {60, 10, kRed}, {120, 10, kGreen}, {60, 70, kBlue},
      {150, 70, kYellow}}},
    // 40x30 at (100, 35), split at (110, 45)
    {"centered_vertical_gradient", true, "centered", "vertical-gradient", "#000000000000",
     "#ffffff",
     {{103, 38, kRed}, {120, 38, kGreen}, {103, 55, kBlue}, {130, 60, kYellow}, {50, 0, down(0)},
      {50, 99, down(99)}, {200, 20, down(20)}, {120, 80, down(80)}, {120, 10, down(10)}}},
    {"centered_solid_by_name", true, "centered", "solid", "DarkSlateGray", "#ffffff",
     {{103, 38, kRed}, {130, 60, kYellow}, {10, 10, {47, 79, 79}}, {230, 90, {47, 79, 79}}}},
    {"none_shows_colours_only", true, "none", "solid", "#123456", "#ffffff",
     {{120, 50, {0x12, 0x34, 0x56}}, {0, 0, {0x12, 0x34, 0x56}}}},
    // A style set but no colours: the default dark blue-grey everywhere.
    {"default_colours", false, "none", nullptr, nullptr, nullptr,
     {{0, 0, {0x2e, 0x3a, 0x48}}, {120, 50, {0x2e, 0x3a, 0x48}}, {239, 99, {0x2e, 0x3a, 0x48}}}},
    // Unset colours with a covering picture: zoom is the default style.
    {"default_style_is_zoom", true, nullptr, nullptr, nullptr, nullptr,
     {{30, 10, kRed}, {30, 25, kBlue}, {150, 80, kYellow}}},
};

// Keeps test listings readable instead of dumping the case's bytes.
void PrintTo(const StyleCase &c, std::ostream *out)
{
    *out << c.name;
}

// Sets the keys c names, picture_filename to picture, draws once and probes.
void expect_style(DesktopSession &session, const StyleCase &c, const std::string &picture)
{
    if (c.picture) {
        ASSERT_TRUE(session.set_key("picture_filename", picture));
    }
    const std::pair<const char *, const char *> keys[] = {{"picture_options", c.options},
                                                          {"color_shading_type", c.shading},
                                                          {"primary_color", c.primary},
                                                          {"secondary_color", c.secondary}};
    for (const auto &[key, value] : keys) {
        if (value) {
            ASSERT_TRUE(session.set_key(key, value)) << key;
        }
    }

    std::string output;
    ASSERT_EQ(session.run({LUMARA_DESKTOP_PROGRAM, "--once"}, &output), 0) << output;

    RootCapture root;
    std::string error;
    ASSERT_TRUE(capture_root(&root, &error)) << error;
    EXPECT_EQ(root.width, kWidth);
    EXPECT_EQ(root.height, kHeight);
    EXPECT_EQ(root.xroot_id, root.esetroot_id);
    for (const Probe &p : c.probes) {
        Rgb8 got = root.at(p.x, p.y);
        EXPECT_TRUE(near(got, p.want, 3))
            << "at (" << p.x << ", " << p.y << ") want " << to_string(p.want) << " got "
            << to_string(got);
    }
}

class StyleTest : public ::testing::TestWithParam<StyleCase> {};

TEST_P(StyleTest, RootShowsPictureAndColours)
{
    DesktopSession session(kWidth, kHeight);
    ASSERT_EQ(session.error(), "");
    std::string picture = session.dir() + "/quadrants.png";
    ASSERT_TRUE(write_quadrant_png(picture));
    expect_style(session, GetParam(), picture);
}

INSTANTIATE_TEST_SUITE_P(Styles, StyleTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A picture far larger than the screen is decoded at about the size it is
// shown at (JPEG decoders shrink while decoding, the others are scaled
// after); it lands just where the small one does. The quadrant picture a
// hundred times larger, as PNG and JPEG, in each style that shrinks it.
std::vector<StyleCase> shrinking_cases()
{
    std::vector<StyleCase> cases;
    for (const StyleCase &c : kCases) {
        for (const char *name : {"zoom", "spanned", "stretched", "scaled_horizontal_gradient"}) {
            if (std::string(c.name) == name)
                cases.push_back(c);
        }
    }
    return cases;
}

class LargePictureTest
    : public ::testing::TestWithParam<std::tuple<const char *, StyleCase>> {};

TEST_P(LargePictureTest, LandsWhereTheSmallOneDoes)
{
    const auto &[type, c] = GetParam();
    DesktopSession session(kWidth, kHeight);
    ASSERT_EQ(session.error(), "");
    std::string picture = session.dir() + "/quadrants-large";
    ASSERT_TRUE(write_quadrant_picture(picture, type, 100));
    expect_style(session, c, picture);
}

INSTANTIATE_TEST_SUITE_P(Styles, LargePictureTest,
                         ::testing::Combine(::testing::Values("png", "jpeg"),
                                            ::testing::ValuesIn(shrinking_cases())),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param)) + "_" +
                                    std::get<1>(info.param).name;
                         });

// Tiled and centred pictures larger than the screen show their own pixels,
// of which only the part on the screen is decoded: that part must land
// exactly where the whole picture would. The quadrant picture eight times
// larger (320x240, split at (80, 80)); in JPEG the cut also falls off the
// decoder's 8- and 16-pixel blocks.
const StyleCase kCutCases[] = {
    // the top-left 240x100 of it, split at (80, 80)
    {"wallpaper", true, "wallpaper", "solid", "#000000", "#ffffff",
     {{20, 20, kRed}, {100, 20, kGreen}, {20, 90, kBlue}, {100, 90, kYellow}, {239, 50, kGreen},
      {0, 0, kRed}}},
    // at (-40, -70), split at (40, 10)
    {"centered", true, "centered", "solid", "#000000", "#ffffff",
     {{20, 5, kRed}, {100, 5, kGreen}, {20, 50, kBlue}, {100, 50, kYellow}, {0, 99, kBlue},
      {239, 0, kGreen}, {239, 99, kYellow}}},
};

class CutPictureTest : public ::testing::TestWithParam<std::tuple<const char *, StyleCase>> {};

TEST_P(CutPictureTest, PartOnTheScreenLandsWhereTheWholeWould)
{
    const auto &[type, c] = GetParam();
    DesktopSession session(kWidth, kHeight);
    ASSERT_EQ(session.error(), "");
    std::string picture = session.dir() + "/quadrants-large";
    ASSERT_TRUE(write_quadrant_picture(picture, type, 8));
    expect_style(session, c, picture);
}

INSTANTIATE_TEST_SUITE_P(Styles, CutPictureTest,
                         ::testing::Combine(::testing::Values("png", "jpeg"),
                                            ::testing::ValuesIn(kCutCases)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param)) + "_" +
                                    std::get<1>(info.param).name;
                         });

// Like other root setters, each run frees the pixmap the previous one left
// on the server, so repeated runs do not pile up screen-sized pixmaps.
TEST(RootPixmap, NextRunFreesTheRetainedPixmap)
{
    DesktopSession session(kWidth, kHeight);
    ASSERT_EQ(session.error(), "");
    ASSERT_TRUE(session.set_key("primary_color", "#ff0000"));
    std::string output;
    ASSERT_EQ(session.run({LUMARA_DESKTOP_PROGRAM, "--once"}, &output), 0) << output;
    RootCapture first;
    std::string error;
    ASSERT_TRUE(capture_root(&first, &error)) << error;
    EXPECT_TRUE(pixmap_exists(first.xroot_id));

    ASSERT_TRUE(session.set_key("primary_color", "#00ff00"));
    ASSERT_EQ(session.run({LUMARA_DESKTOP_PROGRAM, "--once"}, &output), 0) << output;
    RootCapture second;
    ASSERT_TRUE(capture_root(&second, &error)) << error;

    EXPECT_NE(second.xroot_id, first.xroot_id);
    EXPECT_EQ(second.xroot_id, second.esetroot_id);
    EXPECT_FALSE(pixmap_exists(first.xroot_id));
    EXPECT_TRUE(near(second.at(0, 0), kGreen, 0)) << to_string(second.at(0, 0));
}

}  // namespace
