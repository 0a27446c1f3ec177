// What the bridge remembers across logins, and the fresh picture names it
// gives desktops that cache pictures by name.
#include "mirror_state.h"
#include "picture_copies.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

class StateDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/lumara-state-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    void write(const std::string &path, const std::string &text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string read(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string dir;
};

TEST_F(StateDir, MissingFileIsEmptyState)
{
    MirrorState state;
    state.picture_copy = "x";
    std::string error;
    EXPECT_TRUE(load_mirror_state(dir + "/none.ini", DesktopKind::Mate, &state, &error));
    EXPECT_EQ(state.picture_copy, "");
    for (GconfKey key : kAllGconfKeys)
        EXPECT_FALSE(state.mirrored[key]);
}

TEST_F(StateDir, RoundTripPerDesktop)
{
    std::string file = dir + "/deep/er/mirrored.ini";
    MirrorState mate;
    mate.mirrored[GconfKey::PictureFilename] = "/home/zoë/My Pictures/a;b=c\n.png";
    mate.mirrored[GconfKey::PrimaryColor] = "#ffff00000000";
    mate.mirrored[GconfKey::DrawBackground] = "false";
    mate.picture_copy = "/state/pictures/wallpaper-1-1.png";
    MirrorState gnome;
    gnome.mirrored[GconfKey::PictureOptions] = "zoom";
    std::string error;
    ASSERT_TRUE(save_mirror_state(file, DesktopKind::Mate, mate, &error)) << error;
    ASSERT_TRUE(save_mirror_state(file, DesktopKind::Gnome, gnome, &error)) << error;

    MirrorState back;
    ASSERT_TRUE(load_mirror_state(file, DesktopKind::Mate, &back, &error)) << error;
    for (GconfKey key : kAllGconfKeys)
        EXPECT_EQ(back.mirrored[key], mate.mirrored[key]) << gconf_key_name(key);
    EXPECT_EQ(back.picture_copy, mate.picture_copy);
    ASSERT_TRUE(load_mirror_state(file, DesktopKind::Gnome, &back, &error)) << error;
    EXPECT_EQ(back.mirrored[GconfKey::PictureOptions], std::optional<std::string>("zoom"));
    EXPECT_FALSE(back.mirrored[GconfKey::PictureFilename]);
    ASSERT_TRUE(load_mirror_state(file, DesktopKind::Xfce, &back, &error)) << error;
    EXPECT_FALSE(back.mirrored[GconfKey::PictureOptions]);
}

TEST_F(StateDir, RecordForgetsKeysThatWereUnset)
{
    MirrorState state;
    state.mirrored[GconfKey::PrimaryColor] = "#000";
    state.mirrored[GconfKey::PictureOptions] = "zoom";
    GconfValues now;
    now[GconfKey::PictureOptions] = "centered";
    record_mirrored(now, &state);
    EXPECT_FALSE(state.mirrored[GconfKey::PrimaryColor]);
    EXPECT_EQ(state.mirrored[GconfKey::PictureOptions], std::optional<std::string>("centered"));
    // Set again to the value it had: that is a change to pass on.
    now[GconfKey::PrimaryColor] = "#000";
    EXPECT_TRUE(key_changed(now, state.mirrored, GconfKey::PrimaryColor));
    EXPECT_FALSE(key_changed(now, state.mirrored, GconfKey::PictureOptions));
}

TEST_F(StateDir, FreshPictureNamesNeverRepeat)
{
    std::string source = dir + "/My Earth ü.jpg";
    write(source, "picture one");
    std::string folder = dir + "/pictures";
    std::string first, second, error;
    ASSERT_TRUE(make_fresh_picture(source, folder, &first, &error)) << error;
    ASSERT_TRUE(make_fresh_picture(source, folder, &second, &error)) << error;
    EXPECT_NE(first, second);
    EXPECT_EQ(first.substr(first.size() - 4), ".jpg");
    EXPECT_EQ(read(first), "picture one");
    // The picture outlives its original, as gtk-lumara clears its store.
    unlink(source.c_str());
    EXPECT_EQ(read(second), "picture one");

    // A link to the picture gives the picture, not the link.
    std::string real = dir + "/real.png", link = dir + "/link.png";
    write(real, "picture two");
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    std::string third;
    ASSERT_TRUE(make_fresh_picture(link, folder, &third, &error)) << error;
    struct stat info;
    ASSERT_EQ(lstat(third.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(read(third), "picture two");

    prune_pictures(folder, {third, second});
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_TRUE(std::filesystem::exists(second));
    EXPECT_TRUE(std::filesystem::exists(third));
}

TEST_F(StateDir, NoFreshNameForWhatIsNoPicture)
{
    std::string made, error;
    EXPECT_FALSE(make_fresh_picture(dir + "/missing.png", dir + "/p", &made, &error));
    EXPECT_NE(error.find("missing.png"), std::string::npos);
    EXPECT_FALSE(make_fresh_picture(dir, dir + "/p", &made, &error));
}

}  // namespace
