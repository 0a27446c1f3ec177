// Backgrounds drawn by lumara-desktop --once on a private 240x100 screen and
// read back from the root pixmap: what only the whole program decides (the
// colours read from their names, the keys' defaults) and a
// picture style and a gradient end to end, and every colour text. Where every style puts the
// picture is checked without X by test_placement.cpp, from the same table.
#include "desktop_session.h"
#include "style_cases.h"
#include "color_cases.h"
#include "color_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace lumara_test;

namespace {

const int kWidth = kStyleWidth, kHeight = kStyleHeight;

std::vector<StyleCase> on_the_root_window()
{
    std::vector<StyleCase> cases;
    for (const StyleCase &c : style_cases()) {
        for (const char *name : {"scaled_horizontal_gradient", "centered_solid_by_name",
                                 "default_colours", "default_style_is_zoom"}) {
            if (std::string(c.name) == name)
                cases.push_back(c);
        }
    }
    return cases;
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

INSTANTIATE_TEST_SUITE_P(Styles, StyleTest, ::testing::ValuesIn(on_the_root_window()),
                         [](const auto &info) { return std::string(info.param.name); });

// The colour texts every reader of the key shares, drawn on the root: the
// colour every desktop is given, or for a refused text the default colour
// and the same line the bridge says.
TEST(Colours, RootShowsWhatEveryDesktopShows)
{
    DesktopSession session(kWidth, kHeight);
    ASSERT_EQ(session.error(), "");
    ASSERT_TRUE(session.set_key("picture_options", "none"));
    const Rgb8 kDefault{0x2e, 0x3a, 0x48};
    for (const ColorCase &c : color_cases()) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(session.set_key("primary_color", c.text));
        std::string output;
        ASSERT_EQ(session.run({LUMARA_DESKTOP_PROGRAM, "--once"}, &output), 0) << output;
        RootCapture root;
        std::string error;
        ASSERT_TRUE(capture_root(&root, &error)) << error;
        Rgb8 want = kDefault;
        if (c.rrggbb) {
            unsigned r, g, b;
            ASSERT_EQ(sscanf(c.rrggbb, "#%2x%2x%2x", &r, &g, &b), 3);
            want = {int(r), int(g), int(b)};
            EXPECT_EQ(output.find("primary_color"), std::string::npos) << output;
        } else {
            std::string line =
                "lumara-desktop: " + color_refusal("primary_color", c.text) + "\n";
            EXPECT_NE(output.find(line), std::string::npos) << output;
        }
        EXPECT_TRUE(near(root.at(120, 50), want, 0))
            << "want " << to_string(want) << " got " << to_string(root.at(120, 50));
    }
}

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
