// What the bridge remembers across logins, and the fresh picture names it
// gives desktops that cache pictures by name.
#include "mirror_state.h"
#include "picture_copies.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace {

// Gives each test a new directory of its own under /tmp, held in dir, and removes the whole tree
// afterwards. Paths the tests write to are built from dir, so no test sees files left by another.
// gtest runs TearDown even when an assertion in the test has failed.
class StateDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to be a writable array, not a pointer to a literal: mkdtemp replaces the six X's in
        // place and the result is read back from it.
        char pattern[] = "/tmp/lumara-state-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Replaces the content of an existing file. Parent folders are not made and a failed write is
    // not reported, so the folder has to exist already.
    void write(const std::string &path, const std::string &text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }
    // A file that can't be opened reads as "", so comparing with some expected text also proves
    // that the file is there.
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
    // A leftover value, so that the test tells a load that clears the state from one that merely
    // leaves it alone.
    state.picture_copy = "x";
    std::string error;
    EXPECT_TRUE(load_mirror_state(dir + "/none.ini", DesktopKind::Mate, &state, &error));
    EXPECT_EQ(state.picture_copy, "");
    for (BackgroundKey key : kAllBackgroundKeys)
        EXPECT_FALSE(state.mirrored[key]);
}

TEST_F(StateDir, RoundTripPerDesktop)
{
    // Neither deep nor er exists yet, so the first save has to create both.
    std::string file = dir + "/deep/er/mirrored.ini";
    MirrorState mate;
    // Non-ASCII letters, spaces, a semicolon, an equals sign and a newline could each break a
    // line-based key=value file. The value has to come back byte for byte.
    mate.mirrored[BackgroundKey::PictureFilename] = "/home/zoë/My Pictures/a;b=c\n.png";
    mate.mirrored[BackgroundKey::PrimaryColor] = "#ffff00000000";
    mate.mirrored[BackgroundKey::DrawBackground] = "false";
    mate.picture_copy = "/state/pictures/wallpaper-1-1.png";
    MirrorState gnome;
    gnome.mirrored[BackgroundKey::PictureOptions] = "zoom";
    std::string error;
    ASSERT_TRUE(save_mirror_state(file, DesktopKind::Mate, mate, &error)) << error;
    // This second save goes to the same file and has to keep what was saved for Mate, which is
    // loaded again below.
    ASSERT_TRUE(save_mirror_state(file, DesktopKind::Gnome, gnome, &error)) << error;

    MirrorState back;
    ASSERT_TRUE(load_mirror_state(file, DesktopKind::Mate, &back, &error)) << error;
    // Goes over unset keys as well: a key with no value must come back as no value, not as an
    // empty string.
    for (BackgroundKey key : kAllBackgroundKeys)
        EXPECT_EQ(back.mirrored[key], mate.mirrored[key]) << gconf_key_name(key);
    EXPECT_EQ(back.picture_copy, mate.picture_copy);
    // back still holds Mate's values here. Finding no PictureFilename afterwards shows that a load
    // empties the state before filling it.
    ASSERT_TRUE(load_mirror_state(file, DesktopKind::Gnome, &back, &error)) << error;
    EXPECT_EQ(back.mirrored[BackgroundKey::PictureOptions], std::optional<std::string>("zoom"));
    EXPECT_FALSE(back.mirrored[BackgroundKey::PictureFilename]);
    // Nothing was saved for Xfce. A file without its values still loads successfully and gives an
    // empty state, as a missing file does.
    ASSERT_TRUE(load_mirror_state(file, DesktopKind::Xfce, &back, &error)) << error;
    EXPECT_FALSE(back.mirrored[BackgroundKey::PictureOptions]);
}

