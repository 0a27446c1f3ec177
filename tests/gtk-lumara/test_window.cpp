// The main window in process: initial state, image choice and preview, the
// commands and About. Real UI file, real gconftool-2 on a private bus, real
// refreshes against the loopback image server.
#include "window_harness.h"

#include <gdk/gdkkeysyms.h>

#include <ctime>
#include <map>
#include <memory>
#include <sys/time.h>

using window_test::StdoutCapture;
using window_test::Window;

namespace {

// The order here is the order in which active_radios reports, so an expected list names the image
// button first and the projection button after it, as in {"rd1_moon", "rd2_mercator"}.
const char *const kRadios[] = {"rd1_worldmap", "rd1_realistic", "rd1_moon", "rd2_mercator",
                               "rd2_peters", "rd2_mollweide", "rd2_equirectangular"};
// The length must match the four entries of kAllSensitive and kNoneSensitive, because
// projection_sensitivity returns one flag for each name here and the tests compare whole vectors.
const char *const kProjectionRadios[] = {"rd2_mercator", "rd2_peters", "rd2_mollweide",
                                         "rd2_equirectangular"};
// 1800 seconds times 1,000,000 gives 1,800,000,000 microseconds, the unit of g_get_monotonic_time,
// so a timer's due time can be compared with a clock reading plus this value directly.
const gint64 kPeriodUs = 1800LL * G_USEC_PER_SEC;

// Builds the path without looking at the disk, so the test with hidden previews can use it to name
// a file that must not exist.
std::string preview(const char *name) { return std::string(lumara_images_dir()) + "/" + name; }

// Reads the state from the widgets and not from the record in w.app, which lets a test catch the
// two disagreeing. Each radio group has one active button, so a sound window gives two ids, one
// from each group.
std::vector<std::string> active_radios(Window &w)
{
    std::vector<std::string> on;
    for (const char *id : kRadios)
        if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w.widget(id))))
            on.push_back(id);
    return on;
}

// Sensitivity of the four projection buttons, which always move together.
std::vector<bool> projection_sensitivity(Window &w)
{
    std::vector<bool> s;
    for (const char *id : kProjectionRadios)
        s.push_back(gtk_widget_get_sensitive(w.widget(id)));
    return s;
}

// Vector equality compares every position, so a state where only some of the four buttons are
// greyed equals neither constant and fails both kinds of check.
const std::vector<bool> kAllSensitive(4, true), kNoneSensitive(4, false);

// Fixture for the tests that open the window inside the test process. Such a process shares one
// default icon theme and one environment between tests, so whatever a test changes there has to be
// put back before the next one runs.
class MainWindow : public testing::Test {
protected:
    void SetUp() override
    {
        lumara_test::ProcessHome::reset();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no window opens when
        // one of these directories could not be made. TearDown still runs in that case.
        ASSERT_TRUE(make_dir(LUMARA_CONF_SUFFIX));
        ASSERT_TRUE(make_dir(LUMARA_STORE_SUFFIX));
        bus = std::make_unique<lumara_test::SessionBus>();
        // An icon theme without the program's icon, whatever this machine
        // has installed; the test of the themed icon brings its own.
        GtkIconTheme *theme = gtk_icon_theme_get_default();
        // GTK hands over a newly allocated string array here. It belongs to the fixture until
        // TearDown has restored the theme from it and freed it.
        gtk_icon_theme_get_search_path(theme, &saved_icon_path, &saved_icon_count);
        // The array holds a pointer into no_icons.path. GTK copies the strings it is given, so the
        // array itself may go out of scope when SetUp returns.
        const gchar *none[] = {no_icons.path.c_str()};
        gtk_icon_theme_set_search_path(theme, none, 1);
    }
    void TearDown() override
    {
        // The default theme object outlives the test, so without this step later tests in the
        // process would go on searching the directory of this one. The restore has to come before
        // g_strfreev, since it reads the saved strings.
        gtk_icon_theme_set_search_path(gtk_icon_theme_get_default(),
                                       (const gchar **)saved_icon_path, saved_icon_count);
        g_strfreev(saved_icon_path);
        bus.reset();
    }

    // Emits the button's clicked signal directly, so neither the pointer, the focus nor the
    // window's place on the screen matters. The pump afterwards gives work queued by the handler a
    // chance to run before the caller checks the result.
    void click(Window &w, const char *id)
    {
        gtk_button_clicked(GTK_BUTTON(w.widget(id)));
        window_test::pump();
    }

    // Held by pointer so that the bus starts in SetUp, after the private home has been reset, and
    // ends in TearDown at a chosen moment instead of with the fixture's destructor.
    std::unique_ptr<lumara_test::SessionBus> bus;
    lumara_test::TempDir no_icons{"lumara-no-icons"};
    // The null and zero defaults matter when SetUp stops early: TearDown still runs, and
    // g_strfreev accepts null.
    gchar **saved_icon_path = nullptr;
    gint saved_icon_count = 0;
};

// ------------------------------------------------------------ initial state

struct StartCase {
    // Becomes the suffix of the GoogleTest test name, so it must be unique in its suite and hold
    // only letters, digits and underscores.
    const char *name;
    // The pair as stored, which may lie outside the values the buttons stand for, such as type -4
    // or projection 77.
    gint32 image_type, projection;
    std::vector<std::string> active;
    const char *preview;
    bool projections_sensitive;
};

// GoogleTest finds this by argument-dependent lookup and uses it in listings and failure messages.
// Without it the parameter would be printed as raw bytes.
void PrintTo(const StartCase &c, std::ostream *os) { *os << c.name; }

class WindowStart : public MainWindow, public testing::WithParamInterface<StartCase> {};

// Opening the window must select the right buttons without their handlers changing the record. For
// the pair 2, 77 the window shows rd1_realistic and a greyed rd2_mercator, while the record still
// holds 77 at the end.
TEST_P(WindowStart, ShowsTheStoredChoice)
{
    const StartCase &c = GetParam();
    Window w(c.image_type, c.projection);
    w.show();

    EXPECT_EQ(active_radios(w), c.active);
    EXPECT_TRUE(window_test::shows_file(w.app.lumara_image, preview(c.preview)));
    EXPECT_EQ(projection_sensitivity(w), c.projections_sensitive ? kAllSensitive : kNoneSensitive);
    // The stored values survive, even those no button stands for.
    EXPECT_EQ(w.app.image_type, c.image_type);
    EXPECT_EQ(w.app.projection, c.projection);
}

// Two rules meet in this table. With type 2 or 3 the projection group is greyed and stays on
// Mercator whatever is stored, so 3, 2 shows rd2_mercator. With type 1 or an unknown type the
// stored projection picks the button if it is 1 to 4, so 0, 3 shows rd2_mollweide, and other
// values fall back to Mercator.
INSTANTIATE_TEST_SUITE_P(
    Stored, WindowStart,
    testing::Values(
        StartCase{"map_mercator", 1, 1, {"rd1_worldmap", "rd2_mercator"}, "mercator_small.jpg", true},
        StartCase{"map_peters", 1, 2, {"rd1_worldmap", "rd2_peters"}, "peters_small.jpg", true},
        StartCase{"map_mollweide", 1, 3, {"rd1_worldmap", "rd2_mollweide"}, "mollweide_small.jpg", true},
        StartCase{"map_equirectangular", 1, 4, {"rd1_worldmap", "rd2_equirectangular"},
                  "equirectangular_small.jpg", true},
        StartCase{"globe", 2, 3, {"rd1_realistic", "rd2_mercator"}, "dawntodusk_small.jpg", false},
        StartCase{"globe_odd_projection", 2, 77, {"rd1_realistic", "rd2_mercator"},
                  "dawntodusk_small.jpg", false},
        StartCase{"moon_with_peters", 3, 2, {"rd1_moon", "rd2_mercator"}, "moon_small.jpg", false},
        // Outside the tables: no button moves, and the preview is the picture
        // the refresh would fetch for the same pair.
        StartCase{"map_projection_zero", 1, 0, {"rd1_worldmap", "rd2_mercator"}, "mercator_small.jpg", true},
        StartCase{"map_projection_five", 1, 5, {"rd1_worldmap", "rd2_mercator"}, "mercator_small.jpg", true},
        // An unknown type stays on the world map, and the projection button
        // shown is that of the picture previewed and fetched.
        StartCase{"type_zero", 0, 3, {"rd1_worldmap", "rd2_mollweide"}, "mollweide_small.jpg", true},
        StartCase{"type_negative", -4, 9, {"rd1_worldmap", "rd2_mercator"}, "mercator_small.jpg", true},
        StartCase{"type_four", 4, 4, {"rd1_worldmap", "rd2_equirectangular"}, "equirectangular_small.jpg", true}),
    [](const testing::TestParamInfo<StartCase> &i) { return std::string(i.param.name); });

