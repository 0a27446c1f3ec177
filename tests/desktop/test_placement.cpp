// Where each style puts the picture and the colours, without any X server:
// the picture file decoded for the screen as lumara-desktop decodes it
// (the part that shows, at the size it shows at) and the background drawn
// from it, probed pixel by pixel. The same table as test_styles.cpp, which
// draws a few of these on a real root window; here every case, with
// pictures far larger than the screen, odd screen sizes and several
// monitors too.
#include "compose.h"
#include "desktop_session.h"
#include "picture_decode.h"
#include "style_cases.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

using namespace lumara_test;

namespace {

const Rgb8 kBlack{0, 0, 0}, kSlate{0x20, 0x30, 0x40};

// A style on a screen of its own; no monitors: the screen is one.
struct ScreenCase {
    StyleCase style;
    int width, height;
    std::vector<Area> monitors;
};

// Beyond the 240x100 screen of the shared table.
const std::vector<ScreenCase> kScreens = {
    // 40x30 at (100, 35), split at (110, 45): the odd pixel left over
    // goes right and down
    {{"odd_screen_centered", true, "centered", "solid", "#000000", "#ffffff", kBlack, {},
      {{100, 35, kRed}, {109, 44, kRed}, {110, 44, kGreen}, {109, 45, kBlue}, {139, 64, kYellow},
       {140, 64, kBlack}, {99, 35, kBlack}, {140, 65, kBlack}, {240, 100, kBlack}}},
     241, 101, {}},
    // 241x101 at 0, split at (60.25, 33.7)
    {{"odd_screen_stretched", true, "stretched", "solid", "#000000", "#ffffff", kBlack, {},
      {{0, 0, kRed}, {30, 20, kRed}, {100, 20, kGreen}, {30, 60, kBlue}, {200, 90, kYellow},
       {240, 100, kYellow}}},
     241, 101, {}},
    // Two 200x100 monitors: 200x150 at y -25 on each, split at (50, 25)
    // and (250, 25); over both at once it would be split at (100, 0).
    {{"two_monitors_zoom", true, "zoom", "solid", "#000000", "#ffffff", kBlack, {},
      {{20, 10, kRed}, {100, 10, kGreen}, {20, 60, kBlue}, {150, 90, kYellow}, {220, 10, kRed},
       {300, 10, kGreen}, {220, 60, kBlue}, {399, 99, kYellow}}},
     400, 100, {{0, 0, 200, 100}, {200, 0, 200, 100}}},
    // Once over both: 400x300 at y -100, split at (100, 0).
    {{"two_monitors_spanned", true, "spanned", "solid", "#000000", "#ffffff", kBlack, {},
      {{20, 10, kBlue}, {50, 90, kBlue}, {220, 10, kYellow}, {399, 99, kYellow}}},
     400, 100, {{0, 0, 200, 100}, {200, 0, 200, 100}}},
    // 133x100 at x 33 and 233, split at (66, 33) and (266, 33); bands
    // beside each.
    {{"two_monitors_scaled", true, "scaled", "solid", "#202030304040", "#ffffff", kSlate, {},
      {{10, 50, kSlate}, {50, 10, kRed}, {100, 10, kGreen}, {50, 60, kBlue}, {150, 90, kYellow},
       {180, 50, kSlate}, {210, 50, kSlate}, {250, 10, kRed}, {300, 60, kYellow},
       {390, 50, kSlate}}},
     400, 100, {{0, 0, 200, 100}, {200, 0, 200, 100}}},
    // Tiles start again at the corner of each monitor: at x 190 a red
    // one, where tiles from the screen's corner would be green.
    {{"uneven_monitors_wallpaper", true, "wallpaper", "solid", "#000000", "#ffffff", kBlack, {},
      {{5, 5, kRed}, {185, 3, kGreen}, {192, 3, kRed}, {203, 5, kGreen}, {192, 15, kBlue},
       {395, 95, kRed}}},
     400, 100, {{0, 0, 190, 100}, {190, 0, 210, 100}}},
};

// A style case with the quadrant picture factor times larger, in type.
struct PlacementCase {
    std::string name;
    StyleCase style;
    const char *type;
    int factor;
    int width = kStyleWidth, height = kStyleHeight;
    std::vector<Area> monitors;
};

void PrintTo(const PlacementCase &c, std::ostream *out)
{
    *out << c.name;
}

std::vector<PlacementCase> placement_cases()
{
    std::vector<PlacementCase> cases;
    // The keys' defaults are lumara-desktop's to fill in: test_styles.cpp.
    for (const StyleCase &c : style_cases())
        if (c.options && c.shading && c.primary && c.secondary)
            cases.push_back({c.name, c, "png", 1, kStyleWidth, kStyleHeight, {}});
    for (const ScreenCase &c : kScreens)
        cases.push_back({c.style.name, c.style, "png", 1, c.width, c.height, c.monitors});
    // A picture far larger than the screen is decoded at about the size it
    // is shown at (JPEG decoders shrink while decoding, PNG is scaled
    // after); it lands just where the small one does.
    for (const char *type : {"png", "jpeg"})
        for (const StyleCase &c : shrinking_cases())
            cases.push_back({std::string("large_") + type + "_" + c.name, c, type, 100,
                             kStyleWidth, kStyleHeight, {}});
    // Tiled and centred pictures larger than the screen keep their own
    // pixels, of which only the part on the screen is decoded: it must land
    // exactly where the whole picture would. In JPEG the cut also falls off
    // the decoder's 8- and 16-pixel blocks.
    for (const char *type : {"png", "jpeg"})
        for (const StyleCase &c : cut_cases())
            cases.push_back({std::string("cut_") + type + "_" + c.name, c, type, 8, kStyleWidth,
                             kStyleHeight, {}});
    return cases;
}

Rgb rgb(Rgb8 c)
{
    return {static_cast<guint8>(c.r), static_cast<guint8>(c.g), static_cast<guint8>(c.b)};
}

class PlacementTest : public ::testing::TestWithParam<PlacementCase> {
protected:
    static void SetUpTestSuite() { dir_ = g_dir_make_tmp("lumara-placement-XXXXXX", nullptr); }
    static void TearDownTestSuite()
    {
        for (const auto &[key, path] : pictures_)
            unlink(path.c_str());
        rmdir(dir_);
        g_free(dir_);
        pictures_.clear();
    }