TEST_F(StateDir, RecordForgetsKeysThatWereUnset)
{
    MirrorState state;
    state.mirrored[BackgroundKey::PrimaryColor] = "#000";
    state.mirrored[BackgroundKey::PictureOptions] = "zoom";
    // Has no PrimaryColor, which stands for a key unset since the last record. record_mirrored
    // must drop the old "#000" rather than only overwrite the keys that have a value.
    BackgroundValues now;
    now[BackgroundKey::PictureOptions] = "centered";
    record_mirrored(now, &state);
    EXPECT_FALSE(state.mirrored[BackgroundKey::PrimaryColor]);
    EXPECT_EQ(state.mirrored[BackgroundKey::PictureOptions], std::optional<std::string>("centered"));
    // Set again to the value it had: that is a change to pass on.
    now[BackgroundKey::PrimaryColor] = "#000";
    // Compares "#000" with no value, so it counts as changed. Had the record kept the old "#000",
    // the two would be equal and the colour would not be passed on.
    EXPECT_TRUE(key_changed(now, state.mirrored, BackgroundKey::PrimaryColor));
    EXPECT_FALSE(key_changed(now, state.mirrored, BackgroundKey::PictureOptions));
}

TEST_F(StateDir, FreshPictureNamesNeverRepeat)
{
    std::string source = dir + "/My Earth ü.jpg";
    write(source, "picture one");
    std::string folder = dir + "/pictures";
    std::string first, second, error;
    // The folder does not exist yet, so the first call also has to make it. The second call gets
    // the same source, so a name derived from the path or content alone would repeat.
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
    // lstat looks at the entry itself. stat would follow a copied link and report a regular file,
    // hiding the mistake.
    ASSERT_EQ(lstat(third.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(read(third), "picture two");

    // The names to keep are given newest first, so pruning can't depend on their being in the
    // order they were made.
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

namespace {

// Adds a controlled environment to the temporary directory: the variables that decide where state
// and lock go are saved, HOME is pointed into dir, and TearDown puts the old values back for later
// tests in the same process.
class StateEnvironment : public StateDir {
protected:
    void SetUp() override
    {
        StateDir::SetUp();
        for (const char *name : {"HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
            const char *value = getenv(name);
            // Copies the text, since a later setenv may invalidate the pointer from getenv. An
            // unset variable is kept as nullopt, apart from one set to "", so that TearDown can
            // unset it again.
            saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        setenv("HOME", dir.c_str(), 1);
        // Without it the state folder falls back to .local/state under HOME, which is now inside
        // dir. XDG_RUNTIME_DIR keeps its value; the test that takes locks sets it itself.
        unsetenv("XDG_STATE_HOME");
    }
    void TearDown() override
    {
        for (const auto &[name, value] : saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        StateDir::TearDown();
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(StateEnvironment, StateHomeFollowsTheBaseDirectoryRules)
{
    // Unset, empty and relative values all give the default under HOME; only an absolute path is
    // used, with its space kept. "./state" is there because a leading dot does not make a path
    // absolute.
    struct Case {
        const char *value;  // null: unset
        std::string want;
    } cases[] = {
        {nullptr, dir + "/.local/state/lumara-desktop"},
        {"", dir + "/.local/state/lumara-desktop"},
        {"state", dir + "/.local/state/lumara-desktop"},
        {"./state", dir + "/.local/state/lumara-desktop"},
        {"/elsewhere/st ate", "/elsewhere/st ate/lumara-desktop"},
    };
    for (const Case &c : cases) {
        if (c.value)
            setenv("XDG_STATE_HOME", c.value, 1);
        else
            unsetenv("XDG_STATE_HOME");
        EXPECT_EQ(bridge_state_dir(), c.want) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(bridge_picture_dir(), c.want + "/pictures");
        EXPECT_EQ(bridge_state_file(), c.want + "/mirrored.ini");
    }
}

// Whatever takes the state file's place, loading neither blocks nor reads
// more than the bound, and gives no state; saving replaces it with the
// bridge's own file without writing through a link.
TEST_F(StateDir, UnfitStateFilesAreNeitherFollowedNorKept)
{
    // Holds a well-formed [mate] section, so a load that followed the link would succeed and be
    // noticed. The last check of the test shows that saving did not write through the link either.
    std::string outside = dir + "/notes.txt";
    write(outside, "[mate]\npicture_filename=/mine.png\n");
    MirrorState mate;
    mate.mirrored[BackgroundKey::PictureOptions] = "zoom";
    // Each case puts something unfit at the path it is given. An ASSERT that fails inside make
    // returns from that lambda only, so the loop body still runs on for that case.
    struct Case {
        const char *name;
        std::function<void(const std::string &)> make;
        bool replaced;  // by a save
    } cases[] = {
        {"fifo", [](const std::string &f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); }, true},
        {"huge",
         [](const std::string &f) {
             std::ofstream out(f);
             std::string comment = "# " + std::string(1000, 'x') + "\n";
             // Each comment line is 1003 bytes: "# ", 1000 x's and a newline. The valid section
             // comes only after at least three times the bound, so a load that found "zoom" would
             // have read too far.
             for (long written = 0; written < 3 * kMirrorStateMaxBytes;
                  written += static_cast<long>(comment.size()))
                 out << comment;
             out << "[mate]\npicture_options=zoom\n";
         },
         true},
        {"link",
         [&outside](const std::string &f) { ASSERT_EQ(symlink(outside.c_str(), f.c_str()), 0); },
         true},
        {"directory", [](const std::string &f) { ASSERT_EQ(mkdir(f.c_str(), 0700), 0); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = dir + "/" + c.name + ".ini";
        c.make(file);
        MirrorState state;
        state.picture_copy = "stale";
        std::string error;
        EXPECT_FALSE(load_mirror_state(file, DesktopKind::Mate, &state, &error));
        EXPECT_NE(error.find(file), std::string::npos) << error;
        EXPECT_EQ(state.picture_copy, "");
        EXPECT_FALSE(state.mirrored[BackgroundKey::PictureOptions]);
        std::vector<std::string> names;
        // An unfit file is a failure here too, not an empty list, so a caller can tell "nothing
        // recorded" from "could not be read".
        EXPECT_FALSE(recorded_copies(file, &names, &error));

        // The failed load left text naming the file. Cleared, so that a name found below can only
        // come from the save.
        error.clear();
        EXPECT_EQ(save_mirror_state(file, DesktopKind::Mate, mate, &error), c.replaced) << error;
        if (c.replaced) {
            struct stat info;
            ASSERT_EQ(lstat(file.c_str(), &info), 0);
            EXPECT_TRUE(S_ISREG(info.st_mode));
            EXPECT_EQ(info.st_mode & 0777, 0600u);
            // A new file with one short section is far below this; the huge case would fail if its
            // old comments were carried over.
            EXPECT_LT(info.st_size, 1000);
            ASSERT_TRUE(load_mirror_state(file, DesktopKind::Mate, &state, &error)) << error;
            EXPECT_EQ(state.mirrored[BackgroundKey::PictureOptions], std::optional<std::string>("zoom"));
        } else {
            EXPECT_NE(error.find(file), std::string::npos) << error;
        }
    }
    EXPECT_EQ(read(outside), "[mate]\npicture_filename=/mine.png\n");
}

TEST_F(StateDir, CommentsAreNotKept)
{
    std::string file = dir + "/mirrored.ini";
    write(file, "# a note\n[gnome]\n# another\npicture_options=zoom\n");
    MirrorState mate;
    mate.mirrored[BackgroundKey::PrimaryColor] = "#000";
    std::string error;
    ASSERT_TRUE(save_mirror_state(file, DesktopKind::Mate, mate, &error)) << error;
    // Searches for "# a", which occurs in both "# a note" and "# another". A bare '#' would not
    // do, because the saved colour "#000" contains one.
    EXPECT_EQ(read(file).find('#' + std::string(" a")), std::string::npos) << read(file);
    EXPECT_EQ(read(file).find("another"), std::string::npos) << read(file);
    MirrorState gnome;
    // Dropping the comments must not drop the section they stood in: saving for Mate keeps the
    // values of Gnome.
    ASSERT_TRUE(load_mirror_state(file, DesktopKind::Gnome, &gnome, &error)) << error;
    EXPECT_EQ(gnome.mirrored[BackgroundKey::PictureOptions], std::optional<std::string>("zoom"));
}

TEST_F(StateEnvironment, EveryDesktopsPicturesAreRecorded)
{
    std::string file = dir + "/mirrored.ini";
    // None of the pictures named below is created. Recording works on names alone, so the paths
    // need not exist.
    std::string pictures = bridge_picture_dir();
    MirrorState mate, xfce;
    record_picture_given(pictures + "/wallpaper-1-1.jpg", &mate);
    record_picture_given(pictures + "/wallpaper-2-2.jpg", &mate);
    // Given again: nothing moves.
    record_picture_given(pictures + "/wallpaper-2-2.jpg", &mate);
    // The second call moved 1-1 to previous_copy. Had the repeated third call moved names again,
    // both fields would hold 2-2 and 1-1 would be lost from the record.
    EXPECT_EQ(mate.picture_copy, pictures + "/wallpaper-2-2.jpg");
    EXPECT_EQ(mate.previous_copy, pictures + "/wallpaper-1-1.jpg");
    // A picture passed on by its own name is what the desktop shows, and
    // the fresh one before it stays.
    record_picture_given(pictures + "/wallpaper-3-3.png", &xfce);
    record_picture_given("/home/me/Pictures/sea.jpg", &xfce);
    EXPECT_EQ(xfce.picture_copy, "/home/me/Pictures/sea.jpg");
    EXPECT_EQ(xfce.previous_copy, pictures + "/wallpaper-3-3.png");
    std::string error;
    ASSERT_TRUE(save_mirror_state(file, DesktopKind::Mate, mate, &error)) << error;
    ASSERT_TRUE(save_mirror_state(file, DesktopKind::Xfce, xfce, &error)) << error;
    std::vector<std::string> names;
    ASSERT_TRUE(recorded_copies(file, &names, &error)) << error;
    // Sorted so that the test does not depend on the order in which desktops are read. "/home/..."
    // then comes before the paths under "/tmp/...".
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"/home/me/Pictures/sea.jpg",
                                               pictures + "/wallpaper-1-1.jpg",
                                               pictures + "/wallpaper-2-2.jpg",
                                               pictures + "/wallpaper-3-3.png"}));
    // Emptied first, so the check below shows that a missing file succeeds and adds no names,
    // unlike the unfit files above.
    names.clear();
    EXPECT_TRUE(recorded_copies(dir + "/none.ini", &names, &error));
    EXPECT_TRUE(names.empty());
}

TEST(FreshNames, OnlyOurOwnNames)
{
    // The accepted form is two runs of digits joined by a dash, with or without an extension;
    // "jpeg" and "svgz" show that four characters are allowed.
    for (const char *name : {"wallpaper-1734300000000000-1.jpg", "wallpaper-1-2", "wallpaper-9-99.jpeg",
                             "wallpaper-12-3.svgz"})
        EXPECT_TRUE(is_fresh_picture_name(name)) << name;
    // Each name breaks the form in one place: a missing or empty number, letters after the second
    // number, an empty, long or double extension, a dash inside it, other capitals, or text in
    // front. Loosening the match would let pruning delete such files.
    for (const char *name :
         {"wallpaper-holiday.jpg", "wallpaper-1.jpg", "wallpaper--1.jpg", "wallpaper-1-.jpg",
          "wallpaper-1-2.jpg.part", "wallpaper-1-2.", "wallpaper-1-2.toolong", "wallpaper-1-2x",
          "Wallpaper-1-2.jpg", "xwallpaper-1-2.jpg", "wallpaper-1-2.j-g", ".", ".."})
        EXPECT_FALSE(is_fresh_picture_name(name)) << name;
}

TEST_F(StateDir, PruningLeavesEverythingButOldFreshNames)
{
    std::string folder = dir + "/pictures", source = dir + "/sea.jpg";
    write(source, "sea");
    std::string kept, old, error;
    ASSERT_TRUE(make_fresh_picture(source, folder, &old, &error)) << error;
    ASSERT_TRUE(make_fresh_picture(source, folder, &kept, &error)) << error;
    // Each file holds its own name as its content, so the loop at the end can check that it is
    // both present and unchanged.
    for (const char *name : {"wallpaper-holiday.jpg", "wallpaper-1-2.jpg.part", "notes.txt"})
        write(folder + "/" + name, name);
    prune_pictures(folder, {kept});
    EXPECT_FALSE(std::filesystem::exists(old));
    EXPECT_EQ(read(kept), "sea");
    for (const char *name : {"wallpaper-holiday.jpg", "wallpaper-1-2.jpg.part", "notes.txt"})
        EXPECT_EQ(read(folder + "/" + name), name);
}

// A pictures folder that is not a real folder of ours is neither written
// into nor pruned: the user's wallpaper-holiday.jpg and anything like our
// names there stay.
TEST_F(StateDir, NoFolderButOurOwn)
{
    std::string source = dir + "/sea.jpg";
    write(source, "sea");
    std::string users = dir + "/Pictures";
    ASSERT_EQ(mkdir(users.c_str(), 0700), 0);
    write(users + "/wallpaper-holiday.jpg", "holiday");
    // Has the form of a fresh picture name, so pruning that followed the link would delete it.
    // wallpaper-holiday.jpg alone would not reveal that.
    write(users + "/wallpaper-1-1.jpg", "looks like ours");
    std::string link = dir + "/pictures-link", file = dir + "/pictures-file";
    ASSERT_EQ(symlink(users.c_str(), link.c_str()), 0);
    write(file, "a file");
    for (const std::string &folder : {link, file}) {
        std::string made, error;
        EXPECT_FALSE(make_fresh_picture(source, folder, &made, &error)) << folder;
        EXPECT_NE(error.find(folder), std::string::npos) << error;
        // An empty keep list is the hardest case: in a folder that is accepted, every fresh name
        // would go.
        prune_pictures(folder, {});
    }
    EXPECT_EQ(read(file), "a file");
    std::vector<std::string> names;
    // Compares the complete listing, so a picture added through the link fails the test just as a
    // removed one does.
    for (const auto &entry : std::filesystem::directory_iterator(users))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"wallpaper-1-1.jpg", "wallpaper-holiday.jpg"}));
    EXPECT_EQ(read(users + "/wallpaper-holiday.jpg"), "holiday");

    // Someone else's folder (as root: owned by nobody) is refused too.
    if (geteuid() == 0) {
        std::string theirs = dir + "/theirs";
        ASSERT_EQ(mkdir(theirs.c_str(), 0777), 0);
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
        std::string made, error;
        EXPECT_FALSE(make_fresh_picture(source, theirs, &made, &error));
        EXPECT_TRUE(std::filesystem::is_empty(theirs));
    }
}

// A FIFO named as the picture is no picture, and holds nothing up.
TEST_F(StateDir, AFifoIsNoPicture)
{
    std::string fifo = dir + "/fifo.jpg", made, error;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. A
    // mistake would therefore show as a hanging test, not as a failed expectation.
    EXPECT_FALSE(picture_source_usable(fifo, &error));
    EXPECT_FALSE(make_fresh_picture(fifo, dir + "/pictures", &made, &error));
    EXPECT_FALSE(picture_source_usable(dir, &error));
}

TEST_F(StateEnvironment, OneBridgeAtATime)
{
    // Puts the lock inside dir, so a bridge running in the tester's own session can't interfere.
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    std::string error;
    {
        StateLock first;
        ASSERT_TRUE(lock_bridge_state(&first, 1, &error)) << error;
        // Both locks are taken in one process, so the kind of lock used has to conflict even
        // there; POSIX record locks would let the second through.
        StateLock second;
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(lock_bridge_state(&second, 0.3, &error));
        double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The call must keep trying for its whole 0.3 seconds before it gives up. The upper limit
        // is loose so that a slow machine does not fail the test.
        EXPECT_GE(waited, 0.3);
        EXPECT_LT(waited, 5.0);
        EXPECT_NE(error.find("another lumara-desktop"), std::string::npos) << error;
    }
    {
        StateLock third;  // the first is released with it
        EXPECT_TRUE(lock_bridge_state(&third, 1, &error)) << error;
    }

    // A relative XDG_RUNTIME_DIR is ignored: the lock goes to the state
    // folder, not the working directory.
    setenv("XDG_RUNTIME_DIR", "run", 1);
    StateLock fourth;
    EXPECT_TRUE(lock_bridge_state(&fourth, 1, &error)) << error;
    // The path follows from the fixture: HOME is dir and XDG_STATE_HOME is unset. Nothing made
    // this folder earlier in the test, so taking the lock has to create it.
    EXPECT_TRUE(std::filesystem::exists(dir + "/.local/state/lumara-desktop/lock"));
}

}  // namespace