// Describes a window that stands on the globe or the moon while a projection other than Mercator
// is stored, and what must appear once the world map is chosen again.
struct ReturnCase {
    const char *name;
    gint32 image_type, projection;
    // Null when the stored type is already the globe or the moon, so that no click is needed to
    // get away from the world map.
    const char *leave_by;     // the image button chosen first
    const char *shown_radio;  // the projection button active on return
    const char *preview;
};

void PrintTo(const ReturnCase &c, std::ostream *os) { *os << c.name; }

class BackToTheWorldMap : public MainWindow, public testing::WithParamInterface<ReturnCase> {};

// Back on the world map, the projection button shown is the projection that
// the preview shows and the next refresh fetches.
TEST_P(BackToTheWorldMap, ShowsTheProjectionThatIsFetched)
{
    // While the globe or the moon is shown, the greyed Mercator button hides the stored
    // projection. For the pair 3, 2 the click on the world map must therefore move the button from
    // Mercator to Peters, and that move must not be taken for a new choice by the user.
    const ReturnCase &c = GetParam();
    lumara_test::ScriptedImageServer server;
    Window w(c.image_type, c.projection);
    w.show();
    if (c.leave_by)
        click(w, c.leave_by);
    // Both routes, a stored type 2 or 3 and a click on leave_by, must end in this state, or the
    // click that follows would not test a return to the map.
    ASSERT_EQ(projection_sensitivity(w), kNoneSensitive);

    click(w, "rd1_worldmap");
    EXPECT_EQ(w.app.image_type, 1);
    // The stored projection has to survive the trip. In map_peters_via_moon the pair goes from 1,
    // 2 to 3, 2 and back to 1, 2.
    EXPECT_EQ(w.app.projection, c.projection);
    EXPECT_EQ(active_radios(w), (std::vector<std::string>{"rd1_worldmap", c.shown_radio}));
    EXPECT_TRUE(window_test::shows_file(w.app.lumara_image, preview(c.preview)));
    EXPECT_EQ(projection_sensitivity(w), kAllSensitive);

    // What the window shows is what Apply fetches.
    click(w, "cmd_apply");
    // The refresh runs beside the main loop, so the request list is complete only after it has
    // ended.
    ASSERT_TRUE(window_test::finish_refresh(&w.app));
    // Fatal on purpose, because the next check indexes element 0.
    ASSERT_EQ(server.requests().size(), 1u);
    // The expected path is worked out from the record as it stands after the clicks, which ties
    // the fetched picture to the same pair that chose the button and the preview above.
    EXPECT_EQ(server.requests()[0], std::string("GET ") +
                                        image_path_for(w.app.image_type, w.app.projection));

    // Clicking Mercator now is a real choice.
    click(w, "rd2_mercator");
    // A radio button that is already active does not toggle when clicked. The value can become 1
    // here only because the window really had the other projection's button active and not
    // Mercator.
    EXPECT_EQ(w.app.projection, 1);
    EXPECT_TRUE(window_test::shows_file(w.app.lumara_image, preview("mercator_small.jpg")));
}

INSTANTIATE_TEST_SUITE_P(
    Stored, BackToTheWorldMap,
    testing::Values(
        ReturnCase{"moon_with_peters", 3, 2, nullptr, "rd2_peters", "peters_small.jpg"},
        ReturnCase{"globe_with_mollweide", 2, 3, nullptr, "rd2_mollweide", "mollweide_small.jpg"},
        ReturnCase{"map_peters_via_moon", 1, 2, "rd1_moon", "rd2_peters", "peters_small.jpg"},
        ReturnCase{"moon_with_equirectangular", 3, 4, nullptr, "rd2_equirectangular",
                   "equirectangular_small.jpg"}),
    [](const testing::TestParamInfo<ReturnCase> &i) { return std::string(i.param.name); });

// The rows are one continuous session in one window, so each depends on those before it. Mollweide
// sets 1, 3, then the globe and the moon change only the type, and the return to the world map
// must give 1, 3 with the Mollweide preview again. Reordering rows means recalculating the
// expected pairs.
TEST_F(MainWindow, EachButtonSetsItsValueAndPreview)
{
    struct Step {
        const char *radio;
        gint32 image_type, projection;
        const char *preview;
        bool sensitive;
    };
    const Step steps[] = {
        {"rd2_mollweide", 1, 3, "mollweide_small.jpg", true},
        {"rd1_realistic", 2, 3, "dawntodusk_small.jpg", false},
        {"rd1_moon", 3, 3, "moon_small.jpg", false},
        {"rd1_worldmap", 1, 3, "mollweide_small.jpg", true},
        {"rd2_peters", 1, 2, "peters_small.jpg", true},
        {"rd2_equirectangular", 1, 4, "equirectangular_small.jpg", true},
        {"rd2_mercator", 1, 1, "mercator_small.jpg", true},
    };
    Window w;
    w.show();
    for (const Step &s : steps) {
        // Adds the button's id to each failure message in this pass, as the checks below are the
        // same for all rows.
        SCOPED_TRACE(s.radio);
        click(w, s.radio);
        EXPECT_EQ(w.app.image_type, s.image_type);
        EXPECT_EQ(w.app.projection, s.projection);
        EXPECT_TRUE(window_test::shows_file(w.app.lumara_image, preview(s.preview)));
        EXPECT_EQ(projection_sensitivity(w), s.sensitive ? kAllSensitive : kNoneSensitive);
    }
}

TEST_F(MainWindow, ClickingTheActiveImageButtonChangesNothing)
{
    // A stored type no button stands for shows whether a handler ran: had
    // one run, the record would now say 1.
    Window w(7, 3);
    w.show();
    // The world map button is already active for the unknown type 7, so this click toggles nothing
    // and both stored values must stay.
    click(w, "rd1_worldmap");
    EXPECT_EQ(w.app.image_type, 7);
    EXPECT_EQ(w.app.projection, 3);

    // The moon is a real change and stores 3. The second click hits a button that is now active
    // and must leave the record and the preview as they are.
    click(w, "rd1_moon");
    EXPECT_EQ(w.app.image_type, 3);
    click(w, "rd1_moon");
    EXPECT_EQ(w.app.image_type, 3);
    EXPECT_TRUE(window_test::shows_file(w.app.lumara_image, preview("moon_small.jpg")));
}