    // The quadrant picture as c asks for it, written once for all cases.
    static std::string picture(const PlacementCase &c)
    {
        std::string key = c.type + std::to_string(c.factor);
        auto found = pictures_.find(key);
        if (found != pictures_.end())
            return found->second;
        std::string path = std::string(dir_) + "/quadrants-" + key;
        bool ok = c.factor == 1 && std::string(c.type) == "png"
                      ? write_quadrant_png(path)
                      : write_quadrant_picture(path, c.type, c.factor);
        if (!ok)
            return "";
        pictures_[key] = path;
        return path;
    }

    static char *dir_;
    static std::map<std::string, std::string> pictures_;
};

char *PlacementTest::dir_ = nullptr;
std::map<std::string, std::string> PlacementTest::pictures_;

TEST_P(PlacementTest, BackgroundShowsPictureAndColours)
{
    const PlacementCase &c = GetParam();
    const StyleCase &s = c.style;
    ASSERT_NE(dir_, nullptr);
    std::string path = picture(c);
    ASSERT_NE(path, "");

    Look look{path, Placement::Zoom, Shading::Solid, rgb(s.primary_rgb), rgb(s.secondary_rgb)};
    ASSERT_TRUE(parse_placement(s.options, &look.placement)) << s.options;
    ASSERT_TRUE(parse_shading(s.shading, &look.shading)) << s.shading;
    const int width = c.width, height = c.height;
    Showing showing{look.placement, width, height, c.monitors};

    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    PlanRegion plan = [&showing](int width, int height, PictureRegion *region) {
        *region = plan_region(showing, width, height);
    };
    PicturePixels decoded;
    std::string error;
    bool ok = decode_picture(fd, plan, &decoded, &error);
    close(fd);
    ASSERT_TRUE(ok) << error;
    // Nothing larger than the screen needs is decoded.
    EXPECT_LE(decoded.region.out_width, 2 * width);
    EXPECT_LE(decoded.region.out_height, 2 * height);

    const PictureRegion &r = decoded.region;
    GdkPixbuf *held = gdk_pixbuf_new_from_data(decoded.pixels.data(), GDK_COLORSPACE_RGB,
                                               decoded.channels == 4, 8, r.out_width,
                                               r.out_height, r.out_width * decoded.channels,
                                               nullptr, nullptr);
    ASSERT_NE(held, nullptr);
    GdkPixbuf *canvas = compose_background(held, decoded.width, decoded.height, r, look, width,
                                           height, c.monitors);
    g_object_unref(held);
    ASSERT_NE(canvas, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(canvas), width);
    EXPECT_EQ(gdk_pixbuf_get_height(canvas), height);
    const guchar *pixels = gdk_pixbuf_get_pixels(canvas);
    int stride = gdk_pixbuf_get_rowstride(canvas);
    int channels = gdk_pixbuf_get_n_channels(canvas);
    for (const Probe &p : s.probes) {
        const guchar *at = pixels + p.y * stride + p.x * channels;
        Rgb8 got{at[0], at[1], at[2]};
        EXPECT_TRUE(near(got, p.want, 3)) << "at (" << p.x << ", " << p.y << ") want "
                                          << to_string(p.want) << " got " << to_string(got);
    }
    g_object_unref(canvas);
}

INSTANTIATE_TEST_SUITE_P(Styles, PlacementTest, ::testing::ValuesIn(placement_cases()),
                         [](const auto &info) { return info.param.name; });

}  // namespace
