// lumara-desktop left running: it follows key changes through GConf
// notification and keeps the old background when a picture cannot be read.
#include "desktop_harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

const int kWidth = 240, kHeight = 100;
const Rgb8 kBlack{0, 0, 0};

// Waits are generous: they end as soon as the root shows the expected
// pixel, and only a broken program uses them up.
const double kWait = 5.0;

bool root_shows(int x, int y, Rgb8 want)
{
    RootCapture root;
    std::string error;
    return capture_root(&root, &error) && near(root.at(x, y), want, 3);
}

// Starts lumara-desktop on a centred quadrant picture over black and waits
// for its first drawing.
class RunningDesktop : public ::testing::Test {
protected:
    RunningDesktop() : session(kWidth, kHeight) {}

    void SetUp() override
    {
        ASSERT_EQ(session.error(), "");
        picture = session.dir() + "/quadrants.png";
        log = session.dir() + "/lumara-desktop.log";
        ASSERT_TRUE(write_quadrant_png(picture));
        ASSERT_TRUE(session.set_key("picture_filename", picture));
        ASSERT_TRUE(session.set_key("picture_options", "centered"));
        ASSERT_TRUE(session.set_key("primary_color", "#000000"));
        ASSERT_GT(session.spawn({LUMARA_DESKTOP_PROGRAM}, log), 0);
        // (103, 38) is inside the centred picture's red corner, (10, 10) is
        // background.
        ASSERT_TRUE(wait_for([] { return root_shows(103, 38, kRed) && root_shows(10, 10, kBlack); },
                             kWait))
            << read_text(log);
    }

    DesktopSession session;
    std::string picture, log;
};

TEST_F(RunningDesktop, FollowsKeyChanges)
{
    // Stretched covers the corner with the picture's red.
    ASSERT_TRUE(session.set_key("picture_options", "stretched"));
    EXPECT_TRUE(wait_for([] { return root_shows(10, 10, kRed); }, kWait)) << read_text(log);

    ASSERT_TRUE(session.set_key("picture_options", "centered"));
    ASSERT_TRUE(session.set_key("primary_color", "#00ffff"));
    EXPECT_TRUE(wait_for([] { return root_shows(10, 10, {0, 255, 255}); }, kWait))
        << read_text(log);

    RootCapture root;
    std::string error;
    ASSERT_TRUE(capture_root(&root, &error)) << error;
    EXPECT_EQ(root.xroot_id, root.esetroot_id);
    EXPECT_TRUE(near(root.at(103, 38), kRed, 3)) << to_string(root.at(103, 38));
}

struct BadPicture {
    const char *name;
    bool make_directory;  // root reads any file, so a directory stands for "unreadable"
};

void PrintTo(const BadPicture &p, std::ostream *out)
{
    *out << p.name;
}

class BadPictureTest : public RunningDesktop, public ::testing::WithParamInterface<BadPicture> {};

TEST_P(BadPictureTest, KeepsPreviousBackground)
{
    RootCapture before;
    std::string error;
    ASSERT_TRUE(capture_root(&before, &error)) << error;

    std::string bad = session.dir() + "/unreadable.png";
    if (GetParam().make_directory) {
        ASSERT_EQ(mkdir(bad.c_str(), 0755), 0);
    }

    // The daemon says so on stderr, naming the file.
    ASSERT_TRUE(session.set_key("picture_filename", bad));
    ASSERT_TRUE(wait_for([&] { return read_text(log).find("'" + bad + "'") != std::string::npos; },
                         kWait))
        << read_text(log);
    RootCapture after;
    ASSERT_TRUE(capture_root(&after, &error)) << error;
    EXPECT_EQ(after.xroot_id, before.xroot_id);
    EXPECT_TRUE(after.pixels.size() == before.pixels.size() &&
                std::equal(after.pixels.begin(), after.pixels.end(), before.pixels.begin(),
                           [](Rgb8 a, Rgb8 b) { return near(a, b, 0); }));

    // A one-off run fails the same way.
    std::string output;
    EXPECT_EQ(session.run({LUMARA_DESKTOP_PROGRAM, "--once"}, &output), 1);
    EXPECT_NE(output.find("'" + bad + "'"), std::string::npos) << output;
    ASSERT_TRUE(capture_root(&after, &error)) << error;
    EXPECT_EQ(after.xroot_id, before.xroot_id);

    // And a good picture afterwards is shown again.
    ASSERT_TRUE(session.set_key("picture_options", "stretched"));
    ASSERT_TRUE(session.set_key("picture_filename", picture));
    EXPECT_TRUE(wait_for([] { return root_shows(10, 10, kRed); }, kWait)) << read_text(log);
}

INSTANTIATE_TEST_SUITE_P(Pictures, BadPictureTest,
                         ::testing::Values(BadPicture{"missing", false},
                                           BadPicture{"unreadable", true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