// Run once more in a private mount namespace with an empty directory over the
// previews, so the shared data directory is never touched.
TEST_F(MainWindow, MissingPreviewShowsTheBrokenImageAndTheChoiceStillCounts)
{
    // The variable separates two passes through this test. When it is unset, the process only
    // starts a copy of itself and judges the result; the copy finds it set, skips this block and
    // does the real checks below.
    if (!getenv("LUMARA_TEST_PREVIEWS_HIDDEN")) {
        lumara_test::TempDir empty("lumara-no-previews");
        // Gives the path of the running test binary however it was started. The string is newly
        // allocated and is freed once it has been copied into the script.
        char *self = g_file_read_link("/proc/self/exe", nullptr);
        ASSERT_NE(self, nullptr);
        const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
        // Built from the running test's own names, so the copy runs this one test and the filter
        // stays right if the test is renamed.
        std::string filter = std::string(info->test_suite_name()) + "." + info->name();
        // The parts are joined with && so that a failed mount ends the script with an error
        // instead of running the test against the real previews. Paths are quoted because sh
        // parses the whole string.
        std::string script = "mount --bind " + lumara_test::shell_quote(empty.path) + " " +
                             lumara_test::shell_quote(lumara_images_dir()) + " && exec " +
                             lumara_test::shell_quote(self) + " --gtest_filter=" +
                             lumara_test::shell_quote(filter);
        g_free(self);
        // unshare gives the child its own mount table, and private propagation keeps the bind
        // mount from spreading back to the parent's. The mount disappears with the last process in
        // that namespace, so there is nothing to unmount here.
        lumara_test::RunResult r =
            lumara_test::run({"unshare", "--mount", "--propagation", "private", "sh", "-c", script},
                       {{"LUMARA_TEST_PREVIEWS_HIDDEN", "1"}}, 60);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // An exit status of 0 is not enough, since a run whose filter matches nothing can also end
        // with 0. This line of GoogleTest's output shows that one test really ran and passed.
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
        return;
    }

    // Confirms that the empty directory covers the previews. Otherwise the broken-image checks
    // would fail for a reason that has nothing to do with the window.
    ASSERT_FALSE(lumara_test::exists(preview("moon_small.jpg")));
    Window w(3, 2);
    {
        // The inner block limits the capture to the opening of the window, so the output of later
        // clicks is not mixed in.
        StdoutCapture out;
        w.show();
        EXPECT_EQ(out.text(), "") << "nothing is printed for a missing preview";
    }
    EXPECT_TRUE(window_test::shows_broken_image(w.app.lumara_image));
    EXPECT_EQ(active_radios(w), (std::vector<std::string>{"rd1_moon", "rd2_mercator"}));
    EXPECT_EQ(projection_sensitivity(w), kNoneSensitive);

    // With no preview to load, the click must still set the type, keep projection 2 and enable the
    // projection buttons.
    click(w, "rd1_worldmap");
    EXPECT_TRUE(window_test::shows_broken_image(w.app.lumara_image));
    EXPECT_EQ(w.app.image_type, 1);
    EXPECT_EQ(w.app.projection, 2);
    EXPECT_EQ(projection_sensitivity(w), kAllSensitive);
}

TEST_F(MainWindow, LoginBoxTickedWhenTheEntryExistsAndEntryUntouched)
{
    const std::string dir = lumara_test::ProcessHome::path() + "/.config/autostart";
    const std::string entry = dir + "/lumara.desktop";
    ASSERT_EQ(g_mkdir_with_parents(dir.c_str(), 0700), 0);
    // The trailing "# mine" makes the text differ from a plain entry, so a rewrite with generated
    // content would show up in the comparison below.
    const std::string mine = "[Desktop Entry]\nExec=gtk-lumara --nodisplay # mine\n";
    lumara_test::write_file(entry, mine);
    // The inode is remembered because a file replaced by an identical one has the same content but
    // normally a different inode number. Content and inode together show that the entry was left
    // alone.
    GStatBuf before;
    ASSERT_EQ(g_stat(entry.c_str(), &before), 0);

    Window w;
    std::string printed;
    {
        StdoutCapture out;
        w.show();
        printed = out.text();
    }
    EXPECT_TRUE(gtk_toggle_button_get_active(w.app.chk_startup));
    EXPECT_EQ(lumara_test::read_file(entry), mine);
    GStatBuf after;
    ASSERT_EQ(g_stat(entry.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "not replaced by a new file";
    EXPECT_EQ(printed.find("lumara.desktop"), std::string::npos) << printed;
}

// Opening the window must not create anything either: the check is on the whole .config directory,
// not just on the autostart entry inside it.
TEST_F(MainWindow, LoginBoxClearWithoutEntry)
{
    Window w;
    w.show();
    EXPECT_FALSE(gtk_toggle_button_get_active(w.app.chk_startup));
    EXPECT_FALSE(lumara_test::exists(lumara_test::ProcessHome::path() + "/.config"));
}

// ---------------------------------------------------------------- commands

const char *const kPictureKey = "picture_filename";

std::vector<std::string> store_files() { return lumara_test::list_dir(lumara_test::ProcessHome::store_dir()); }

// Adds what the button tests share: the path of the settings file and a click that also waits for
// the refresh and collects its output and timers.
class Commands : public MainWindow {
protected:
    std::string options_path() { return window_test::home_file(LUMARA_OPTIONS_SUFFIX); }

    // Clicks and returns the refresh timers registered meanwhile, checked to
    // be due 30 minutes after the click.
    std::vector<gint64> click_and_take_timers(Window &w, const char *id, std::string *printed)
    {
        // The capture starts before the click and is read after the refresh has ended, so *printed
        // holds what both wrote to standard output.
        StdoutCapture out;
        // The handler runs somewhere between the two clock readings, so a 30-minute timer must be
        // due between before + 1,800,000,000 and after + 1,800,000,000 microseconds. The slack is
        // just the duration of the click, whatever speed the machine has.
        gint64 before = g_get_monotonic_time();
        click(w, id);
        gint64 after = g_get_monotonic_time();
        // EXPECT and not ASSERT, because ASSERT macros return without a value and so cannot be
        // used in a function that returns one.
        EXPECT_TRUE(window_test::finish_refresh(&w.app)) << "the refresh never ended";
        *printed = out.text();
        // Timers are collected after the refresh has ended, so one registered late would be seen
        // as well and would exceed the upper bound if the refresh took longer than the click.
        std::vector<gint64> timers = window_test::take_timers(&w.app);
        for (gint64 ready : timers) {
            EXPECT_GE(ready, before + kPeriodUs);
            EXPECT_LE(ready, after + kPeriodUs);
        }
        return timers;
    }
};

// The pair 3, 2 is saved in full as "3 2", although the projection has no effect on the moon and
// the request is simply /moon/800.jpg.
TEST_F(Commands, OkHidesSavesRefreshesAndStartsTheTimer)
{
    lumara_test::ScriptedImageServer server;
    Window w(3, 2);
    w.show();
    std::string printed;
    auto timers = click_and_take_timers(w, "cmd_ok", &printed);

    EXPECT_FALSE(gtk_widget_get_visible(w.app.main_window));
    EXPECT_EQ(lumara_test::read_file(options_path()), "3 2");
    EXPECT_EQ(printed, "lumara_options created");
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"GET /moon/800.jpg"}));
    auto files = store_files();
    // Stops the test before files[0] is read. A count of 1 also shows that the refresh left no
    // partial or temporary file in the store.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(lumara_test::background_key(kPictureKey), lumara_test::ProcessHome::store_dir() + "/" + files[0]);
    EXPECT_EQ(timers.size(), 1u);
}

TEST_F(Commands, OkStillRefreshesWhenTheSettingsCannotBeWritten)
{
    lumara_test::ScriptedImageServer server;
    // A directory in the place of the settings file makes opening it for writing fail for any
    // user, root included.
    ASSERT_EQ(g_mkdir(options_path().c_str(), 0700), 0);  // root ignores permissions
    Window w(1, 3);
    w.show();
    std::string printed;
    auto timers = click_and_take_timers(w, "cmd_ok", &printed);

    // The failed save is reported on standard output, and the window still has to hide, fetch the
    // picture and start its timer as in the normal case.
    EXPECT_EQ(printed, "no lumara_options file created");
    EXPECT_TRUE(g_file_test(options_path().c_str(), G_FILE_TEST_IS_DIR));
    EXPECT_FALSE(gtk_widget_get_visible(w.app.main_window));
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"GET /earth/mollweide/1600.jpg"}));
    EXPECT_EQ(store_files().size(), 1u);
    EXPECT_EQ(timers.size(), 1u);
}

// Apply differs from OK in three ways checked here: no timer is registered, the window stays
// visible and no settings file is written.
TEST_F(Commands, ApplyTwiceRefreshesTwiceAndKeepsOneImage)
{
    lumara_test::ScriptedImageServer server;
    Window w(1, 4);
    w.show();
    std::string printed;
    EXPECT_TRUE(click_and_take_timers(w, "cmd_apply", &printed).empty());
    auto first = store_files();
    ASSERT_EQ(first.size(), 1u);

    // Images are named by the second; wait for the next one so the second
    // refresh really has a new name and the first file has to go.
    time_t t0 = time(nullptr);
    // The wait lasts at most about a second, and the limit of 3 leaves room for a slow machine. If
    // the clock did not move on, both refreshes could use one name and the comparison of names
    // below would fail.
    ASSERT_TRUE(lumara_test::wait_until([&] { return time(nullptr) != t0; }, 3));
    EXPECT_TRUE(click_and_take_timers(w, "cmd_apply", &printed).empty());

    auto second = store_files();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);
    EXPECT_EQ(lumara_test::background_key(kPictureKey), lumara_test::ProcessHome::store_dir() + "/" + second[0]);
    // The round brackets select the constructor that takes a count and a value, giving two equal
    // entries.
    EXPECT_EQ(server.requests(), (std::vector<std::string>(2, "GET /earth/rectangular/1600.jpg")));
    EXPECT_TRUE(gtk_widget_get_visible(w.app.main_window));
    EXPECT_FALSE(lumara_test::exists(options_path()));
}

