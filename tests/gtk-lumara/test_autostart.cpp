// The login check box and the autostart entry it writes and deletes.
#include "window_harness.h"

#include <unistd.h>

using window_test::StdoutCapture;
using window_test::Window;

namespace {

// Order matters: the entry is compared as one text, so swapping two lines here fails the tests as
// surely as changing one.
const char *const kEntryLines[] = {
    "[Desktop Entry]",
    "Encoding=UTF-8",
    "Icon=/usr/share/icons/hicolor/48x48/apps/gtk-lumara.png",
    "Name=Orvanta",
    "Comment=World lumara map every 30 minutes",
    "Exec=gtk-lumara --nodisplay",
    "Terminal=false",
    "Type=Application",
    "Categories=Utility;",
    "StartupNotify=false",
    "Hidden=false",
    "NoDisplay=false",
};

// Joins the lines with a newline between them and none after the last, so twelve lines carry
// eleven newlines and an entry ending in a newline does not match.
std::string expected_entry()
{
    std::string text;
    for (const char *line : kEntryLines)
        text += (text.empty() ? "" : "\n") + std::string(line);
    return text;
}

std::string autostart_dir() { return lumara_test::ProcessHome::path() + "/.config/autostart"; }
std::string entry_path() { return autostart_dir() + "/lumara.desktop"; }

// Googletest builds a new fixture for each test, so no tick carries over from one to the next. The
// member window is constructed before SetUp() runs, hence before the home is reset; it is not
// shown, the handler being reached through the check box alone.
class LoginEntry : public testing::Test {
protected:
    void SetUp() override { lumara_test::ProcessHome::reset(); }

    // Sets the box as a click would and returns what the handler printed.
    std::string set_box(bool active)
    {
        // The capture has to begin before the box is set, because the toggled handler runs inside
        // gtk_toggle_button_set_active(). Setting the state the box already has emits nothing, so
        // the tests alternate true and false.
        StdoutCapture out;
        gtk_toggle_button_set_active(w.app.chk_startup, active);
        window_test::pump();
        return out.text();
    }

    // A separate step rather than part of SetUp(), since NoAutostartDir needs the directory to be
    // absent. It returns void as ASSERT_EQ requires.
    void make_autostart_dir()
    {
        ASSERT_EQ(g_mkdir_with_parents(autostart_dir().c_str(), 0700), 0);
    }

