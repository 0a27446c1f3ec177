// Placement per monitor: two RandR monitors side by side on one 400x100
// root window, each style drawn by lumara-desktop and read back from the
// root pixmap.
#include "desktop_session.h"

#include <gtest/gtest.h>

// After gtest: Xlib's None and Bool macros break its templates.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <sstream>

using namespace lumara_test;

namespace {

const int kWidth = 400, kHeight = 100;
const Rgb8 kBlack{0, 0, 0}, kWhite{255, 255, 255};

struct Monitor {
    const char *name;
    int x, y, width, height;
};

// Two halves, and an uneven split where tiles from each monitor's corner
// differ from tiles from the root's corner.
const std::vector<Monitor> kHalves = {{"left", 0, 0, 200, 100}, {"right", 200, 0, 200, 100}};
const std::vector<Monitor> kUneven = {{"left", 0, 0, 190, 100}, {"right", 190, 0, 210, 100}};

std::string describe(const std::vector<Monitor> &monitors)
{
    std::ostringstream out;
    for (const auto &m : monitors)
        out << m.width << "x" << m.height << "+" << m.x << "+" << m.y << " ";
    return out.str();
}

// Xvfb's one output already has a monitor of the whole screen; giving that
// output to the first monitor replaces it, so only the monitors set here
// remain.
bool set_monitors(DesktopSession &session, const std::vector<Monitor> &monitors,
                  std::string *output)
{
    for (size_t i = 0; i < monitors.size(); ++i) {
        const Monitor &m = monitors[i];
        std::string geometry = std::to_string(m.width) + "/" + std::to_string(m.width / 4) + "x" +
                               std::to_string(m.height) + "/" + std::to_string(m.height / 4) +
                               "+" + std::to_string(m.x) + "+" + std::to_string(m.y);
        if (session.run({"xrandr", "--display", session.display(), "--setmonitor", m.name,
                         geometry, i == 0 ? "screen" : "none"},
                        output) != 0)
            return false;
    }
    return true;
}

// The monitors the server reports, as "WxH+X+Y " each, sorted by position.
std::string reported_monitors()
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return "no display";
    int count = 0;
    XRRMonitorInfo *info = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    std::vector<Monitor> found;
    for (int i = 0; i < count; ++i)
        found.push_back({"", info[i].x, info[i].y, info[i].width, info[i].height});
    if (info)
        XRRFreeMonitors(info);
    XCloseDisplay(display);
    std::sort(found.begin(), found.end(),
              [](const Monitor &a, const Monitor &b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    return describe(found);
}

Rgb8 across(int x)
{
    auto channel = [&](int a, int b) { return (a * (kWidth - 1 - x) + b * x) / (kWidth - 1); };
    return {channel(kBlack.r, kWhite.r), channel(kBlack.g, kWhite.g), channel(kBlack.b, kWhite.b)};
}

struct Probe {
    int x, y;
    Rgb8 want;
};

struct MonitorCase {
    const char *name;
    const char *options;
    const char *shading;
    const std::vector<Monitor> *monitors;
    std::vector<Probe> probes;
};

// The picture is 40x30 with its colour split at (10, 10); the comments give
// where each style puts it and that split.
const MonitorCase kCases[] = {
    // in each 200x100 half: 200x150 at y -25, split at (50, 25) from the
    // half's corner
    {"zoom", "zoom", "solid", &kHalves,
     {{20, 10, kRed}, {100, 10, kGreen}, {20, 50, kBlue}, {150, 80, kYellow},
      {220, 10, kRed}, {300, 10, kGreen}, {220, 50, kBlue}, {350, 80, kYellow}}},
    // once over the 400x100 root: 400x300 at y -100, split at (100, 0), so
    // only the bottom two quadrants show
    {"spanned", "spanned", "solid", &kHalves,
     {{20, 10, kBlue}, {20, 90, kBlue}, {90, 50, kBlue}, {110, 50, kYellow},
      {220, 10, kYellow}, {310, 50, kYellow}, {395, 95, kYellow}}},
    // 40x30 in the middle of each half, at (80, 35) and (280, 35); the
    // gradient still runs across the whole root
    {"centered_horizontal_gradient", "centered", "horizontal-gradient", &kHalves,
     {{83, 38, kRed}, {100, 38, kGreen}, {83, 55, kBlue}, {110, 60, kYellow},
      {283, 38, kRed}, {300, 38, kGreen}, {283, 55, kBlue}, {310, 60, kYellow},
      {183, 38, across(183)}, {200, 50, across(200)}, {20, 50, across(20)},
      {390, 50, across(390)}, {250, 10, across(250)}}},
    // in each half: 133x100 at x 33 from the half's corner, split at (66, 33)
    {"scaled", "scaled", "solid", &kHalves,
     {{40, 10, kRed}, {100, 10, kGreen}, {40, 70, kBlue}, {150, 70, kYellow},
      {240, 10, kRed}, {300, 10, kGreen}, {240, 70, kBlue}, {350, 70, kYellow},
      {10, 50, kBlack}, {190, 50, kBlack}, {210, 50, kBlack}, {390, 50, kBlack}}},
    // each half exactly, split at (50, 33) from the half's corner
    {"stretched", "stretched", "solid", &kHalves,
     {{20, 10, kRed}, {100, 10, kGreen}, {20, 60, kBlue}, {150, 60, kYellow},
      {220, 10, kRed}, {300, 10, kGreen}, {220, 60, kBlue}, {350, 60, kYellow}}},
    // tiles from (0, 0) and from (190, 0): the right monitor starts with a
    // fresh tile where the root's tiling would be a tile's green middle
    {"wallpaper_uneven", "wallpaper", "solid", &kUneven,
     {{3, 3, kRed}, {163, 3, kRed}, {188, 3, kGreen}, {193, 3, kRed}, {193, 33, kRed},
      {215, 3, kGreen}, {195, 20, kBlue}, {393, 93, kRed}, {220, 20, kYellow}}},
    // the uneven split keeps zoom per monitor too: 190x143 at y -21, and
    // 210x158 at y -29
    {"zoom_uneven", "zoom", "solid", &kUneven,
     {{20, 10, kRed}, {100, 10, kGreen}, {20, 60, kBlue}, {150, 80, kYellow},
      {210, 15, kRed}, {300, 10, kGreen}, {210, 60, kBlue}, {350, 80, kYellow}}},
};

void PrintTo(const MonitorCase &c, std::ostream *out)
{
    *out << c.name;
}

class MonitorTest : public ::testing::TestWithParam<MonitorCase> {};

TEST_P(MonitorTest, PicturePlacedPerMonitor)
{
    const MonitorCase &c = GetParam();
    DesktopSession session(kWidth, kHeight);
    ASSERT_EQ(session.error(), "");
    std::string output;
    ASSERT_TRUE(set_monitors(session, *c.monitors, &output)) << output;
    ASSERT_EQ(reported_monitors(), describe(*c.monitors));

    std::string picture = session.dir() + "/quadrants.png";
    ASSERT_TRUE(write_quadrant_png(picture));
    ASSERT_TRUE(session.set_key("picture_filename", picture));
    ASSERT_TRUE(session.set_key("picture_options", c.options));
    ASSERT_TRUE(session.set_key("color_shading_type", c.shading));
    ASSERT_TRUE(session.set_key("primary_color", "#000000"));
    ASSERT_TRUE(session.set_key("secondary_color", "#ffffff"));
    ASSERT_EQ(session.run({LUMARA_DESKTOP_PROGRAM, "--once"}, &output), 0) << output;

    RootCapture root;
    std::string error;
    ASSERT_TRUE(capture_root(&root, &error)) << error;
    ASSERT_EQ(root.width, kWidth);
    ASSERT_EQ(root.height, kHeight);
    for (const Probe &p : c.probes) {
        Rgb8 got = root.at(p.x, p.y);
        EXPECT_TRUE(near(got, p.want, 3))
            << "at (" << p.x << ", " << p.y << ") want " << to_string(p.want) << " got "
            << to_string(got);
    }
}

INSTANTIATE_TEST_SUITE_P(Monitors, MonitorTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

bool root_shows(int x, int y, Rgb8 want)
{
    RootCapture root;
    std::string error;
    return capture_root(&root, &error) && near(root.at(x, y), want, 3);
}

// Monitors set while the desktop runs get their own copies without any key
// changing. Waits end as soon as the root shows the expected pixels.
TEST(MonitorLayout, RunningDesktopRedrawsWhenMonitorsChange)
{
    DesktopSession session(kWidth, kHeight);
    ASSERT_EQ(session.error(), "");
    std::string picture = session.dir() + "/quadrants.png";
    std::string log = session.dir() + "/lumara-desktop.log";
    ASSERT_TRUE(write_quadrant_png(picture));
    ASSERT_TRUE(session.set_key("picture_filename", picture));
    ASSERT_TRUE(session.set_key("picture_options", "zoom"));
    ASSERT_GT(session.spawn({LUMARA_DESKTOP_PROGRAM}, log), 0);
    // One monitor: zoom covers the root as spanned does (see above).
    ASSERT_TRUE(wait_until([] { return root_shows(20, 10, kBlue) && root_shows(220, 10, kYellow); },
                         5.0))
        << read_file(log);

    std::string output;
    ASSERT_TRUE(set_monitors(session, kHalves, &output)) << output;
    EXPECT_TRUE(wait_until([] { return root_shows(20, 10, kRed) && root_shows(220, 10, kRed); },
                         5.0))
        << read_file(log);
}

}  // namespace