// Destroying the window must act like neither OK nor Apply. The checks below cover every trace
// those would leave: a request, the script, a stored picture, the settings file and the desktop
// key.
TEST_F(Commands, ClosingTheWindowOnlyStartsTheTimer)
{
    lumara_test::ScriptedImageServer server;
    Window w(2, 1);
    w.show();
    gint64 before = g_get_monotonic_time();
    gtk_widget_destroy(w.app.main_window);
    window_test::pump();
    gint64 after = g_get_monotonic_time();

    auto timers = window_test::take_timers(&w.app);
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_GE(timers[0], before + kPeriodUs);
    EXPECT_LE(timers[0], after + kPeriodUs);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(lumara_test::exists(window_test::home_file(LUMARA_SCRIPT_SUFFIX)));
    EXPECT_TRUE(store_files().empty());
    EXPECT_FALSE(lumara_test::exists(options_path()));
    EXPECT_EQ(lumara_test::background_key(kPictureKey), "");
}

struct QuitCase {
    const char *name;
    // A plain function pointer is enough, because the lambdas in the table capture nothing and
    // convert to it. The window is passed in since it does not exist yet when the table is built.
    void (*trigger)(Window &w);
};

class QuitCommands : public Commands, public testing::WithParamInterface<QuitCase> {};

TEST_P(QuitCommands, EndTheMainLoopAndSaveNothing)
{
    lumara_test::ScriptedImageServer server;
    Window w(3, 4);
    w.show();
    // Carries the window, the action and the result into the C callbacks through their single data
    // pointer. It lives on this stack frame, so no callback may remain registered after the test
    // returns.
    struct Loop {
        Window *w;
        void (*trigger)(Window &);
        bool gave_up = false;
    } loop{&w, GetParam().trigger};
    // The trigger has to run inside gtk_main, because gtk_main_quit needs a running loop to end.
    // The idle callback is called once the loop is going and returns FALSE so that it does not run
    // again. The unary plus turns the lambda into the function pointer GLib expects.
    g_idle_add(+[](gpointer p) {
        auto *l = static_cast<Loop *>(p);
        l->trigger(*l->w);
        return gboolean(FALSE);
    }, &loop);
    // Only there so a broken handler fails the test instead of hanging it.
    guint guard = g_timeout_add_seconds(30, +[](gpointer p) {
        static_cast<Loop *>(p)->gave_up = true;
        gtk_main_quit();
        return gboolean(FALSE);
    }, &loop);
    gtk_main();
    // After firing, the guard has removed itself by returning FALSE, and removing it again would
    // make GLib complain. When it has not fired it must be removed, since it would otherwise write
    // to loop after this frame is gone.
    if (!loop.gave_up)
        g_source_remove(guard);

    EXPECT_FALSE(loop.gave_up) << "the main loop did not end";
    EXPECT_FALSE(lumara_test::exists(options_path()));
    EXPECT_TRUE(server.requests().empty());
    // Leaving through Cancel or Quit must not register the 30-minute timer that closing the window
    // does.
    EXPECT_TRUE(window_test::take_timers(&w.app).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, QuitCommands,
    testing::Values(QuitCase{"cancel_button",
                             [](Window &w) { gtk_button_clicked(GTK_BUTTON(w.widget("cmd_cancel"))); }},
                    QuitCase{"quit_menu_item",
                             [](Window &w) {
                                 gtk_menu_item_activate(GTK_MENU_ITEM(w.widget("menu_quit")));
                             }}),
    [](const testing::TestParamInfo<QuitCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- About

std::vector<GtkWidget *> about_dialogs_of(GtkWidget *parent)
{
    // Looks through all toplevels of the process and keeps the About dialogs that are transient
    // for this parent. Hidden dialogs are listed too, which is how the reuse of a closed dialog
    // can be checked.
    std::vector<GtkWidget *> found;
    GList *all = gtk_window_list_toplevels();
    for (GList *l = all; l; l = l->next)
        if (GTK_IS_ABOUT_DIALOG(l->data) &&
            gtk_window_get_transient_for(GTK_WINDOW(l->data)) == GTK_WINDOW(parent))
            found.push_back(GTK_WIDGET(l->data));
    // The caller owns the list but not the windows in it, so only the list is freed.
    g_list_free(all);
    return found;
}

// Returns an empty string both for a property that is null and for one that is empty, so comparing
// with "" accepts either. g_object_get returns a copy, which is freed here after conversion.
std::string string_property(GObject *o, const char *name)
{
    char *v = nullptr;
    g_object_get(o, name, &v, nullptr);
    std::string r = v ? v : "";
    g_free(v);
    return r;
}

TEST_F(MainWindow, AboutShowsTheProductAndIsReusedForTheWindow)
{
    // Checked first because the logo comparison further down loads this file; a missing icon is
    // then reported as what it is.
    ASSERT_TRUE(lumara_test::exists(lumara_icon_path())) << "icon not built: " << lumara_icon_path();
    Window w;
    w.show();
    gtk_menu_item_activate(GTK_MENU_ITEM(w.widget("menu_about")));
    window_test::pump();

    auto dialogs = about_dialogs_of(w.app.main_window);
    ASSERT_EQ(dialogs.size(), 1u) << "one About dialog, transient for the main window";
    GObject *about = G_OBJECT(dialogs[0]);
    EXPECT_TRUE(gtk_widget_get_visible(dialogs[0]));

    EXPECT_EQ(string_property(about, "program-name"), "Orvanta");
    EXPECT_EQ(string_property(about, "version"), "0.4.0");
    // What the program does, then the credit for the pictures' sources.
    std::string comments = string_property(about, "comments");
    EXPECT_TRUE(g_str_has_prefix(comments.c_str(), "Keeps the desktop wallpaper set to a current "
                                                   "picture of the Earth"))
        << comments;
    EXPECT_NE(comments.find("by default lumara-server, on this computer"), std::string::npos)
        << comments;
    EXPECT_EQ(comments.find("internet"), std::string::npos) << comments;
    size_t credit = comments.find("\n\nImages courtesy of ");
    // Fatal because the loop below searches from this position. With npos as the starting point,
    // each find would fail and bury the real cause.
    ASSERT_NE(credit, std::string::npos) << comments;
    // The search starts at the credit, so a name that appears only in the description above it
    // does not count.
    for (const char *source : {"NASA", "Blue Marble", "night lights", "Clementine",
                               "moon mosaic", "Marble's data package"})
        EXPECT_NE(comments.find(source, credit), std::string::npos) << source;

    // The licence in the dialog itself and, in full, behind its button.
    EXPECT_EQ(string_property(about, "copyright"),
              "Copyright \xC2\xA9 2026 The Orvanta developers\n"
              "Free software under the GNU General Public License, version 2 or later");
    std::string licence = string_property(about, "license");
    EXPECT_NE(licence.find("GNU General Public License"), std::string::npos) << licence;
    EXPECT_NE(licence.find("version 2 of that licence or, at your choice, any later version"),
              std::string::npos)
        << licence;
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(about)), std::string("About Orvanta"));

    // No address that leads nowhere: no web page, no invented mail.
    EXPECT_EQ(string_property(about, "website"), "");
    // g_object_get returns a copy of the null-terminated array, freed with g_strfreev below. The
    // length is checked before the first element is read.
    char **authors = nullptr;
    g_object_get(about, "authors", &authors, nullptr);
    ASSERT_NE(authors, nullptr);
    ASSERT_EQ(g_strv_length(authors), 1u);
    EXPECT_STREQ(authors[0], "The Orvanta developers");
    g_strfreev(authors);
    for (const char *property : {"comments", "copyright", "license", "website-label",
                                 "translator-credits"})
        EXPECT_EQ(string_property(about, property).find(".invalid"), std::string::npos)
            << property;
    // Untranslated, the dialog names no translator.
    EXPECT_EQ(string_property(about, "translator-credits"), "");

    // g_object_get adds a reference to the pixbuf, so the logo has to be released here just like
    // the icon loaded from the file. The two are compared by size, not by pixel.
    GdkPixbuf *logo = nullptr;
    g_object_get(about, "logo", &logo, nullptr);
    ASSERT_NE(logo, nullptr);
    GdkPixbuf *icon = gdk_pixbuf_new_from_file(lumara_icon_path(), nullptr);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(logo), gdk_pixbuf_get_width(icon));
    EXPECT_EQ(gdk_pixbuf_get_height(logo), gdk_pixbuf_get_height(icon));
    g_object_unref(icon);
    g_object_unref(logo);

    // Closing only hides it; the next activation brings back the same one.
    gtk_dialog_response(GTK_DIALOG(about), GTK_RESPONSE_CANCEL);
    window_test::pump();
    EXPECT_FALSE(gtk_widget_get_visible(dialogs[0]));
    gtk_menu_item_activate(GTK_MENU_ITEM(w.widget("menu_about")));
    window_test::pump();
    // The vectors hold widget pointers, so equality means the very same dialog and still just one.
    // A second dialog, or a new one in place of the old, would fail.
    EXPECT_EQ(about_dialogs_of(w.app.main_window), dialogs);
    EXPECT_TRUE(gtk_widget_get_visible(dialogs[0]));
    EXPECT_EQ(string_property(about, "program-name"), "Orvanta");

    // It goes with the main window.
    bool gone = false;
    // The flag records the destroy signal because the dialog pointer must not be used after the
    // main window is gone to find out whether it still exists.
    g_signal_connect(about, "destroy", G_CALLBACK(+[](GtkWidget *, gpointer flag) {
                         *static_cast<bool *>(flag) = true;
                     }), &gone);
    gtk_widget_destroy(w.app.main_window);
    window_test::pump();
    EXPECT_TRUE(gone);
}