    Window w;
};

TEST_F(LoginEntry, TickingWritesTheTwelveLinesExactly)
{
    make_autostart_dir();
    EXPECT_EQ(set_box(true), "lumara.desktop created");
    EXPECT_EQ(lumara_test::read_file(entry_path()), expected_entry());
    EXPECT_EQ(lumara_test::list_dir(autostart_dir()), (std::vector<std::string>{"lumara.desktop"}))
        << "no temporary file left behind";
}

TEST_F(LoginEntry, TickUntickTickAgain)
{
    make_autostart_dir();
    EXPECT_EQ(set_box(true), "lumara.desktop created");
    ASSERT_TRUE(lumara_test::exists(entry_path()));

    EXPECT_EQ(set_box(false), "");
    EXPECT_FALSE(lumara_test::exists(entry_path()));

    EXPECT_EQ(set_box(true), "lumara.desktop created");
    EXPECT_EQ(lumara_test::read_file(entry_path()), expected_entry());
}

// Ticks first so that clearing is a real change and the handler runs, then deletes the entry
// behind its back: the removal finds no file and neither prints nor creates anything.
TEST_F(LoginEntry, ClearingWithNoEntryDoesNothing)
{
    make_autostart_dir();
    EXPECT_EQ(set_box(true), "lumara.desktop created");
    ASSERT_EQ(unlink(entry_path().c_str()), 0);
    EXPECT_EQ(set_box(false), "");
    EXPECT_TRUE(lumara_test::list_dir(autostart_dir()).empty());
}

struct MissingDirCase {
    const char *name;
    bool config_exists;  // ~/.config present, only autostart/ missing
};

class NoAutostartDir : public LoginEntry, public testing::WithParamInterface<MissingDirCase> {};

// With config_exists false even ~/.config is absent; with true just the last directory is.
// Comparing config with the parameter afterwards shows that neither level was created on the way
// to the failure.
TEST_P(NoAutostartDir, TickingReportsFailureAndCreatesNoDirectory)
{
    const std::string config = lumara_test::ProcessHome::path() + "/.config";
    if (GetParam().config_exists) {
        ASSERT_EQ(g_mkdir(config.c_str(), 0700), 0);
    }

    EXPECT_EQ(set_box(true), "no lumara.desktop file created");
    EXPECT_TRUE(gtk_toggle_button_get_active(w.app.chk_startup)) << "the box stays ticked";
    EXPECT_FALSE(lumara_test::exists(autostart_dir()));
    EXPECT_EQ(lumara_test::exists(config), GetParam().config_exists);
}

INSTANTIATE_TEST_SUITE_P(Cases, NoAutostartDir,
                         testing::Values(MissingDirCase{"no_config_dir", false},
                                         MissingDirCase{"no_autostart_dir", true}),
                         [](const testing::TestParamInfo<MissingDirCase> &i) {
                             return std::string(i.param.name);
                         });

// Whatever already sits under the entry's name is the user's: never rewritten.
struct ExistingCase {
    const char *name;
    // Plain function pointers suffice, as the lambdas below capture nothing. describe must give a
    // text that changes if the entry is replaced or altered, because it is compared before and
    // after the tick.
    void (*make)(const std::string &path);
    std::string (*describe)(const std::string &path);
};

std::string contents(const std::string &path) { return "file:" + lumara_test::read_file(path); }

std::string link_target(const std::string &path)
{
    // Reads the link itself, so a dangling one still gives its target; null, for anything that is
    // not a link, becomes a fixed text.
    char *target = g_file_read_link(path.c_str(), nullptr);
    std::string r = target ? std::string("link:") + target : "not a link";
    g_free(target);
    return r;
}

std::string dir_listing(const std::string &path)
{
    std::string r = g_file_test(path.c_str(), G_FILE_TEST_IS_DIR) ? "dir:" : "not a dir";
    for (auto &n : lumara_test::list_dir(path))
        r += n + ",";
    return r;
}

class ExistingEntry : public LoginEntry, public testing::WithParamInterface<ExistingCase> {};

// The description is taken after make and before the tick. Unlike a missing directory, an existing
// entry makes the handler print nothing, and the directory listing shows no second file beside it.
TEST_P(ExistingEntry, TickingLeavesItUntouched)
{
    make_autostart_dir();
    GetParam().make(entry_path());
    const std::string before = GetParam().describe(entry_path());

    EXPECT_EQ(set_box(true), "");
    EXPECT_EQ(GetParam().describe(entry_path()), before);
    EXPECT_EQ(lumara_test::list_dir(autostart_dir()), (std::vector<std::string>{"lumara.desktop"}));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ExistingEntry,
    testing::Values(
        ExistingCase{"different_text",
                     [](const std::string &p) {
                         lumara_test::write_file(p, "[Desktop Entry]\nExec=gtk-lumara --nodisplay --mine\n");
                     },
                     contents},
        ExistingCase{"empty_file", [](const std::string &p) { lumara_test::write_file(p, ""); },
                     contents},
        ExistingCase{"dangling_link",
                     [](const std::string &p) {
                         ASSERT_EQ(symlink("/nonexistent/lumara.desktop", p.c_str()), 0);
                     },
                     link_target},
        ExistingCase{"directory",
                     [](const std::string &p) { ASSERT_EQ(g_mkdir(p.c_str(), 0700), 0); },
                     dir_listing}),
    [](const testing::TestParamInfo<ExistingCase> &i) { return std::string(i.param.name); });

}  // namespace
