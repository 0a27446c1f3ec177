// Start-up of the real program: command line, directories, settings file,
// UI description, single instance. Each case gets its own HOME and bus.
#include "test_support.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using lumara_test::RunResult;

class Startup : public testing::Test {
protected:
    void SetUp() override
    {
        g_mkdir((home.path + "/.gnome2").c_str(), 0700);
        env = {{"HOME", home.path}};
    }
    // The program with another HOME in the same session: the GSettings
    // store stays the one the session's dconf keeps.
    std::map<std::string, std::string> env_for(const std::string &other_home) const
    {
        std::map<std::string, std::string> e = {{"HOME", other_home}};
        if (lumara_test::key_store() == "gsettings")
            e["XDG_CONFIG_HOME"] = home.path + "/.config";
        return e;
    }
    std::string conf() const { return home.path + "/.gnome2/Orvanta"; }
    std::string store() const { return conf() + "/gtk-lumara"; }
    // Everything under HOME, to show that a rejected start touched nothing.
    std::vector<std::string> home_tree() const
    {
        RunResult r = lumara_test::run({"find", home.path, "-mindepth", "1"});
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    lumara_test::TempDir home{"lumara-start"};
    // The session the program runs in has its HOME.
    lumara_test::SessionBus bus{{{"HOME", home.path}}};
    std::map<std::string, std::string> env;
};

TEST_F(Startup, HelpPrintsUsageAndCreatesNothing)
{
    auto before = home_tree();
    RunResult r = lumara_test::run({lumara_test::gtk_lumara_program(), "--help"}, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("gtk-lumara [OPTION"), std::string::npos) << r.out;
    std::string usage = r.out.substr(0, r.out.find("\n\n", r.out.find("Usage:")));
    EXPECT_TRUE(g_str_has_suffix(usage.c_str(), "- Orvanta")) << usage;
    EXPECT_NE(r.out.find("--nodisplay"), std::string::npos);
    EXPECT_NE(r.out.find("Do not show main window"), std::string::npos);
    EXPECT_EQ(home_tree(), before);
}

struct RejectCase {
    const char *name;
    std::vector<std::string> args;  // after the program; "env -u DISPLAY" drops the display
    bool drop_display;
    const char *message_part;
};

void PrintTo(const RejectCase &c, std::ostream *os) { *os << c.name; }

class RejectedStart : public Startup, public testing::WithParamInterface<RejectCase> {};

TEST_P(RejectedStart, PrintsFailureAndExitsBeforeAnyDirectory)
{
    const RejectCase &c = GetParam();
    std::vector<std::string> argv;
    if (c.drop_display)
        argv = {"env", "-u", "DISPLAY"};
    argv.push_back(lumara_test::gtk_lumara_program());
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto before = home_tree();

    RunResult r = lumara_test::run(argv, env);

    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(g_str_has_prefix(r.out.c_str(), "Failed to initialize: ")) << r.out;
    EXPECT_NE(r.out.find(c.message_part), std::string::npos) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line only";
    EXPECT_EQ(home_tree(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RejectedStart,
    testing::Values(RejectCase{"unknown_option", {"--bogus"}, false, "--bogus"},
                    RejectCase{"unknown_option_headless", {"--nodisplay", "--bogus"}, false, "--bogus"},
                    RejectCase{"no_display", {}, true, "display"},
                    RejectCase{"no_display_headless", {"--nodisplay"}, true, "display"},
                    RejectCase{"unreachable_display", {"--nodisplay", "--display=:4999"}, false, ":4999"}),
    [](const testing::TestParamInfo<RejectCase> &i) { return std::string(i.param.name); });

TEST_F(Startup, MissingOrBlockedDirectoriesExitSilently)
{
    struct Case {
        const char *what;
        std::function<void(const std::string &)> prepare;
    } cases[] = {
        {"no ~/.gnome2", [](const std::string &h) { g_rmdir((h + "/.gnome2").c_str()); }},
        {"file as ~/.gnome2", [](const std::string &h) {
             g_rmdir((h + "/.gnome2").c_str());
             lumara_test::write_file(h + "/.gnome2", "x");
         }},
        {"file as configuration directory",
         [](const std::string &h) { lumara_test::write_file(h + "/.gnome2/Orvanta", "x"); }},
        {"file as store", [](const std::string &h) {
             g_mkdir((h + "/.gnome2/Orvanta").c_str(), 0750);
             lumara_test::write_file(h + "/.gnome2/Orvanta/gtk-lumara", "x");
         }},
        {"dangling symlink as configuration directory", [](const std::string &h) {
             if (symlink("/nonexistent/orvanta", (h + "/.gnome2/Orvanta").c_str()) != 0)
                 FAIL();
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        lumara_test::TempDir h("lumara-dirs");
        g_mkdir((h.path + "/.gnome2").c_str(), 0700);
        c.prepare(h.path);
        lumara_test::ScriptedImageServer server;
        RunResult r = lumara_test::run({lumara_test::gtk_lumara_program(), "--nodisplay"}, {{"HOME", h.path}}, 20);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(server.requests().empty());
    }
}

// Something in the way of a folder the program needs: one line on standard
// error names the folder and what is wrong with it, and nothing else is
// printed. Without ~/.gnome2 the program is not meant to run and says nothing.
TEST_F(Startup, BlockedDirectoriesAreNamedInOneLine)
{
    struct Case {
        const char *what;
        const char *folder;   // under HOME; "" for no line at all
        const char *reason;
        std::function<void(const std::string &)> prepare;
    } cases[] = {
        {"dangling symlink as store", "/.gnome2/Orvanta/gtk-lumara",
         "it is a link to something that does not exist",
         [](const std::string &h) {
             g_mkdir((h + "/.gnome2/Orvanta").c_str(), 0750);
             if (symlink("/nonexistent/store", (h + "/.gnome2/Orvanta/gtk-lumara").c_str()) != 0)
                 FAIL();
         }},
        {"file as store", "/.gnome2/Orvanta/gtk-lumara",
         "something that is not a folder is in its place",
         [](const std::string &h) {
             g_mkdir((h + "/.gnome2/Orvanta").c_str(), 0750);
             lumara_test::write_file(h + "/.gnome2/Orvanta/gtk-lumara", "x");
         }},
        {"dangling symlink as configuration directory", "/.gnome2/Orvanta",
         "it is a link to something that does not exist",
         [](const std::string &h) {
             if (symlink("/nonexistent/orvanta", (h + "/.gnome2/Orvanta").c_str()) != 0)
                 FAIL();
         }},
        {"FIFO as configuration directory", "/.gnome2/Orvanta",
         "something that is not a folder is in its place",
         [](const std::string &h) { mkfifo((h + "/.gnome2/Orvanta").c_str(), 0600); }},
        {"no ~/.gnome2", "", "", [](const std::string &h) { g_rmdir((h + "/.gnome2").c_str()); }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        lumara_test::TempDir h("lumara-dirs");
        g_mkdir((h.path + "/.gnome2").c_str(), 0700);
        c.prepare(h.path);
        RunResult r = lumara_test::run({lumara_test::gtk_lumara_program(), "--nodisplay"}, {{"HOME", h.path}}, 20);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        if (*c.folder)
            EXPECT_EQ(r.err, "gtk-lumara: cannot use the folder " + h.path + c.folder + ": " +
                                 c.reason + "\n");
        else
            EXPECT_EQ(r.err, "");
    }
}

struct HostileOptionsCase {
    const char *name;
    std::function<void(const std::string &options)> prepare;
    const char *first_request;
};

// Whatever takes the settings file's place, the start goes on at once with
// the defaults and without growing: a FIFO used to hold it for ever, a link
// to /dev/zero to eat memory by the gigabyte. A few KB of text still count.
TEST_F(Startup, HostileSettingsFilesMeanDefaults)
{
    const std::string moon_then_spaces = "3 2" + std::string(4096 - 3, ' ');
    const HostileOptionsCase cases[] = {
        {"FIFO", [](const std::string &o) { mkfifo(o.c_str(), 0600); }, "GET /earth/mercator/1600.jpg"},
        {"link to /dev/zero",
         [](const std::string &o) { ASSERT_EQ(symlink("/dev/zero", o.c_str()), 0); },
         "GET /earth/mercator/1600.jpg"},
        {"link to /dev/urandom",
         [](const std::string &o) { ASSERT_EQ(symlink("/dev/urandom", o.c_str()), 0); },
         "GET /earth/mercator/1600.jpg"},
        {"1 MB file",
         [](const std::string &o) { lumara_test::write_file(o, "3 2" + std::string(1 << 20, ' ')); },
         "GET /earth/mercator/1600.jpg"},
        {"one byte more than 4 KB",
         [&](const std::string &o) { lumara_test::write_file(o, moon_then_spaces + " "); },
         "GET /earth/mercator/1600.jpg"},
        {"directory", [](const std::string &o) { g_mkdir(o.c_str(), 0750); },
         "GET /earth/mercator/1600.jpg"},
        {"4 KB file", [&](const std::string &o) { lumara_test::write_file(o, moon_then_spaces); },
         "GET /moon/800.jpg"},
        {"link to a small file",
         [](const std::string &o) {
             lumara_test::write_file(o + ".real", "2 1");
             ASSERT_EQ(symlink((o + ".real").c_str(), o.c_str()), 0);
         },
         "GET /earth/hemisphere/1600.jpg"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        lumara_test::TempDir h("lumara-options");
        std::string conf_dir = h.path + "/.gnome2/Orvanta";
        ASSERT_EQ(g_mkdir_with_parents(conf_dir.c_str(), 0750), 0);
        c.prepare(conf_dir + "/lumara_options");
        lumara_test::ScriptedImageServer server;
        lumara_test::Process p({lumara_test::gtk_lumara_program(), "--nodisplay"}, env_for(h.path));
        // Far from a stall: the FIFO held the start for ever.
        ASSERT_TRUE(lumara_test::wait_until([&] { return !server.requests().empty(); }, 20)) << p.err();
        EXPECT_EQ(server.requests()[0], c.first_request);
        std::string status = lumara_test::read_file("/proc/" + std::to_string(p.pid) + "/status");
        size_t at = status.find("VmHWM:");
        ASSERT_NE(at, std::string::npos);
        long peak_kb = std::stol(status.substr(at + 6));
        EXPECT_LT(peak_kb, 150 * 1024) << "peak resident memory " << peak_kb << " kB";
        EXPECT_EQ(p.out(), "");
        EXPECT_EQ(p.err(), "");
    }
}

// A first start on a fresh desktop, with or without the window: nothing on
// the terminal (gconftool-2 says "No value set for …" about each unset key
// on its standard error; that stays between us and the tool).
TEST_F(Startup, FreshStartPrintsNothing)
{
    lumara_test::ScriptedImageServer server;
    {
        lumara_test::Process p({lumara_test::gtk_lumara_program()}, env);
        ASSERT_TRUE(lumara_test::wait_until([&] {
            return lumara_test::run({"xdotool", "search", "--onlyvisible", "--pid",
                               std::to_string(p.pid), "--name", "Orvanta"}).status == 0;
        }, 20)) << p.err();
        // The window may reach the screen while its show handler still
        // queries the keys one after another.
        // (The GSettings store reads them in process, with no file.)
        if (lumara_test::key_store() == "gconf") {
            EXPECT_TRUE(lumara_test::wait_until([&] { return lumara_test::exists(conf() + "/tmpfile.txt"); },
                                        10))
                << "the keys were read";
        }
        sleep(1);  // room for anything that would be printed late
        EXPECT_EQ(p.err(), "");
        EXPECT_EQ(p.out(), "");
    }
    lumara_test::Process p({lumara_test::gtk_lumara_program(), "--nodisplay"}, env);
    ASSERT_TRUE(lumara_test::wait_until([&] { return !lumara_test::background_key(
        "picture_filename").empty(); }, 20)) << p.err();
    sleep(1);  // room for anything that would be printed late
    EXPECT_EQ(p.err(), "");
    EXPECT_EQ(p.out(), "");
}

TEST_F(Startup, CreatesDirectoriesWithMode0750AndAcceptsSymlinkedOnes)
{
    lumara_test::ScriptedImageServer server;
    {
        lumara_test::Process p({lumara_test::gtk_lumara_program(), "--nodisplay"}, env);
        ASSERT_TRUE(lumara_test::wait_until([&] { return !lumara_test::list_dir(store()).empty(); }, 20))
            << p.err();
        EXPECT_EQ(lumara_test::file_mode(conf()), 0750u);
        EXPECT_EQ(lumara_test::file_mode(store()), 0750u);
    }

    // A configuration directory that is a symlink to a directory is used as is.
    lumara_test::TempDir elsewhere("lumara-elsewhere");
    lumara_test::TempDir h2("lumara-linked");
    g_mkdir((h2.path + "/.gnome2").c_str(), 0700);
    ASSERT_EQ(symlink(elsewhere.path.c_str(), (h2.path + "/.gnome2/Orvanta").c_str()), 0);
    lumara_test::Process p({lumara_test::gtk_lumara_program(), "--nodisplay"}, env_for(h2.path));
    ASSERT_TRUE(lumara_test::wait_until(
        [&] { return !lumara_test::list_dir(elsewhere.path + "/gtk-lumara").empty(); }, 20))
        << p.err();
    EXPECT_TRUE(p.alive());
}

TEST_F(Startup, MissingUserInterfaceFileExitsWithWarning)
{
    // Hide the installed UI description from this one process only.
    lumara_test::TempDir empty("lumara-empty");
    for (bool headless : {true, false}) {
        SCOPED_TRACE(headless ? "headless" : "interactive");
        std::string cmd = "mount --bind " + lumara_test::shell_quote(empty.path) + " " +
                          lumara_test::shell_quote(lumara_test::source_dir() + "/data") + " && exec " +
                          lumara_test::shell_quote(lumara_test::gtk_lumara_program()) + (headless ? " --nodisplay" : "");
        lumara_test::ScriptedImageServer server;
        RunResult r = lumara_test::run({"unshare", "--mount", "sh", "-c", cmd}, env, 20);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("WARNING"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("lumara.glade"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(server.requests().empty());
        EXPECT_TRUE(lumara_test::exists(store()));  // directories come first
    }
}

TEST_F(Startup, HeadlessWithoutSettingsFetchesMercatorAtOnce)
{
    lumara_test::ScriptedImageServer server;
    lumara_test::Process p({lumara_test::gtk_lumara_program(), "--nodisplay"}, env);
    ASSERT_TRUE(lumara_test::wait_until([&] { return !lumara_test::list_dir(store()).empty(); }, 20)) << p.err();
    ASSERT_TRUE(lumara_test::wait_until([&] { return !lumara_test::background_key(
        "picture_filename").empty(); }, 10));
    EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /earth/mercator/1600.jpg"});
    auto files = lumara_test::list_dir(store());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(lumara_test::background_key("picture_filename"),
              store() + "/" + files[0]);
    EXPECT_TRUE(p.alive());
    EXPECT_EQ(p.out(), "");
}

TEST_F(Startup, StoredSettingsChooseThePicture)
{
    g_mkdir(conf().c_str(), 0750);
    lumara_test::write_file(conf() + "/lumara_options", "1 3");
    lumara_test::ScriptedImageServer server;
    lumara_test::Process p({lumara_test::gtk_lumara_program(), "--nodisplay"}, env);
    ASSERT_TRUE(lumara_test::wait_until([&] { return !server.requests().empty(); }, 20));
    EXPECT_EQ(server.requests()[0], "GET /earth/mollweide/1600.jpg");
}

TEST_F(Startup, SettingsFileThatIsADirectoryMeansDefaults)
{
    g_mkdir(conf().c_str(), 0750);
    g_mkdir((conf() + "/lumara_options").c_str(), 0750);
    lumara_test::ScriptedImageServer server;
    lumara_test::Process p({lumara_test::gtk_lumara_program(), "--nodisplay"}, env);
    ASSERT_TRUE(lumara_test::wait_until([&] { return !server.requests().empty(); }, 20));
    EXPECT_EQ(server.requests()[0], "GET /earth/mercator/1600.jpg");
    EXPECT_EQ(p.out(), "");
}

// Root reads anything, so the permission case runs as nobody on a display of
// its own that does not check who connects.
struct NobodyDisplay {
    NobodyDisplay()
        : xvfb({"sh", "-c", "exec Xvfb -displayfd 1 -ac -nolisten tcp -screen 0 640x480x24"})
    {
        lumara_test::wait_until([&] { return !xvfb.out().empty() && xvfb.out().back() == '\n'; }, 10);
        std::string n = xvfb.out();
        display = ":" + n.substr(0, n.find('\n'));
    }
    lumara_test::Process xvfb;
    std::string display;
};


// A HOME with ~/.gnome2 that belongs to nobody; `prepare` runs first, so
// what it creates becomes nobody's too.
void make_nobodys_home(const lumara_test::TempDir &h, const std::function<void()> &prepare = [] {})
{
    g_mkdir((h.path + "/.gnome2").c_str(), 0700);
    prepare();
    ASSERT_EQ(lumara_test::run({"chown", "-R", "nobody:nogroup", h.path}).status, 0);
    chmod(h.path.c_str(), 0755);
}

std::unique_ptr<lumara_test::Process> start_as_nobody(const lumara_test::TempDir &h, const NobodyDisplay &x)
{
    const auto &theirs = lumara_test::program_for_other_accounts();
    auto env = theirs.env;
    env["HOME"] = h.path;
    env["DISPLAY"] = x.display;
    return std::make_unique<lumara_test::Process>(
        std::vector<std::string>{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                 theirs.program, "--nodisplay"},
        env);
}

TEST_F(Startup, UnreadableSettingsFileMeansDefaults)
{
    NobodyDisplay x;
    lumara_test::TempDir h("lumara-nobody");
    std::string options = h.path + "/.gnome2/Orvanta/lumara_options";
    make_nobodys_home(h, [&] {
        g_mkdir((h.path + "/.gnome2/Orvanta").c_str(), 0750);
        lumara_test::write_file(options, "3 2");
    });
    ASSERT_EQ(chown(options.c_str(), 0, 0), 0);  // root's, mode 000
    chmod(options.c_str(), 0);

    lumara_test::ScriptedImageServer server;
    auto started = start_as_nobody(h, x);
    lumara_test::Process &p = *started;
    ASSERT_TRUE(lumara_test::wait_until([&] { return !server.requests().empty(); }, 20)) << p.err();
    EXPECT_EQ(server.requests()[0], "GET /earth/mercator/1600.jpg");
    EXPECT_EQ(p.out(), "");
}

TEST_F(Startup, InteractiveStartShowsTheWindowAndFetchesNothing)
{
    lumara_test::ScriptedImageServer server;
    lumara_test::Process p({lumara_test::gtk_lumara_program()}, env);
    ASSERT_TRUE(lumara_test::wait_until([&] {
        return lumara_test::run({"xdotool", "search", "--onlyvisible", "--pid",
                           std::to_string(p.pid), "--name", "Orvanta"}).status == 0;
    }, 20)) << p.err();
    EXPECT_TRUE(p.alive());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(lumara_test::list_dir(store()).empty());
}

TEST_F(Startup, NewStartEndsOnlyInstancesOlderThanFiveSeconds)
{
    lumara_test::ScriptedImageServer server;
    lumara_test::Process first({lumara_test::gtk_lumara_program(), "--nodisplay"}, env);
    ASSERT_TRUE(lumara_test::wait_until([&] { return !server.requests().empty(); }, 20));
    // The instance's age is what is tested: past five seconds.
    sleep(6);

    lumara_test::Process second({lumara_test::gtk_lumara_program(), "--nodisplay"}, env);
    EXPECT_EQ(first.wait_exit(20), -1) << "ended by a signal";
    ASSERT_TRUE(lumara_test::wait_until([&] { return server.requests().size() >= 2; }, 20));

    // Started moments after the second: too young to end it.
    lumara_test::Process third({lumara_test::gtk_lumara_program(), "--nodisplay"}, env);
    ASSERT_TRUE(lumara_test::wait_until([&] { return server.requests().size() >= 3; }, 20));
    EXPECT_TRUE(second.alive());
    EXPECT_TRUE(third.alive());
}

TEST_F(Startup, NewStartLeavesOtherUsersInstancesAlone)
{
    NobodyDisplay x;
    lumara_test::TempDir h("lumara-nobody");
    make_nobodys_home(h);

    lumara_test::ScriptedImageServer server;
    auto started = start_as_nobody(h, x);
    lumara_test::Process &theirs = *started;
    ASSERT_TRUE(lumara_test::wait_until([&] { return !server.requests().empty(); }, 20)) << theirs.err();
    // Older than five seconds, as an instance of ours would be ended.
    sleep(6);

    lumara_test::Process ours({lumara_test::gtk_lumara_program(), "--nodisplay"}, env);
    ASSERT_TRUE(lumara_test::wait_until([&] { return server.requests().size() >= 2; }, 20));
    EXPECT_TRUE(theirs.alive());
    EXPECT_TRUE(ours.alive());
}

}  // namespace

namespace {

// A newer start ends an instance in the middle of its download; the download
// script it left behind must not go on to replace the wallpaper.
TEST(EndedInstance, ItsDownloadScriptStopsBeforeTouchingTheStore)
{
    lumara_test::TempDir home("lumara-ended");
    std::string store = home.path + "/.gnome2/Orvanta/gtk-lumara";
    ASSERT_EQ(g_mkdir_with_parents(store.c_str(), 0750), 0);
    lumara_test::write_file(store + "/lumara_wallpaper1000.jpg", "old picture");
    lumara_test::SessionBus bus({{"HOME", home.path}});
    const char *key = "picture_filename";
    EXPECT_TRUE(lumara_test::set_background_key(key, store + "/lumara_wallpaper1000.jpg"));
    lumara_test::FakeSleepDir fake_sleep;
    lumara_test::ScriptedImageServer server(R"([{"stall":2}])");

    lumara_test::Process p({lumara_test::gtk_lumara_program(), "--nodisplay"},
                     {{"HOME", home.path}, {"PATH", fake_sleep.path_env()}});
    ASSERT_TRUE(lumara_test::wait_until([&] { return server.requests().size() == 1; }, 20));
    kill(p.pid, SIGTERM);  // as the newer instance's killall does
    EXPECT_EQ(p.wait_exit(10), -1);

    sleep(4);  // the stalled attempt gives up within the test build's bound
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(lumara_test::list_dir(store), std::vector<std::string>{"lumara_wallpaper1000.jpg"});
    EXPECT_EQ(lumara_test::background_key(key), store + "/lumara_wallpaper1000.jpg");
}

}  // namespace

namespace {

// The headless timer, seen from outside: with the program's clock running a
// thousand times fast, thirty minutes pass in 1.8 s. The tools the refresh
// runs keep real time, so downloads behave as usual.
TEST(HeadlessTimer, RefreshesAgainEveryThirtyMinutes)
{
    lumara_test::TempDir home("lumara-timer");
    ASSERT_EQ(g_mkdir((home.path + "/.gnome2").c_str(), 0700), 0);
    lumara_test::SessionBus bus(lumara_test::bus_environment_for_home(home.path));
    lumara_test::ScriptedImageServer server;

    lumara_test::Process p({"faketime", "-m", "-f", "+0 x1000", lumara_test::gtk_lumara_program(), "--nodisplay"},
                     {{"HOME", home.path},
                      {"FAKETIME_SKIP_CMDS",
                       "bash,sh,curl,stat,rm,mv,sleep,gconftool-2,killall,python3"}});
    ASSERT_TRUE(lumara_test::wait_until([&] { return !server.requests().empty(); }, 20)) << p.err();
    sleep(7);  // about 7000 s of the program's time: three more periods

    // A period of 15 minutes would give 8 or so, one of 60 minutes 2.
    size_t refreshes = server.requests().size();
    EXPECT_GE(refreshes, 3u);
    EXPECT_LE(refreshes, 5u);
    for (const auto &r : server.requests())
        EXPECT_EQ(r, "GET /earth/mercator/1600.jpg");
    EXPECT_TRUE(p.alive());
}

}  // namespace