TEST_F(MainWindow, AboutWithoutIconHasNoLogo)
{
    Window w;
    w.show();
    // Called directly so that a path can be passed that does not exist. SetUp has also taken the
    // icon out of the theme, which leaves no source for a logo.
    show_about(&w.app, "/nonexistent/gtk-lumara.png");
    window_test::pump();
    auto dialogs = about_dialogs_of(w.app.main_window);
    ASSERT_EQ(dialogs.size(), 1u);
    GdkPixbuf *logo = nullptr;
    g_object_get(dialogs[0], "logo", &logo, nullptr);
    EXPECT_EQ(logo, nullptr);
    // Needed only when the expectation above has failed: the property read has then added a
    // reference that must be given back.
    if (logo)
        g_object_unref(logo);
    EXPECT_EQ(string_property(G_OBJECT(dialogs[0]), "program-name"), "Orvanta");
}

// Installed, the icon is found in the theme by name; where the theme does not
// list it (its cache not refreshed after installing), the file serves.
TEST_F(MainWindow, IconComesFromTheThemeByNameOrElseFromTheFile)
{
    GtkIconTheme *theme = gtk_icon_theme_get_default();
    // Relies on SetUp having emptied the search path. Were the icon already in the theme, the
    // first half of the test would not exercise the file at all.
    ASSERT_FALSE(gtk_icon_theme_has_icon(theme, "gtk-lumara"));
    GdkPixbuf *file_icon = gdk_pixbuf_new_from_file(lumara_icon_path(), nullptr);
    ASSERT_NE(file_icon, nullptr);
    {
        // The inner block ends this window before the theme is changed, so the second half starts
        // with a new window that looks for its icon afresh.
        Window w;
        w.show();
        // The window keeps ownership of this pixbuf, so it is not released here, unlike file_icon.
        GdkPixbuf *icon = gtk_window_get_icon(GTK_WINDOW(w.app.main_window));
        EXPECT_NE(icon, nullptr) << "no icon without the theme";
        if (icon) {
            EXPECT_EQ(gdk_pixbuf_get_width(icon), gdk_pixbuf_get_width(file_icon));
        }
    }
    g_object_unref(file_icon);

    lumara_test::TempDir with("lumara-icons");
    // An image placed directly in a search path directory is found under its file name without the
    // extension, so gtk-lumara.png provides the icon name gtk-lumara.
    lumara_test::write_file(with.path + "/gtk-lumara.png", lumara_test::read_file(lumara_icon_path()));
    const gchar *ours[] = {with.path.c_str()};
    gtk_icon_theme_set_search_path(theme, ours, 1);
    ASSERT_TRUE(gtk_icon_theme_has_icon(theme, "gtk-lumara"));
    Window w;
    w.show();
    EXPECT_STREQ(gtk_window_get_icon_name(GTK_WINDOW(w.app.main_window)), "gtk-lumara");
    show_about(&w.app, lumara_icon_path());
    window_test::pump();
    auto dialogs = about_dialogs_of(w.app.main_window);
    ASSERT_EQ(dialogs.size(), 1u);
    // With the icon in the theme, the dialog must refer to it by name even though a usable file
    // path was passed as well.
    EXPECT_EQ(string_property(G_OBJECT(dialogs[0]), "logo-icon-name"), "gtk-lumara");
}

}  // namespace

// ------------------------------------------------------ status and closing

namespace {

// Has the same value as kPictureKey above but needs a name of its own, because all unnamed
// namespaces in one source file are the same namespace.
const char *const kStatusPictureKey = "picture_filename";

std::string label_text(Window &w) { return gtk_label_get_text(w.app.status_label); }

// Formats local time as hours and minutes, for example 09:05. The result is copied out of the
// buffer, so two calls can be combined in one expression although localtime reuses its storage.
std::string hh_mm(time_t t)
{
    char buf[16];
    strftime(buf, sizeof buf, "%H:%M", localtime(&t));
    return buf;
}

// The status line is read out by screen readers as a status bar (what it
// says over the accessibility bus is checked in a11y/).
TEST_F(MainWindow, StatusLineIsAStatusBarForScreenReaders)
{
    Window w;
    w.show();
    ASSERT_NE(w.app.status_label, nullptr);
    AtkObject *a = gtk_widget_get_accessible(GTK_WIDGET(w.app.status_label));
    EXPECT_EQ(atk_object_get_role(a), ATK_ROLE_STATUSBAR);
    EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(w.app.status_label)));
}

// One starting state of the store and the desktop key, with the age the status line must show.
// Ages are relative so that the table, built once, still fits the moment each test runs.
struct StartStatusCase {
    const char *name;
    // name ('#' becomes the fetch time), age in seconds (mtime when the name
    // carries none), and the file's content
    struct Picture {
        std::string name;
        // Seconds before the test's own "now". With now at 1,000,000 and an age of 7200, '#'
        // becomes 992800, giving lumara_wallpaper992800.jpg.
        long age;
        std::string content;
    };
    std::vector<Picture> pictures;
    std::string key;  // "#0", "#1": the path of that picture; else as is, "" unset
    long shown_age;   // age of the picture named in the line; -1 none
};

void PrintTo(const StartStatusCase &c, std::ostream *os) { *os << c.name; }

class StatusAtStart : public MainWindow, public testing::WithParamInterface<StartStatusCase> {};

// Read once, before main runs, and shared by all cases.
const std::string kWhole = lumara_test::read_file(lumara_test::fixture("picture.jpg"));
// The first 2000 bytes keep the beginning of the picture but lose its end. The fixture has to be
// longer than that, or the cut copy would equal the whole one.
const std::string kCut = kWhole.substr(0, 2000);

