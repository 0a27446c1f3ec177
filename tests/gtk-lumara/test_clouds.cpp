// Live clouds in the window: the check box writes "clouds on|off" to
// lumara-server's options file and keeps every other line; a file that is
// not ours to rewrite is left as it was and the window says why; the line
// below the box tells how the clouds stand, in every shipped language, and
// follows the server's state file while the window is shown; About credits
// the source of the map in use. The server's own reader and cloud worker
// read what the window wrote.
#include "window_harness.h"

#include "cloud_files.h"
#include "cloud_worker.h"
#include "options.h"

#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <memory>

using window_test::Window;

namespace {

const char *const kEumetsatSource = "https://clouds.matteason.co.uk/images/4096x2048/clouds.jpg";
// Nothing may leave the machine: the worker's sources are on loopback,
// where nothing listens.
const char *const kLoopbackSource = "cloud-source http://127.0.0.1:9/clouds.jpg\n";

std::string options_path() { return lumara::options_file_path(); }
std::string cache_dir() { return lumara::cloud_cache_dir(); }

std::string options_folder()
{
    char *folder = g_path_get_dirname(options_path().c_str());
    std::string s = folder;
    g_free(folder);
    return s;
}

// Today's 09:00 UTC, or yesterday's when today's is more than an hour
// ahead: never near 24 hours old, and at most an hour in the future, which
// counts as now.
time_t nine_utc()
{
    const time_t now = time(nullptr);
    // now % 86400 is the time since midnight UTC. At 07:30 today's 09:00 is 90 minutes ahead, so
    // yesterday's is used, 22.5 hours old; at 08:15 it is 45 minutes ahead and is kept. Either way
    // the window says 09:00.
    const time_t t = now - now % 86400 + 9 * 3600;
    return t > now + 3600 ? t - 86400 : t;
}

mode_t new_file_mode()
{
    // The mask can be read here just by setting it, so it is put back at once. With the usual 022
    // a new file gets 0644.
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// The cache folder as lumara-server leaves it: a good map and its state,
// each renamed into place.
void hold_map(time_t map_time, const std::string &source, bool with_map = true)
{
    g_mkdir_with_parents(cache_dir().c_str(), 0700);
    if (with_map) {
        // Written under another name first: the rename replaces the old file in one step, so the
        // window's monitor cannot come upon a half-written one.
        lumara_test::write_file(cache_dir() + "/clouds.map.part",
                                lumara_test::band_png(256, 128, false, 40, 60, 0, 220));
        ASSERT_EQ(rename((cache_dir() + "/clouds.map.part").c_str(), lumara::cloud_map_path(cache_dir()).c_str()), 0);
    }
    const std::string t = std::to_string(static_cast<long long>(map_time));
    lumara_test::write_file(cache_dir() + "/clouds.state.part",
                            "status (what the server said then)\nmap-time " + t + "\nfetched " +
                                std::to_string(static_cast<long long>(time(nullptr))) + "\nsource " + source +
                                "\ntried " + std::to_string(static_cast<long long>(time(nullptr))) + " " +
                                source + "\n");
    // The state goes last, so whoever reacts to it finds the map it describes already in place.
    ASSERT_EQ(rename((cache_dir() + "/clouds.state.part").c_str(), lumara::cloud_state_path(cache_dir()).c_str()), 0);
}

// Gives each test a clean home with the program's folders and a bus of its own. Windows come from
// open(), already shown, and are released at the end of the test body, before TearDown() ends the
// bus.
class Clouds : public testing::Test {
protected:
    void SetUp() override
    {
        lumara_test::ProcessHome::reset();
        // The server's folders under the private home, whatever this
        // machine's session says.
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_CACHE_HOME");
        ASSERT_TRUE(make_dir(LUMARA_CONF_SUFFIX));
        ASSERT_TRUE(make_dir(LUMARA_STORE_SUFFIX));
        bus = std::make_unique<lumara_test::SessionBus>();
    }
    void TearDown() override
    {
        // Puts back English, which the tests not naming a language expect in the texts.
        window_test::use_language("en");
        bus.reset();
    }

    std::unique_ptr<Window> open(const std::string &language = "en")
    {
        // The language is chosen before the window is built, so its texts come out in it from the
        // start.
        window_test::use_language(language);
        auto w = std::make_unique<Window>();
        w->show();
        return w;
    }

    static GtkToggleButton *box(Window &w) { return GTK_TOGGLE_BUTTON(w.widget("chk_clouds")); }
    static std::string line(Window &w) { return gtk_label_get_text(GTK_LABEL(w.widget("clouds_label"))); }

    // The line changes from the main loop, when the monitor hears the file.
    static bool comes_to_say(Window &w, const std::string &text)
    {
        // The condition pumps the main loop itself; without that the file monitor's event would
        // not be delivered and the wait would run out.
        return lumara_test::wait_until(
            [&] {
                window_test::pump();
                return line(w) == text;
            },
            30);
    }

    static void tick(Window &w, bool on)
    {
        gtk_toggle_button_set_active(box(w), on);
        window_test::pump();
    }

    std::unique_ptr<lumara_test::SessionBus> bus;
};

// ------------------------------------------------ the check box and the file

struct OptionCase {
    const char *name;
    const char *before;  // nullptr: no file, and no folder either
    bool was_on;         // what the box shows at first
    const char *on;      // the file after ticking the box
    const char *off;     // and after clearing it again
};

// An edited line is written anew as "clouds on" or "clouds off", so in the indented case the tab,
// the equals sign and the extra blanks go while the comment stays. A last line without a newline
// gets one before the option is added. With several such lines the last one is changed even if its
// value is nonsense; the box, though, shows on from the earlier line, as nonsense sets nothing.
const OptionCase kOptionCases[] = {
    {"no folder, no file", nullptr, false, "clouds on\n", "clouds off\n"},
    {"empty file", "", false, "clouds on\n", "clouds off\n"},
    {"other options, comments, no newline at the end",
     "# my server\nsize auto\n\n  longitude = 135 # Tokyo\nperiod 600", false,
     "# my server\nsize auto\n\n  longitude = 135 # Tokyo\nperiod 600\nclouds on\n",
     "# my server\nsize auto\n\n  longitude = 135 # Tokyo\nperiod 600\nclouds off\n"},
    {"the option's line keeps its place and its comment",
     "size 1920\n\tclouds=off   # not on the train\nlongitude auto\n", false,
     "size 1920\nclouds on # not on the train\nlongitude auto\n",
     "size 1920\nclouds off # not on the train\nlongitude auto\n"},
    {"the last of several lines is the one the server takes",
     "clouds on\nclouds-metered allow\nclouds nonsense\n", true,
     "clouds on\nclouds-metered allow\nclouds on\n",
     "clouds on\nclouds-metered allow\nclouds off\n"},
    {"lines ending in CR LF", "size auto\r\nclouds off\r\n", false, "size auto\r\nclouds on\r\n",
     "size auto\r\nclouds off\r\n"},
    {"a commented-out option is a comment", "#clouds on\n", false, "#clouds on\nclouds on\n",
     "#clouds on\nclouds off\n"},
    {"on, then off: the later line counts", "clouds on\nclouds off\n", false, "clouds on\nclouds on\n",
     "clouds on\nclouds off\n"},
};

// Each round starts from a reset home, opens a new window and follows one options file through on
// and off, reading it both as text and with the server's own parser.
TEST_F(Clouds, TheBoxWritesTheOptionAndKeepsEveryOtherLine)
{
    for (const OptionCase &c : kOptionCases) {
        SCOPED_TRACE(c.name);
        lumara_test::ProcessHome::reset();
        ASSERT_TRUE(make_dir(LUMARA_CONF_SUFFIX));
        if (c.before) {
            g_mkdir_with_parents(options_folder().c_str(), 0700);
            lumara_test::write_file(options_path(), c.before);
            // A mode a new file would not get under the usual mask, so that keeping it can be told
            // from creating the file anew.
            chmod(options_path().c_str(), 0640);
        }
        auto w = open();
        EXPECT_EQ(gtk_toggle_button_get_active(box(*w)), c.was_on) << "the box shows what the file says";
        EXPECT_EQ(lumara_test::read_file(options_path()), c.before ? c.before : "")
            << "opening the window writes nothing";

        // Clearing first makes the next tick a real change even where the box starts on; where it
        // starts off this call does nothing.
        tick(*w, false);
        tick(*w, true);
        EXPECT_EQ(lumara_test::read_file(options_path()), c.on);
        // Used again below: the second read has to turn the true left here back into false.
        lumara::Options server;
        lumara::read_options_file(options_path(), &server);
        EXPECT_TRUE(server.clouds) << "the server reads it as on";
        EXPECT_EQ(lumara_test::file_mode(options_path()), c.before ? 0640u : new_file_mode());

        tick(*w, false);
        EXPECT_EQ(lumara_test::read_file(options_path()), c.off);
        lumara::read_options_file(options_path(), &server);
        EXPECT_FALSE(server.clouds);
        EXPECT_EQ(lumara_test::list_dir(options_folder()),
                  std::vector<std::string>{"options"})
            << "nothing left beside it";
    }
}

// What stands in the options file's place, and how to tell it was left as
// it was.
struct HostileCase {
    const char *name;
    std::function<void(const std::string &path)> make;
    // Matched as a beginning, so the case ending in "cannot be written: " leaves the system's
    // reason open.
    const char *said;  // in the line, after "Live clouds not changed: "
    bool needs_unprivileged;
};

std::string link_target() { return lumara_test::ProcessHome::path() + "/dotfiles-options"; }

const std::vector<HostileCase> &hostile_cases()
{
    static const std::vector<HostileCase> cases = {
        {"a link to the user's own file",
         [](const std::string &path) {
             lumara_test::write_file(link_target(), "size auto\n");
             ASSERT_EQ(symlink(link_target().c_str(), path.c_str()), 0);
         },
         "~/.config/lumara-server/options is a link; change it by hand", false},
        {"a link to nowhere",
         [](const std::string &path) { ASSERT_EQ(symlink("/nonexistent/options", path.c_str()), 0); },
         "~/.config/lumara-server/options is a link; change it by hand", false},
        {"a file nobody may read",
         [](const std::string &path) {
             lumara_test::write_file(path, "size auto\n");
             chmod(path.c_str(), 0);
         },
         "~/.config/lumara-server/options cannot be read: Permission denied", true},
        {"a file of 100 KiB",
         [](const std::string &path) { lumara_test::write_file(path, std::string(100 * 1024, '#')); },
         "~/.config/lumara-server/options is larger than 64 KiB", false},
        {"a folder",
         [](const std::string &path) { ASSERT_EQ(g_mkdir(path.c_str(), 0700), 0); },
         "~/.config/lumara-server/options is not a regular file", false},
        {"a FIFO nobody writes to",
         [](const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
         "~/.config/lumara-server/options is not a regular file", false},
        {"a folder that may not be written",
         [](const std::string &path) {
             // The file can still be read in a folder of mode 0500, but no new file can be made
             // there, so a replacement cannot be put beside it.
             lumara_test::write_file(path, "size auto\n");
             chmod(options_folder().c_str(), 0500);
         },
         "~/.config/lumara-server/options cannot be written: ", true},
    };
    return cases;
}

// Type, size, mode and contents of an entry, not following a link.
std::string entry_of(const std::string &path)
{
    // lstat() describes a link, not its target. st_mode holds the type and the permissions
    // together, so a link replaced by a file shows here too.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "(none)";
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_size);
    if (S_ISLNK(st.st_mode)) {
        char *target = g_file_read_link(path.c_str(), nullptr);
        what += std::string(" -> ") + (target ? target : "?");
        g_free(target);
    } else if (S_ISREG(st.st_mode)) {
        // Opened just for regular files: opening a FIFO that nobody writes to would block the
        // test.
        std::vector<unsigned char> bytes;
        lumara_test::read_file(path, &bytes);
        what += " " + std::string(bytes.begin(), bytes.end());
    }
    return what;
}

// For what cannot be rewritten, the tick must undo itself: the box goes off again, the reason
// appears in the line, and both the entry and a link's target stay the same.
TEST_F(Clouds, AFileThatIsNotOursToRewriteIsLeftAsItWasAndSaidSo)
{
    for (const HostileCase &c : hostile_cases()) {
        SCOPED_TRACE(c.name);
        if (c.needs_unprivileged && geteuid() == 0) {
            std::printf("skipped as root, who may read and write anything: %s\n", c.name);
            continue;
        }
        lumara_test::ProcessHome::reset();
        ASSERT_TRUE(make_dir(LUMARA_CONF_SUFFIX));
        const std::string folder = options_folder();
        g_mkdir_with_parents(folder.c_str(), 0700);
        c.make(options_path());
        // Where no link to it is involved the target is "(none)" before and after, so the
        // comparison also shows that no file was created there.
        const std::string before = entry_of(options_path()), target = entry_of(link_target());

        auto w = open();
        EXPECT_FALSE(gtk_toggle_button_get_active(box(*w)));
        tick(*w, true);
        EXPECT_FALSE(gtk_toggle_button_get_active(box(*w))) << "the box goes back to what the file says";
        EXPECT_EQ(line(*w).rfind(std::string("Live clouds not changed: ") + c.said, 0), 0u) << line(*w);
        // The line is otherwise greyed while clouds are off; here it stays active because it
        // carries the reason.
        EXPECT_TRUE(gtk_widget_get_sensitive(w->widget("clouds_label")));

        // Gives write permission back after the 0500 case, so the home can be emptied on the next
        // round.
        chmod(folder.c_str(), 0700);
        EXPECT_EQ(entry_of(options_path()), before);
        EXPECT_EQ(entry_of(link_target()), target);
        EXPECT_EQ(lumara_test::list_dir(folder), std::vector<std::string>{"options"}) << "nothing left beside it";
        // Comes after the comparisons: the mode is part of entry_of(), and chmod() follows a link,
        // so it would alter the target's mode as well.
        chmod(options_path().c_str(), 0600);
    }
}

// ------------------------------------------------------------------ the line

enum class Held { nothing, map_of_nine, map_25_hours_old, state_without_map };

struct LineCase {
    Held held;
    bool on;
    const char *en, *de, *fr;
};

// A state without its map reads like no state at all, even though it names 09:00. With the box off
// the line is empty even while a good map is held.
const LineCase kLineCases[] = {
    {Held::nothing, true, "No cloud map yet", "Noch keine Wolkenkarte", "Pas encore de carte des nuages"},
    {Held::map_of_nine, true, "Clouds of 09:00 UTC", "Wolken von 09:00 UTC", "Nuages de 09:00 UTC"},
    {Held::map_25_hours_old, true, "Cloud map too old: not shown", "Wolkenkarte zu alt: nicht gezeigt",
     "Carte des nuages trop ancienne\u00a0: non affichée"},
    {Held::state_without_map, true, "No cloud map yet", "Noch keine Wolkenkarte", "Pas encore de carte des nuages"},
    {Held::map_of_nine, false, "", "", ""},
};

void hold(Held held)
{
    switch (held) {
    case Held::nothing: break;
    case Held::map_of_nine: hold_map(nine_utc(), kEumetsatSource); break;
    case Held::map_25_hours_old: hold_map(time(nullptr) - 25 * 3600, kEumetsatSource); break;
    case Held::state_without_map: hold_map(nine_utc(), kEumetsatSource, false); break;
    }
}

TEST_F(Clouds, TheLineSaysHowTheCloudsStandInEveryLanguage)
{
    for (const LineCase &c : kLineCases) {
        for (const char *language : {"en", "de", "fr"}) {
            const std::string expected = language[0] == 'e' ? c.en : language[0] == 'd' ? c.de : c.fr;
            SCOPED_TRACE(std::string(language) + ": " + (expected.empty() ? "(off)" : expected));
            // Without the reset a map left by an earlier round would still be there for
            // Held::state_without_map.
            lumara_test::ProcessHome::reset();
            ASSERT_TRUE(make_dir(LUMARA_CONF_SUFFIX));
            hold(c.held);
            g_mkdir_with_parents(options_folder().c_str(), 0700);
            lumara_test::write_file(options_path(), c.on ? "clouds on\n" : "clouds off\n");
            // The state file's own status line is the server's, in English
            // and as old as its last round: the window works it out anew.
            auto w = open(language);
            EXPECT_EQ(line(*w), expected);
            EXPECT_EQ(gtk_widget_get_sensitive(w->widget("clouds_label")), c.on);
        }
    }
}

// Walks one window through its states without reopening it: off, on with no map, a map arriving, a
// map past 24 hours old, off again. The box changes the line at once; the state file's changes
// come through the monitor, hence the waits.
TEST_F(Clouds, TheLineFollowsTheBoxAndTheServersStateFile)
{
    auto w = open();
    EXPECT_EQ(line(*w), "");
    tick(*w, true);
    EXPECT_EQ(line(*w), "No cloud map yet");

    // The server's round lands while the window is shown.
    hold_map(nine_utc(), kEumetsatSource);
    EXPECT_TRUE(comes_to_say(*w, "Clouds of 09:00 UTC")) << line(*w);
    // And then a map a day old, as after a day without a good answer.
    hold_map(time(nullptr) - 30 * 3600, kEumetsatSource);
    EXPECT_TRUE(comes_to_say(*w, "Cloud map too old: not shown")) << line(*w);
    tick(*w, false);
    EXPECT_EQ(line(*w), "");
    EXPECT_FALSE(gtk_widget_get_sensitive(w->widget("clouds_label")));
}

// ------------------------------------------------------------------ About

std::string about_comments(Window &w)
{
    // Called again on the same window, it must show up-to-date comments. The dialog is found as
    // data on the main window; null means none is there and gives a text that matches no credit.
    show_about(&w.app, lumara_icon_path());
    window_test::pump();
    GtkWidget *about = GTK_WIDGET(g_object_get_data(G_OBJECT(w.app.main_window), "lumara-about"));
    return about ? gtk_about_dialog_get_comments(GTK_ABOUT_DIALOG(about)) : "(no About)";
}

struct CreditCase {
    const char *name;
    bool on;
    // Taken off the current time to date the map; 24 is already too old, which is why that case
    // expects no credit.
    double age_hours;
    const char *source;
    const char *credit;  // the comments' last paragraph; nullptr: no credit for clouds
};

// The first two sources get the fixed EUMETSAT notice. For the user's own source the credit names
// the host alone, without scheme, port or path.
const CreditCase kCreditCases[] = {
    {"the volunteer's maps", true, 2, kEumetsatSource, "Live clouds: Contains modified EUMETSAT data."},
    {"EUMETSAT's own", true, 2,
     "https://view.eumetsat.int/geoserver/wms?SERVICE=WMS&REQUEST=GetMap&LAYERS=mumi:worldcloudmap_ir108",
     "Live clouds: Contains modified EUMETSAT data."},
    {"a source of the user's own", true, 2, "https://clouds.example.org:8443/today.png",
     "Live clouds from clouds.example.org."},
    {"clouds off", false, 2, kEumetsatSource, nullptr},
    {"a map too old to be drawn", true, 24, kEumetsatSource, nullptr},
};

TEST_F(Clouds, AboutCreditsTheSourceOfTheMapInUseWhileCloudsAreOn)
{
    for (const CreditCase &c : kCreditCases) {
        SCOPED_TRACE(c.name);
        lumara_test::ProcessHome::reset();
        ASSERT_TRUE(make_dir(LUMARA_CONF_SUFFIX));
        hold_map(time(nullptr) - static_cast<time_t>(c.age_hours * 3600), c.source);
        g_mkdir_with_parents(options_folder().c_str(), 0700);
        lumara_test::write_file(options_path(), c.on ? "clouds on\n" : "clouds off\n");
        auto w = open();
        const std::string comments = about_comments(*w);
        // Paragraphs are parted by an empty line; the +2 steps over its two newlines to the start
        // of the last one.
        const std::string last = comments.substr(comments.rfind("\n\n") + 2);
        if (c.credit) {
            EXPECT_EQ(last, c.credit);
        } else {
            EXPECT_EQ(last.find("Live clouds"), std::string::npos) << comments;
            EXPECT_NE(last.find("Images courtesy of NASA"), std::string::npos) << comments;
        }
        // The same dialog shown again follows the box.
        tick(*w, !c.on);
        const std::string again = about_comments(*w);
        // The box has been flipped. Where it was off with a map 2 hours old the EUMETSAT notice
        // now appears; the cases that began on must show none, whatever they showed before.
        EXPECT_EQ(again.find("EUMETSAT") != std::string::npos, !c.on && c.age_hours < 24) << again;
    }
}

// ------------------------------------------------- the server follows it

TEST_F(Clouds, TheServersWorkerFollowsTheBox)
{
    // Two hours old and so good enough to draw; what keeps it from being drawn at first is the
    // option, as the file written below has no clouds line and that counts as off.
    hold_map(time(nullptr) - 2 * 3600, "http://127.0.0.1:9/clouds.jpg");
    g_mkdir_with_parents(options_folder().c_str(), 0700);
    lumara_test::write_file(options_path(), kLoopbackSource);
    lumara::CloudWorker *worker = lumara::start_cloud_worker(options_path(), cache_dir());
    auto drawn = [] {
        float fade = 0;
        return lumara::current_cloud_map(static_cast<double>(time(nullptr)), &fade) != nullptr;
    };
    auto w = open();
    EXPECT_FALSE(drawn());
    tick(*w, true);
    // The worker notices the file in its own time, so both changes are waited for instead of
    // checked at once.
    EXPECT_TRUE(lumara_test::wait_until(drawn, 30)) << "the held map is drawn once the box is ticked";
    tick(*w, false);
    EXPECT_TRUE(lumara_test::wait_until([&] { return !drawn(); }, 30)) << "and no longer once it is cleared";
    lumara::stop_cloud_worker(worker);
    // The source line is kept; the option was added after it by the first tick and then edited in
    // place from on to off.
    EXPECT_EQ(lumara_test::read_file(options_path()), std::string(kLoopbackSource) + "clouds off\n");
}

}  // namespace
