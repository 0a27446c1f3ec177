// The names the window's store and the bridge's copies give pictures: each
// recognises its own names, made or found in users' folders, and never the
// other's; pruning picks only the owner's names that nothing keeps.
#include "picture_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every name is put to both owners, so a row also shows that the other owner refuses it. The
// refused rows sit one detail away from an accepted form: .png for .jpg, a .part name without its
// leading dot, or a word where the numbers belong.
TEST(PictureNames, EachOwnerKnowsOnlyItsOwn)
{
    const struct {
        std::string name;
        bool window, bridge;
    } rows[] = {
        {window_picture_name(1734300000), true, false},
        {window_partial_name(window_picture_name(1000)), true, false},
        {"lumara_wallpaper1000.jpg", true, false},
        {".lumara_wallpaper1000.jpg.part", true, false},
        {fresh_picture_name(1734300000000000LL, 7, ".png"), false, true},
        {fresh_picture_name(1, 2, ""), false, true},
        {"wallpaper-9-99.jpeg", false, true},
        {"lumara_wallpaper1000.png", false, false},
        {"lumara_wallpaper1000.jpg.part", false, false},
        {"wallpaper-holiday.jpg", false, false},
        {"wallpaper-1-2.jpg.part", false, false},
        {"notes.txt", false, false},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(is_own_picture_name(OwnPictures::WindowStore, row.name), row.window) << row.name;
        EXPECT_EQ(is_own_picture_name(OwnPictures::BridgeCopies, row.name), row.bridge) << row.name;
    }
}

// These names are written out in full, so a changed builder fails here even if the recogniser was
// changed to match it.
TEST(PictureNames, TheNamesUsersFoldersHold)
{
    EXPECT_EQ(window_picture_name(1000), "lumara_wallpaper1000.jpg");
    EXPECT_EQ(window_partial_name("lumara_wallpaper1000.jpg"), ".lumara_wallpaper1000.jpg.part");
    EXPECT_EQ(fresh_picture_name(17, 3, ".jpg"), "wallpaper-17-3.jpg");
}

TEST(PictureNames, PruningTakesOnlyTheOwnersUnkeptNames)
{
    const std::string folder = "/home/u/.lumara";
    const std::vector<std::string> names = {
        "lumara_wallpaper1000.jpg", "lumara_wallpaper2000.jpg", ".lumara_wallpaper3000.jpg.part",
        "wallpaper-1-1.jpg", "world.jpg", "lumara_wallpaper.txt"};
    // A keep entry counts by its whole path. The second row keeps a file called
    // lumara_wallpaper1000.jpg in another folder, and the one in this folder is still picked.
    // Results are compared as vectors, so they must come in the order of names. With nothing to
    // keep, the bridge still picks just wallpaper-1-1.jpg and leaves world.jpg alone.
    const struct {
        OwnPictures owner;
        std::vector<std::string> keep, want;
    } rows[] = {
        {OwnPictures::WindowStore, {folder + "/lumara_wallpaper2000.jpg"},
         {"lumara_wallpaper1000.jpg", ".lumara_wallpaper3000.jpg.part"}},
        {OwnPictures::WindowStore, {"/elsewhere/lumara_wallpaper1000.jpg"},
         {"lumara_wallpaper1000.jpg", "lumara_wallpaper2000.jpg",
          ".lumara_wallpaper3000.jpg.part"}},
        {OwnPictures::BridgeCopies, {}, {"wallpaper-1-1.jpg"}},
        {OwnPictures::BridgeCopies, {folder + "/wallpaper-1-1.jpg"}, {}},
    };
    for (const auto &row : rows)
        EXPECT_EQ(pictures_to_prune(row.owner, folder, names, row.keep), row.want);
}

}  // namespace