// Only a whole picture of the store that the desktop's key names is the
// current wallpaper; a picture the key does not name, or a cut one left by
// a refresh that failed, says nothing about what the desktop shows.
TEST_P(StatusAtStart, SaysWhenTheCurrentWallpaperWasFetched)
{
    const StartStatusCase &c = GetParam();
    // Taken once and used for names, file times and the expected text, so all of them agree even
    // if the clock moves on during the test.
    time_t now = time(nullptr);
    std::vector<std::string> paths;
    for (auto &p : c.pictures) {
        std::string name = p.name;
        size_t at = name.find('#');
        if (at != std::string::npos)
            name.replace(at, 1, std::to_string((long)now - p.age));
        std::string path = lumara_test::ProcessHome::store_dir() + "/" + name;
        paths.push_back(path);
        lumara_test::write_file(path, p.content);
        // The file time says something else, so only the name can be right.
        struct timeval times[2] = {{now - 999999, 0}, {now - 999999, 0}};
        if (at == std::string::npos)
            times[0].tv_sec = times[1].tv_sec = now - p.age;
        // Set after the file has been written, because writing updates the modification time. A
        // name with '#' gets a time 999,999 seconds back, about eleven and a half days, while a
        // name without one gets the case's age.
        utimes(path.c_str(), times);
    }
    std::string key = c.key;
    // "#0" gives index 0 and so the first picture's path. "#9" is beyond the list and becomes a
    // well-formed store path that no file has. Only a single digit is understood; any other key is
    // used as written.
    if (key.size() == 2 && key[0] == '#') {
        size_t index = key[1] - '0';
        key = index < paths.size() ? paths[index]
                                   : lumara_test::ProcessHome::store_dir() + "/lumara_wallpaper5.jpg";
    }
    // An empty key is not written, so the setting stays unset instead of being set to an empty
    // string.
    if (!key.empty()) {
        EXPECT_TRUE(lumara_test::set_background_key(kStatusPictureKey, key));
    }
    Window w;
    w.show();
    // A negative age means that no picture qualifies, so the line must say so and there is no time
    // to work out.
    if (c.shown_age < 0) {
        EXPECT_EQ(label_text(w), "No wallpaper fetched yet");
        return;
    }
    time_t when = now - c.shown_age;
    // Both broken-down times are needed together, so localtime_r fills separate structures;
    // localtime would overwrite the first with the second.
    struct tm then_tm, now_tm;
    localtime_r(&when, &then_tm);
    localtime_r(&now, &now_tm);
    std::string expected;
    // The day of the year repeats every year, so the year is compared too. The 7200-second case
    // takes the other branch when the test runs before two in the morning, as the picture then
    // dates from the day before.
    if (then_tm.tm_yday == now_tm.tm_yday && then_tm.tm_year == now_tm.tm_year) {
        expected = "Current wallpaper fetched today at " + hh_mm(when);
    } else {
        char day[64];
        strftime(day, sizeof day, "%x %H:%M", &then_tm);
        expected = std::string("Current wallpaper fetched on ") + day;
    }
    EXPECT_EQ(label_text(w), expected);
    EXPECT_FALSE(gtk_widget_get_visible(w.app.status_spinner));
    EXPECT_TRUE(gtk_widget_get_sensitive(w.app.cmd_apply));
}

using Pic = StartStatusCase::Picture;

// Together the cases separate the conditions: the key must be set, name a file in the store, fit
// the program's naming and point to a whole picture. With pictures 7200 and 60 seconds old and the
// key on the first, the answer is 7200, so the newest file does not win by itself.
INSTANTIATE_TEST_SUITE_P(
    Store, StatusAtStart,
    testing::Values(
        StartStatusCase{"empty", {}, "", -1},
        StartStatusCase{"only_other_files", {{"holiday.jpg", 60, kWhole}}, "#0", -1},
        StartStatusCase{"one_picture", {{"lumara_wallpaper#.jpg", 0, kWhole}}, "#0", 0},
        StartStatusCase{"key_names_the_older_of_two",
                        {{"lumara_wallpaper#.jpg", 7200, kWhole}, {"lumara_wallpaper#.jpg", 60, kWhole}},
                        "#0", 7200},
        StartStatusCase{"three_days_ago", {{"lumara_wallpaper#.jpg", 3 * 86400, kWhole}}, "#0",
                        3 * 86400},
        StartStatusCase{"name_without_time", {{"lumara_wallpaper.jpg", 30, kWhole}}, "#0", 30},
        StartStatusCase{"key_unset", {{"lumara_wallpaper#.jpg", 60, kWhole}}, "", -1},
        StartStatusCase{"key_names_a_picture_elsewhere", {{"lumara_wallpaper#.jpg", 60, kWhole}},
                        "/usr/share/backgrounds/lumara_wallpaper1.jpg", -1},
        StartStatusCase{"key_names_a_picture_that_is_gone", {{"lumara_wallpaper#.jpg", 60, kWhole}},
                        "#9", -1},
        StartStatusCase{"key_names_a_cut_picture", {{"lumara_wallpaper#.jpg", 60, kCut}}, "#0", -1},
        StartStatusCase{"cut_picture_beside_the_named_one",
                        {{"lumara_wallpaper#.jpg", 7200, kWhole}, {"lumara_wallpaper#.jpg", 60, kCut}},
                        "#0", 7200}),
    [](const testing::TestParamInfo<StartStatusCase> &i) { return std::string(i.param.name); });

// The window keeps answering real input while the server takes its time, and
// says what it is doing; the download lands afterwards.
TEST_F(MainWindow, AnswersWhileTheServerStallsAndThenShowsTheTime)
{
    // Must equal the delay in the server's script on the next line, since the limit on the
    // answering time below is derived from it.
    const double kStall = 6;
    lumara_test::ScriptedImageServer server(R"([{"delay":6}])");
    Window w(1, 2);
    w.show();
    ASSERT_TRUE(lumara_test::wait_until([&] {
        window_test::pump();
        return gtk_widget_get_mapped(w.app.main_window);
    }, 5));

    // Other test processes share this X server and leave their windows at its
    // top-left corner or centre; the real click below must land on this
    // window, so it goes to the bottom-right corner, on top.
    GtkWindow *window = GTK_WINDOW(w.app.main_window);
    GdkScreen *screen = gtk_widget_get_screen(w.app.main_window);
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    // Aligns the window's far corner with the screen's. On a screen of 1024 by 768, a window of
    // 400 by 300 would go to 624, 468.
    const int x = gdk_screen_get_width(screen) - width, y = gdk_screen_get_height(screen) - height;
    gtk_window_move(window, x, y);
    gdk_window_raise(gtk_widget_get_window(w.app.main_window));
    // Moving a window is a request to the X server and takes effect later. The click must wait
    // until the window reports the new origin, or it could land where the window used to be.
    ASSERT_TRUE(lumara_test::wait_until([&] {
        window_test::pump();
        int at_x = -1, at_y = -1;
        gdk_window_get_origin(gtk_widget_get_window(w.app.main_window), &at_x, &at_y);
        return at_x == x && at_y == y;
    }, 5)) << "the window did not move out of the other tests' way";

    // Emitted directly, without pumping, so the checks below see the state that the handler itself
    // leaves behind: a running process, the new text, the spinner and the greyed button.
    gtk_button_clicked(GTK_BUTTON(w.app.cmd_apply));
    gint64 started = g_get_monotonic_time();
    ASSERT_NE(w.app.refresh_pid, 0);
    EXPECT_EQ(label_text(w), "Fetching the world map in the Peters projection…");
    EXPECT_TRUE(gtk_widget_get_visible(w.app.status_spinner));
    EXPECT_FALSE(gtk_widget_get_sensitive(w.app.cmd_apply)) << "one refresh at a time";

    // A real click through the X server on the moon.
    GtkWidget *moon = w.widget("rd1_moon");
    // Sends the press through the X server, so it takes effect only if the main loop is free to
    // handle events. That makes it a test of responsiveness, which a direct signal would not be.
    ASSERT_TRUE(gtk_test_widget_click(moon, 1, GdkModifierType(0)));
    bool answered = lumara_test::wait_until([&] {
        window_test::pump();
        return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(moon));
    }, 2);
    double seconds = (g_get_monotonic_time() - started) / 1e6;
    EXPECT_TRUE(answered) << "the click had no effect within 2 s";
    // Half the stall is 3 seconds. An answer within that time cannot have waited for the download,
    // which is held back for 6.
    EXPECT_LT(seconds, kStall / 2);
    EXPECT_EQ(w.app.image_type, 3);
    EXPECT_NE(w.app.refresh_pid, 0) << "the download is still stalled";

    ASSERT_TRUE(window_test::finish_refresh(&w.app, 30));
    // Read after the refresh has been seen to end, so it can be slightly later than the time in
    // the label. If the label was written at 11:59:59 and this reads 12:00:00, the second
    // comparison with done - 1 accepts 11:59.
    time_t done = time(nullptr);
    auto files = store_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(lumara_test::background_key(kStatusPictureKey), lumara_test::ProcessHome::store_dir() + "/" + files[0]);
    // The request is for Peters although the moon has been chosen since: a running refresh keeps
    // the choice it started with.
    EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /earth/peters/1600.jpg"});
    std::string text = label_text(w);
    EXPECT_TRUE(text == "Wallpaper updated at " + hh_mm(done) ||
                text == "Wallpaper updated at " + hh_mm(done - 1)) << text;
    EXPECT_FALSE(gtk_widget_get_visible(w.app.status_spinner));
    EXPECT_TRUE(gtk_widget_get_sensitive(w.app.cmd_apply));
}

