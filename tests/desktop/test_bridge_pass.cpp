// The bridge pass's pure steps, each alone: what is done about the picture,
// what is written for a change, what the state becomes after a write taken or
// not, and which of our pictures are pruned.
#include "bridge_pass.h"
#include "picture_copies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// Tables of cases drive the bridge pass's steps as plain function calls: paths are only strings,
// and whether a file exists or may be used goes in as a flag, so no desktop and no picture file is
// needed. decide_pass turns the facts into a decision, pass_writes turns that decision into
// settings to write, record_pass moves the state on, and pictures_in_use feeds the keep list of
// pictures_to_prune. Only the first two are chained here; the later steps get values built by
// hand. Each row starts from its own copy of the input, so rows can be added or moved freely.
void PrintTo(const DesktopWrite &w, std::ostream *out)
{
    *out << w.schema << " " << w.key << "=" << w.value.to_string();
}

namespace {

// The decision test compares these texts instead of the enum values, so a failure names both
// actions. A new PictureAction needs its own case here: without one it comes out as "?", and two
// different unlisted actions would compare as equal.
const char *action_name(PictureAction action)
{
    switch (action) {
    case PictureAction::NoPicture: return "NoPicture";
    case PictureAction::KeepGiven: return "KeepGiven";
    case PictureAction::KeepUnsent: return "KeepUnsent";
    case PictureAction::Refuse: return "Refuse";
    case PictureAction::OwnName: return "OwnName";
    case PictureAction::MakeFresh: return "MakeFresh";
    }
    return "?";
}

// A null argument leaves the key absent, while an empty string sets it to empty text. The rows "no
// picture set" and "empty picture" depend on that difference.
BackgroundValues keys(const char *picture, const char *style, const char *primary = nullptr)
{
    BackgroundValues values;
    if (picture)
        values[BackgroundKey::PictureFilename] = std::string(picture);
    if (style)
        values[BackgroundKey::PictureOptions] = std::string(style);
    if (primary)
        values[BackgroundKey::PrimaryColor] = std::string(primary);
    return values;
}

const char kEarth[] = "/p/earth.jpg";
const char kMoon[] = "/p/moon.jpg";
// The name the desktop already holds when a row starts, in both the decision test and the
// recording test.
const char kGiven[] = "/state/pictures/wallpaper-1-1.jpg";

TEST(BridgePass, WhatIsDoneAboutThePicture)
{
    // Mirrored before: earth, zoomed; the desktop was given kGiven for it.
    const BackgroundValues before = keys(kEarth, "zoom");
    const struct {
        const char *what;
        DesktopKind kind;
        BackgroundValues now;
        // given_exists tells whether kGiven is still there. On MATE a style change reuses that
        // name when it is true, and needs a fresh one when it is false.
        bool forget, given_exists;
        // The picture for which a name was made but not yet sent; empty means there is none. It
        // has to equal the picture now set for that name to be kept: with kMoon set, kMoon gives
        // KeepUnsent but kEarth gives MakeFresh.
        const char *unsent_source;
        // An unusable source is refused even where copying is allowed. A usable one that may not
        // be copied goes out under its own name.
        bool unsent_exists, source_usable, may_copy;
        PictureAction want;
    } rows[] = {
        {"nothing changed", DesktopKind::Gnome, before, false, true, "", false, true, true,
         PictureAction::NoPicture},
        {"no picture set", DesktopKind::Gnome, keys(nullptr, "zoom"), false, true, "", false, true,
         true, PictureAction::NoPicture},
        {"empty picture", DesktopKind::Gnome, keys("", "zoom"), false, true, "", false, true, true,
         PictureAction::NoPicture},
        {"relative picture", DesktopKind::Gnome, keys("moon.jpg", "zoom"), false, true, "", false,
         true, true, PictureAction::NoPicture},
        {"GNOME needs no picture for a style", DesktopKind::Gnome, keys(kEarth, "centered"), false,
         true, "", false, true, true, PictureAction::NoPicture},
        {"MATE gets the given name again with a style", DesktopKind::Mate,
         keys(kEarth, "centered"), false, true, "", false, true, true, PictureAction::KeepGiven},
        {"a given name gone is made anew", DesktopKind::Mate, keys(kEarth, "centered"), false,
         false, "", false, true, true, PictureAction::MakeFresh},
        {"a new picture gets a fresh name", DesktopKind::Gnome, keys(kMoon, "zoom"), false, true,
         "", false, true, true, PictureAction::MakeFresh},
        {"forgotten: the same picture is given anew", DesktopKind::Xfce, before, true, true, "",
         false, true, true, PictureAction::MakeFresh},
        {"not sent yet: its name is kept", DesktopKind::Kde, keys(kMoon, "zoom"), false, true,
         kMoon, true, true, true, PictureAction::KeepUnsent},
        {"not sent yet, but its name is gone", DesktopKind::Kde, keys(kMoon, "zoom"), false, true,
         kMoon, false, true, true, PictureAction::MakeFresh},
        {"another picture was not sent", DesktopKind::Kde, keys(kMoon, "zoom"), false, true,
         kEarth, true, true, true, PictureAction::MakeFresh},
        {"no regular file", DesktopKind::Gnome, keys(kMoon, "zoom"), false, true, "", false, false,
         true, PictureAction::Refuse},
        {"no fresh name may be made", DesktopKind::Gnome, keys(kMoon, "zoom"), false, true, "",
         false, true, false, PictureAction::OwnName},
    };
    for (const auto &row : rows) {
        PassFacts facts;
        facts.kind = row.kind;
        facts.now = row.now;
        // The same in each row, so what counts as changed comes from row.now alone: keys(kMoon,
        // "zoom") differs from it in the picture, keys(kEarth, "centered") in the style.
        facts.state.mirrored = before;
        facts.state.picture_copy = kGiven;
        facts.forget_mirrored = row.forget;
        facts.given_exists = row.given_exists;
        facts.unsent_source = row.unsent_source;
        facts.unsent_exists = row.unsent_exists;
        facts.source_usable = row.source_usable;
        facts.may_copy = row.may_copy;
        EXPECT_STREQ(action_name(decide_pass(facts).picture), action_name(row.want)) << row.what;
    }
}

std::string describe(const std::vector<DesktopWrite> &writes)
{
    std::string out;
    for (const auto &w : writes)
        out += w.schema + " " + w.key + "=" + w.value.to_string() + "\n";
    return out;
}

DesktopWrite gnome(const char *key, const std::string &text)
{
    return {"org.gnome.desktop.background", key, DesktopValue::string(text)};
}

TEST(BridgePass, WhatIsWrittenForAChange)
{
    // Three keys are set, so the forgotten row expects four writes: the picture goes to both
    // picture-uri and picture-uri-dark, then come the style and the colour.
    const BackgroundValues before = keys(kEarth, "zoom", "#102030");
    const struct {
        const char *what;
        BackgroundValues now;
        bool forget, source_usable;
        std::vector<DesktopWrite> want;
        const char *passed_picture;  // what is recorded as passed on
    } rows[] = {
        {"only the style", keys(kEarth, "centered", "#102030"), false, true,
         {gnome("picture-options", "centered")}, kEarth},
        {"a new picture by its fresh name", keys(kMoon, "zoom", "#102030"), false, true,
         {gnome("picture-uri", "file:///fresh/p.jpg"), gnome("picture-uri-dark", "file:///fresh/p.jpg")},
         kMoon},
        {"a refused picture is left out and kept for the next change",
         keys(kMoon, "centered", "#102030"), false, false,
         {gnome("picture-options", "centered")}, kEarth},
        {"forgotten: everything again", before, true, true,
         {gnome("picture-uri", "file:///fresh/p.jpg"), gnome("picture-uri-dark", "file:///fresh/p.jpg"),
          gnome("picture-options", "zoom"),
          gnome("primary-color", "#102030")},
         kEarth},
        {"nothing changed, nothing written", before, false, true, {}, kEarth},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        PassFacts facts;
        facts.kind = DesktopKind::Gnome;
        facts.now = row.now;
        facts.state.mirrored = before;
        facts.forget_mirrored = row.forget;
        facts.source_usable = row.source_usable;
        PassDecision decision = decide_pass(facts);
        std::vector<std::string> problems;
        // The fresh name is handed over in each row, even where no picture is due. The style-only
        // and refused rows thereby also check that it is not written.
        auto got = pass_writes(DesktopKind::Gnome, decision, "/fresh/p.jpg", &problems);
        EXPECT_TRUE(problems.empty());
        // Order aside: which settings, with which values.
        for (const auto &want : row.want)
            EXPECT_NE(std::find(got.begin(), got.end(), want), got.end())
                << "missing " << want.key << "; got:\n" << describe(got);
        // The search above finds only missing writes; the equal count rules out extra ones. For
        // the row that expects nothing, this is the only check on the writes.
        EXPECT_EQ(got.size(), row.want.size()) << describe(got);
        // In the refused row the picture now set is kMoon, yet kEarth stays recorded, so the next
        // comparison still sees a change of picture.
        EXPECT_EQ(decision.passed[BackgroundKey::PictureFilename], std::string(row.passed_picture));
    }
}

TEST(BridgePass, WhatIsRecorded)
{
    const BackgroundValues passed = keys(kMoon, "zoom");
    const char kNew[] = "/state/pictures/wallpaper-1-2.jpg";
    const char kOld[] = "/state/pictures/wallpaper-1-0.jpg";
    const struct {
        const char *what;
        DesktopKind kind;
        bool written;
        // The name handed to the desktop in this pass, empty when none was.
        const char *picture;
        bool mirrored;  // passed is recorded; else nothing is
        // A new name moves the names along: kNew becomes the copy, kGiven the previous one, and
        // kOld drops out. With no name, or the same one again, nothing moves; otherwise kGiven
        // would fill both places and kOld would be lost. After a partial write the desktop may
        // already be using kNew, so the names move although the values are not recorded.
        const char *copy, *previous;
    } rows[] = {
        {"taken", DesktopKind::Gnome, true, kNew, true, kNew, kGiven},
        {"taken, no picture given", DesktopKind::Gnome, true, "", true, kGiven, kOld},
        {"taken, the same name again", DesktopKind::Mate, true, kGiven, true, kGiven, kOld},
        {"XFCE written in part keeps the new name", DesktopKind::Xfce, false, kNew, false, kNew,
         kGiven},
        {"GNOME written in part keeps the new name", DesktopKind::Gnome, false, kNew, false, kNew,
         kGiven},
        {"Plasma takes all or nothing", DesktopKind::Kde, false, kNew, false, kGiven, kOld},
        {"pcmanfm-qt takes all or nothing", DesktopKind::Lxqt, false, kNew, false, kGiven, kOld},
        {"Plasma taken", DesktopKind::Kde, true, kNew, true, kNew, kGiven},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        MirrorState state;
        state.mirrored = keys(kEarth, "centered", "#000000");
        state.picture_copy = kGiven;
        state.previous_copy = kOld;
        record_pass(row.kind, passed, row.picture, row.written, &state);
        // Going through all keys also checks the absent ones. The state starts with primary colour
        // #000000 and passed has none, so a taken write must replace the old values as a whole,
        // not merge into them. After a write not taken, the old values must be gone too.
        for (BackgroundKey key : kAllBackgroundKeys)
            EXPECT_EQ(state.mirrored[key], row.mirrored ? passed[key] : std::nullopt);
        EXPECT_EQ(state.picture_copy, row.copy);
        EXPECT_EQ(state.previous_copy, row.previous);
    }
}

TEST(BridgePass, WhatIsPruned)
{
    const std::string folder = "/state/pictures";
    MirrorState state;
    state.picture_copy = folder + "/wallpaper-5-5.jpg";
    state.previous_copy = folder + "/wallpaper-4-4.jpg";
    // As a folder listing gives them, bare and with the dot entries. Only wallpaper-number-number,
    // with or without a picture extension, is ever pruned: wallpaper-7-7 can go, but
    // wallpaper-holiday.jpg and the .part file stay in each row.
    const std::vector<std::string> names = {
        ".", "..", "wallpaper-1-1.jpg", "wallpaper-4-4.jpg", "wallpaper-5-5.jpg",
        "wallpaper-6-6.png", "wallpaper-7-7", "wallpaper-holiday.jpg", "notes.txt",
        "wallpaper-8-8.jpg.part"};
    const struct {
        const char *what;
        std::string unsent;
        // Full paths, as in the state. The bare "wallpaper-6-6.png" in the fourth row therefore
        // protects nothing, and that file is still expected among the pruned.
        std::vector<std::string> recorded;  // by other desktops' records
        std::vector<std::string> want;
    } rows[] = {
        {"all but what the state names", "", {},
         {"wallpaper-1-1.jpg", "wallpaper-6-6.png", "wallpaper-7-7"}},
        {"a name not sent yet stays", folder + "/wallpaper-6-6.png", {},
         {"wallpaper-1-1.jpg", "wallpaper-7-7"}},
        {"what another desktop's record names stays", "", {folder + "/wallpaper-7-7"},
         {"wallpaper-1-1.jpg", "wallpaper-6-6.png"}},
        {"the same name elsewhere keeps nothing here", "/elsewhere/wallpaper-1-1.jpg",
         {"wallpaper-6-6.png"},
         {"wallpaper-1-1.jpg", "wallpaper-6-6.png", "wallpaper-7-7"}},
        {"a picture by its own name keeps nothing", "/p/earth.jpg", {},
         {"wallpaper-1-1.jpg", "wallpaper-6-6.png", "wallpaper-7-7"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // This covers one desktop's state and its unsent name only. Names from other records have
        // to be added before pruning, or wallpaper-7-7 would be pruned in the third row.
        std::vector<std::string> keep = pictures_in_use(state, row.unsent);
        keep.insert(keep.end(), row.recorded.begin(), row.recorded.end());
        // The vectors are compared in order, so each want list must follow the order of names.
        EXPECT_EQ(pictures_to_prune(OwnPictures::BridgeCopies, folder, names, keep), row.want);
    }
}

}  // namespace