// A server that fails every time: the line says so and why, and nothing of
// the desktop changes. With the window on screen, nothing goes to the terminal.
TEST_F(MainWindow, FailingServerIsReportedAndTheWallpaperKept)
{
    lumara_test::FakeSleepDir fake_sleep;
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    std::string old_path = getenv("PATH");
    setenv("PATH", fake_sleep.path_env().c_str(), 1);
    std::string old = lumara_test::ProcessHome::store_dir() + "/lumara_wallpaper1000.jpg";
    lumara_test::write_file(old, "old picture");
    EXPECT_TRUE(lumara_test::set_background_key(kStatusPictureKey, old));
    std::string answers = "[";
    // Writes twelve error answers as a JSON array, with a comma before each but the first. Twelve
    // is the number of attempts a refresh makes before it gives up.
    for (int i = 0; i < 12; i++)
        answers += std::string(i ? "," : "") + R"({"status":404,"size":3000})";
    lumara_test::ScriptedImageServer server(answers + "]");

    Window w(3, 1);
    w.show();
    testing::internal::CaptureStderr();
    click(w, "cmd_apply");
    bool ended = window_test::finish_refresh(&w.app);
    std::string err = testing::internal::GetCapturedStderr();
    // The PATH is restored before the fatal check, since a failing ASSERT leaves the function at
    // once and later tests would inherit the changed value.
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(ended);

    EXPECT_EQ(label_text(w), "Wallpaper not updated: the picture server answered with an error. "
                             "The current wallpaper was kept.");
    EXPECT_EQ(err, "");
    EXPECT_EQ(server.requests().size(), 12u);
    // The old picture must be the only file left, so the failed attempts may neither remove it nor
    // leave their own downloads behind.
    EXPECT_EQ(store_files(), std::vector<std::string>{"lumara_wallpaper1000.jpg"});
    EXPECT_EQ(lumara_test::read_file(old), "old picture");
    EXPECT_EQ(lumara_test::background_key(kStatusPictureKey), old);
    EXPECT_TRUE(gtk_widget_get_sensitive(w.app.cmd_apply));
}

// A desktop whose picture key is locked by the administrator (a read-only
// GConf source ahead of the user's own): the window says the key could not
// be set, the old picture and key stay, and the tool's own text stays off
// the terminal.
TEST_F(MainWindow, LockedPictureKeyIsReportedAndTheWallpaperKept)
{
    std::string old = lumara_test::ProcessHome::store_dir() + "/lumara_wallpaper1000.jpg";
    lumara_test::write_file(old, "old picture");
    std::string locked = lumara_test::ProcessHome::path() + "/locked-gconf";
    // Writes the key straight into a separate database without going through the configuration
    // daemon. The value is the old picture, so the desktop has a wallpaper that the refresh must
    // keep.
    lumara_test::RunResult r = lumara_test::run({"gconftool-2", "--direct", "--config-source",
                                     "xml:readwrite:" + locked, "--type", "string", "--set",
                                     lumara_test::gconf_key_path(kStatusPictureKey), old});
    ASSERT_EQ(r.status, 0) << r.err;
    // Names the database as a read-only source with precedence over the user's settings. It is
    // written before the window opens, so the refresh already meets the lock.
    lumara_test::write_file(lumara_test::ProcessHome::path() + "/.gconf.path.mandatory",
                      "xml:readonly:" + locked + "\n");
    lumara_test::ScriptedImageServer server;

    Window w(3, 1);
    w.show();
    testing::internal::CaptureStderr();
    click(w, "cmd_apply");
    bool ended = window_test::finish_refresh(&w.app);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);

    EXPECT_EQ(label_text(w), "Wallpaper not updated: the desktop's picture setting could not be "
                             "changed. The current wallpaper was kept.");
    EXPECT_EQ(err, "");
    // The download itself succeeds here and only setting the key fails, so the new picture has to
    // be removed from the store again while the old one stays.
    EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /moon/800.jpg"});
    EXPECT_EQ(store_files(), std::vector<std::string>{"lumara_wallpaper1000.jpg"});
    EXPECT_EQ(lumara_test::read_file(old), "old picture");
    EXPECT_EQ(lumara_test::background_key(kStatusPictureKey), old);
}

// While a refresh retries, picking another picture changes the choice, not
// what the line says: it speaks of what is being fetched until that ends;
// the next Apply then fetches, and names, the new choice.
TEST_F(MainWindow, StatusSpeaksOfWhatIsFetchedNotOfALaterChoice)
{
    // A sleep that takes a moment, so the choice can change mid-refresh.
    lumara_test::TempDir paced("lumara-paced-sleep");
    // The script calls /bin/sleep by its full path, as a plain "sleep" would find this script
    // again through the PATH. Each pause lasts 0.3 seconds whatever was asked for.
    lumara_test::write_file(paced.path + "/sleep", "#!/bin/sh\n# fake_paced_sleep\nexec /bin/sleep 0.3\n");
    // Without the execute permission the search through the PATH would pass over this file and use
    // the real sleep.
    chmod((paced.path + "/sleep").c_str(), 0755);
    std::string old_path = getenv("PATH");
    setenv("PATH", (paced.path + ":" + old_path).c_str(), 1);
    std::string answers = "[";
    for (int i = 0; i < 12; i++)
        answers += std::string(i ? "," : "") + R"({"status":503,"size":3000})";
    lumara_test::ScriptedImageServer server(answers + "]");

    Window w(1, 2);
    w.show();
    std::vector<std::string> said;
    // Records each change of the label as it happens, so messages that are replaced during the
    // refresh are seen too and not just the last one.
    gulong id = g_signal_connect(w.app.status_label, "notify::label",
                                 G_CALLBACK(+[](GObject *label, GParamSpec *, gpointer log) {
                                     static_cast<std::vector<std::string> *>(log)->push_back(
                                         gtk_label_get_text(GTK_LABEL(label)));
                                 }), &said);
    click(w, "cmd_apply");
    click(w, "rd1_moon");
    EXPECT_EQ(w.app.image_type, 3);
    ASSERT_NE(w.app.refresh_pid, 0) << "the choice changed while the refresh ran";
    bool ended = window_test::finish_refresh(&w.app);
    // The handler writes into said, which is destroyed before the window because it was declared
    // later. Disconnecting also keeps the second Apply out of the log.
    g_signal_handler_disconnect(w.app.status_label, id);
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(ended);

    // One message for the start, eleven for attempts 2 to 12 and one for the final failure make
    // 13.
    ASSERT_EQ(said.size(), 13u);
    EXPECT_EQ(said.front(), "Fetching the world map in the Peters projection…");
    EXPECT_EQ(said[1], "The picture server answered with an error; trying again (2 of 12)…");
    for (const auto &text : said)
        EXPECT_EQ(text.find("moon"), std::string::npos) << text;
    EXPECT_EQ(said.back(), "Wallpaper not updated: the picture server answered with an error. "
                           "The current wallpaper was kept.");

    // The refresh has ended, so the button works again and the moon, chosen in the middle of the
    // first run, is now what gets fetched.
    click(w, "cmd_apply");
    EXPECT_EQ(label_text(w), "Fetching the moon…");
    ASSERT_TRUE(window_test::finish_refresh(&w.app));
}

// After OK the window is gone from the screen, so a refresh that fails for
// good says so on standard error.
TEST_F(MainWindow, OkWithTheServerDownTellsOnStandardError)
{
    lumara_test::FakeSleepDir fake_sleep;
    std::string old_path = getenv("PATH");
    setenv("PATH", fake_sleep.path_env().c_str(), 1);
    std::string answers = "[";
    for (int i = 0; i < 12; i++)
        answers += std::string(i ? "," : "") + R"({"status":500,"size":3000})";
    lumara_test::ScriptedImageServer server(answers + "]");

    Window w;
    w.show();
    testing::internal::CaptureStderr();
    {
        // Standard output is captured separately inside the standard error capture, so the test
        // can tell that the save notice goes to one and the failure to the other.
        StdoutCapture out;
        click(w, "cmd_ok");
        EXPECT_FALSE(gtk_widget_get_visible(w.app.main_window));
        EXPECT_TRUE(window_test::finish_refresh(&w.app));
        EXPECT_EQ(out.text(), "lumara_options created");
    }
    std::string err = testing::internal::GetCapturedStderr();
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(err, "gtk-lumara: Wallpaper not updated: the picture server answered with an "
                   "error. The current wallpaper was kept.\n");
    // The timer starts even though the refresh failed, so another attempt will follow in 30
    // minutes.
    EXPECT_EQ(window_test::take_timers(&w.app).size(), 1u);
}

// Closed while a refresh runs: the refresh still lands, and never reaches
// for the widgets that went with the window.
TEST_F(MainWindow, RefreshOutlivesTheWindow)
{
    // The one-second delay keeps the refresh running long enough for the window to be destroyed in
    // the middle of it.
    lumara_test::ScriptedImageServer server(R"([{"delay":1}])");
    Window w(3, 1);
    w.show();
    click(w, "cmd_apply");
    ASSERT_NE(w.app.refresh_pid, 0);
    gtk_widget_destroy(w.app.main_window);
    window_test::pump();
    // The record's widget pointers have to be null once the window is gone, because the refresh
    // still reports its end and can tell from them that there is nothing left to update.
    EXPECT_EQ(w.app.status_label, nullptr);
    EXPECT_EQ(w.app.cmd_apply, nullptr);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(window_test::finish_refresh(&w.app));
    // Success after the window has gone is silent, and GTK warnings about dead widgets would
    // appear here as well.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    auto files = store_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(lumara_test::background_key(kStatusPictureKey), lumara_test::ProcessHome::store_dir() + "/" + files[0]);
    EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /moon/800.jpg"});
}

// Escape is the keyboard's close button: the window goes the same way (the
// 30-minute timer starts, nothing is fetched or saved).
TEST_F(MainWindow, EscapeClosesTheWindowAsItsCloseButtonDoes)
{
    lumara_test::ScriptedImageServer server;
    Window w;
    w.show();
    ASSERT_TRUE(lumara_test::wait_until([&] {
        window_test::pump();
        return gtk_widget_get_mapped(w.app.main_window);
    }, 5));
    bool deleted = false;
    g_signal_connect(w.app.main_window, "delete-event",
                     G_CALLBACK(+[](GtkWidget *, GdkEvent *, gpointer flag) {
                         *static_cast<bool *>(flag) = true;
                         // Returning FALSE lets the event continue to the default handling, which
                         // destroys the window. Returning TRUE would keep it open and the wait
                         // below would time out.
                         return gboolean(FALSE);
                     }), &deleted);
    gint64 before = g_get_monotonic_time();
    ASSERT_TRUE(gtk_test_widget_send_key(w.app.main_window, GDK_Escape, GdkModifierType(0)));
    ASSERT_TRUE(lumara_test::wait_until([&] {
        window_test::pump();
        return w.destroyed;
    }, 3)) << "Escape did not close the window";

    // Destruction alone would not show which way the window went. The flag proves that Escape took
    // the route of the close button, so anything attached to the delete event applies to both.
    EXPECT_TRUE(deleted) << "closed through the delete event";
    auto timers = window_test::take_timers(&w.app);
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_GE(timers[0], before + kPeriodUs);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(lumara_test::exists(window_test::home_file(LUMARA_OPTIONS_SUFFIX)));
}

}  // namespace

// ------------------------------------------------------------ accessibility

namespace {

// Lists a widget before its children and descends into each container. A submenu is attached to
// its menu item and is not one of its children, so the items inside the menus are not listed and
// only the menu titles are counted below.
void collect(GtkWidget *w, std::vector<GtkWidget *> *out)
{
    out->push_back(w);
    if (GTK_IS_CONTAINER(w)) {
        GList *children = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList *l = children; l; l = l->next)
            collect(GTK_WIDGET(l->data), out);
        g_list_free(children);
    }
}

// Focus lands on the widget or inside it (a combo box's own button).
bool takes_focus(Window &w, GtkWidget *widget)
{
    // Asks for the window's own focus widget, which GTK tracks even when another window has the X
    // input focus, so other programs on the server do not disturb the result. The focus stays
    // where it was moved to.
    gtk_widget_grab_focus(widget);
    GtkWidget *focus = gtk_window_get_focus(GTK_WINDOW(w.app.main_window));
    return focus && (focus == widget || gtk_widget_is_ancestor(focus, widget));
}

TEST_F(MainWindow, EveryControlHasAUniqueKeyAndTheLabelsPointAtTheirControls)
{
    Window w;
    // Set before the window is shown, so the controls this choice brings out are on screen when
    // the focus checks below reach them.
    gtk_combo_box_set_active(w.app.cmb_colors, 1);  // bring out the gradient controls
    w.show();
    std::vector<GtkWidget *> all;
    collect(w.app.main_window, &all);

    std::map<guint, std::string> keys;
    int controls = 0;
    for (GtkWidget *widget : all) {
        if (!GTK_IS_LABEL(widget))
            continue;
        guint key = gtk_label_get_mnemonic_keyval(GTK_LABEL(widget));
        // GTK returns this value for a label without an underlined key; such labels are plain text
        // and are skipped.
        if (key == GDK_VoidSymbol)
            continue;
        const char *text = gtk_label_get_text(GTK_LABEL(widget));
        GtkWidget *target = gtk_label_get_mnemonic_widget(GTK_LABEL(widget));
        if (!target) {
            // A button's own label activates the button it sits in.
            target = gtk_widget_get_parent(widget);
            // Climbs from the label to the nearest button or menu item. If neither is found the
            // climb ends in null, and the fatal check below reports the label.
            while (target && !GTK_IS_BUTTON(target) && !GTK_IS_MENU_ITEM(target))
                target = gtk_widget_get_parent(target);
        }
        ASSERT_NE(target, nullptr) << "label \"" << text << "\" points at nothing";
        // Menu titles are left out of the focus check and tested just for a unique key.
        if (!GTK_IS_MENU_ITEM(target)) {
            EXPECT_TRUE(takes_focus(w, target)) << text;
        }
        // Keys are compared without regard to case, so Alt+M and Alt+m count as the same key and a
        // clash between them is found.
        guint lower = gdk_keyval_to_lower(key);
        EXPECT_EQ(keys.count(lower), 0u)
            << "\"" << text << "\" and \"" << keys[lower] << "\" share a key";
        keys[lower] = text;
        controls++;
    }
    // Seven radios, three combo/colour labels and "to", the clouds and login
    // boxes, three buttons, two menus.
    EXPECT_EQ(controls, 18);

    // Every control that takes input can be reached with Tab.
    for (const char *id : {"rd1_worldmap", "rd1_realistic", "rd1_moon", "rd2_mercator",
                           "rd2_peters", "rd2_mollweide", "rd2_equirectangular", "chk_clouds",
                           "chk_startup", "cmb_style", "cmb_colors", "colorbutton1", "colorbutton2", "cmd_ok",
                           "cmd_apply", "cmd_cancel"}) {
        // A hidden control could not be reached with Tab, so being mapped is checked apart from
        // accepting the focus.
        EXPECT_TRUE(gtk_widget_get_mapped(w.widget(id))) << id << " is not on screen";
        EXPECT_TRUE(takes_focus(w, w.widget(id))) << id;
    }
}

TEST_F(MainWindow, PreviewIsNamedAndDescribedForTheChoice)
{
    Window w(3, 1);
    w.show();
    // The accessible object belongs to the image widget and stays the same while the picture
    // changes, so it is fetched once and read again after the clicks.
    AtkObject *a = gtk_widget_get_accessible(GTK_WIDGET(w.app.lumara_image));
    EXPECT_STREQ(atk_object_get_name(a), "Wallpaper preview");
    EXPECT_STREQ(atk_object_get_description(a), "The moon");
    click(w, "rd1_worldmap");
    // The first click leads from the moon to the world map in projection 1, and this one changes
    // it to 3. The description must follow both, since it names the picture for someone who cannot
    // see it.
    click(w, "rd2_mollweide");
    EXPECT_STREQ(atk_object_get_description(a),
                 "World map in the Mollweide projection, with day and night");
}

}  // namespace
