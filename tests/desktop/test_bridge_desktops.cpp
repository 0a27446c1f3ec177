// lumara-desktop as the bridge to the desktops that draw their own
// background. Each case runs the desktop's real software (LXQt's pcmanfm-qt
// too) on a private X
// server and session bus with a throw-away home, sets the GNOME 2 keys with
// the real gconftool-2 and reads the screen back as `import -window root`
// would (the root window with everything on it), away from the icons that
// MATE and XFCE put at the top left. GNOME's own drawing (gnome-shell) is
// not run here: its keys are checked instead.
#include "desktop_session.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <glib.h>
#include <glob.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace lumara_test;

namespace {

const int kWidth = 640, kHeight = 480;
// Generous: a wait ends as soon as the screen shows what is expected.
const double kFirstDrawing = 30.0;  // the desktop starting up included
const double kLaterDrawing = 15.0;  // "within seconds"
const Rgb8 kWhite{255, 255, 255};

struct Probe {
    int x, y;
    Rgb8 want;
    int tolerance;
};

// xfdesktop from 4.20 on (Debian 13) blends its gradients in linear light,
// where 4.18 and the other desktops blend the sRGB values; and it writes no
// backdrop settings of its own, where 4.18 writes one per workspace.
bool xfdesktop_4_20_or_later()
{
    static const bool linear = [] {
        // Asked of the package: the program itself answers only with a display.
        FILE *out = popen("dpkg-query -W -f='${Version}' xfdesktop4 2>/dev/null", "r");
        int major = 0, minor = 0;
        if (out) {
            if (fscanf(out, "%d.%d", &major, &minor) != 2)
                major = minor = 0;
            pclose(out);
        }
        return major > 4 || (major == 4 && minor >= 20);
    }();
    return linear;
}

int srgb_of_linear(double v)
{
    double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    return static_cast<int>(std::lround(255 * e));
}

// The vertical gradient from primary #ff00ff (top) to secondary #00ffff
// (bottom): blue is 255 in both, the colour MATE 1.26 loses. In linear
// light halfway is (188, 188, 255), not (128, 128, 255).
Rgb8 gradient_at(int y, bool linear_light = false)
{
    if (linear_light) {
        double t = static_cast<double>(y) / (kHeight - 1);
        return {srgb_of_linear(1 - t), srgb_of_linear(t), 255};
    }
    int g = 255 * y / (kHeight - 1);
    return {255 - g, g, 255};
}

Rgb8 screen_pixel(Display *display, int x, int y)
{
    XImage *image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return {-1, -1, -1};
    unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff),
            static_cast<int>(p & 0xff)};
}

// Whether every probe shows its colour; *seen tells what the screen showed.
bool screen_shows(const std::vector<Probe> &probes, std::string *seen)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        *seen = "no display";
        return false;
    }
    bool all = true;
    seen->clear();
    for (const Probe &p : probes) {
        Rgb8 got = screen_pixel(display, p.x, p.y);
        bool ok = near(got, p.want, p.tolerance);
        all = all && ok;
        *seen += "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ") " + to_string(got) +
                 (ok ? "" : " want " + to_string(p.want)) + "; ";
    }
    XCloseDisplay(display);
    return all;
}

// The 160x120 quadrant picture centred at (240, 180), split at (280, 220),
// over the gradient, as the desktop (XDG_CURRENT_DESKTOP's name) blends it.
std::vector<Probe> centred_over_gradient(const std::string &desktop)
{
    bool linear = desktop == "XFCE" && xfdesktop_4_20_or_later();
    return {
        {255, 195, kRed, 8},    {380, 195, kGreen, 8},
        {255, 290, kBlue, 8},   {380, 290, kYellow, 8},
        {630, 10, gradient_at(10, linear), 16},   {630, 240, gradient_at(240, linear), 16},
        {630, 470, gradient_at(470, linear), 16}, {320, 470, gradient_at(470, linear), 16},
    };
}
// The same picture stretched over the screen, split at (160, 160).
const std::vector<Probe> kStretched = {
    {600, 40, kGreen, 8}, {40, 460, kBlue, 8}, {600, 400, kYellow, 8}, {300, 300, kYellow, 8}};
// A white picture stretched over the screen.
const std::vector<Probe> kWhiteStretched = {
    {600, 40, kWhite, 8}, {40, 460, kWhite, 8}, {600, 400, kWhite, 8}, {300, 300, kWhite, 8}};

std::string find_program(const char *pattern)
{
    glob_t found;
    std::string path;
    if (glob(pattern, 0, nullptr, &found) == 0 && found.gl_pathc > 0)
        path = found.gl_pathv[0];
    globfree(&found);
    return path;
}

bool on_path(const char *program)
{
    std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

struct DesktopCase {
    const char *name;                 // as XDG_CURRENT_DESKTOP announces it
    bool (*start)(DesktopSession &);  // starts the desktop's own background drawing
    const char *packages;             // for the message when it is missing
};

bool start_mate(DesktopSession &session)
{
    if (!on_path("caja"))
        return false;
    return session.spawn({"caja", "-n", "--force-desktop"}, session.dir() + "/caja.log") > 0;
}

bool start_xfce(DesktopSession &session)
{
    if (!on_path("xfdesktop") || !on_path("xfwm4"))
        return false;
    // xfdesktop maps its window only under a window manager.
    session.spawn({"xfwm4", "--compositor=off"}, session.dir() + "/xfwm4.log");
    session.spawn({"xfdesktop"}, session.dir() + "/xfdesktop.log");
    // Up once it has made its backdrop settings.
    return wait_until(
        [&session] {
            std::string out;
            return session.run({"xfconf-query", "-c", "xfce4-desktop", "-l"}, &out) == 0 &&
                   out.find("/last-image") != std::string::npos;
        },
        kFirstDrawing);
}

bool start_cinnamon(DesktopSession &session)
{
    std::string csd = find_program("/usr/lib/*/cinnamon-settings-daemon/csd-background");
    if (csd.empty())
        return false;
    std::string log = session.dir() + "/session-manager.log";
    session.spawn({STAND_IN_SESSION_MANAGER}, log);
    if (!wait_until([&log] { return read_file(log).find("ready") != std::string::npos; }, 10))
        return false;
    return session.spawn({csd}, session.dir() + "/csd-background.log") > 0;
}

const DesktopCase kDesktops[] = {
    {"MATE", start_mate, "caja mate-desktop-common"},
    {"XFCE", start_xfce, "xfdesktop4 xfwm4 xfconf"},
    {"X-Cinnamon", start_cinnamon, "cinnamon-settings-daemon cinnamon-desktop-data"},
};

void PrintTo(const DesktopCase &desktop, std::ostream *out)
{
    *out << desktop.name;
}

class RealDesktop : public ::testing::TestWithParam<DesktopCase> {
protected:
    RealDesktop() : session(kWidth, kHeight) {}

    std::string logs()
    {
        std::string out;
        for (const auto &entry : std::filesystem::directory_iterator(session.dir())) {
            if (entry.path().extension() == ".log")
                out += "--- " + entry.path().filename().string() + "\n" +
                       read_file(entry.path().string()).substr(0, 3000);
        }
        return out;
    }

    DesktopSession session;
};

TEST_P(RealDesktop, DrawsTheKeysItself)
{
    const DesktopCase &desktop = GetParam();
    ASSERT_EQ(session.error(), "");
    setenv("XDG_CURRENT_DESKTOP", desktop.name, 1);
    std::filesystem::create_directories(session.dir() + "/My Pictures");
    std::string first = session.dir() + "/My Pictures/Erde über 1.png";
    ASSERT_TRUE(write_quadrant_picture(first, "png", 4));
    ASSERT_TRUE(session.set_key("picture_filename", first));
    ASSERT_TRUE(session.set_key("picture_options", "centered"));
    ASSERT_TRUE(session.set_key("color_shading_type", "vertical-gradient"));
    ASSERT_TRUE(session.set_key("primary_color", "#ffff0000ffff"));
    ASSERT_TRUE(session.set_key("secondary_color", "#0ff"));

    ASSERT_TRUE(desktop.start(session))
        << desktop.name << " did not start (packages " << desktop.packages << ")\n" << logs();
    ASSERT_GT(session.spawn({LUMARA_DESKTOP_PROGRAM}, session.dir() + "/lumara-desktop.log"), 0);

    std::string seen;
    EXPECT_TRUE(wait_until([&] { return screen_shows(centred_over_gradient(desktop.name), &seen); },
                         kFirstDrawing))
        << "centred over the gradient: " << seen << "\n" << logs();

    ASSERT_TRUE(session.set_key("picture_options", "stretched"));
    EXPECT_TRUE(wait_until([&] { return screen_shows(kStretched, &seen); }, kLaterDrawing))
        << "stretched: " << seen << "\n" << logs();
    // For a person to look at the desktop's own drawing as well.
    if (const char *shots = getenv("LUMARA_DESKTOP_SHOTS"))
        session.run({"import", "-window", "root", std::string(shots) + "/" + desktop.name + ".png"});

    std::string second = session.dir() + "/My Pictures/Erde über 2.png";
    ASSERT_TRUE(write_solid_picture(second, "png", 160, 120, kWhite));
    ASSERT_TRUE(session.set_key("picture_filename", second));
    EXPECT_TRUE(wait_until([&] { return screen_shows(kWhiteStretched, &seen); }, kLaterDrawing))
        << "new picture: " << seen << "\n" << logs();

    if (std::string(desktop.name) == "XFCE") {
        // Every workspace's backdrop, not only the one on screen. (The old
        // per-monitor settings of system defaults belong to no workspace
        // and are drawn by no xfdesktop that has workspaces.)
        std::string out;
        session.run({"xfconf-query", "-c", "xfce4-desktop", "-l", "-v"}, &out);
        size_t workspaces = 0;
        for (size_t at = out.find("/last-image"); at != std::string::npos;
             at = out.find("/last-image", at + 1)) {
            size_t end = out.find('\n', at);
            size_t line = out.rfind('\n', at);
            line = line == std::string::npos ? 0 : line + 1;
            if (out.substr(line, at - line).find("/workspace") == std::string::npos)
                continue;
            EXPECT_NE(out.substr(at, end - at).find("/lumara-desktop/pictures/wallpaper-"),
                      std::string::npos)
                << out;
            ++workspaces;
        }
        // xfdesktop 4.18 made a backdrop for each of xfwm4's workspaces;
        // 4.20 made none, and in its single-workspace mode one shows on all.
        EXPECT_GE(workspaces, xfdesktop_4_20_or_later() ? 1u : 2u) << out;
    }

    // A colour by its X name shows as the colour it names (#2f4f4f), as on
    // the root window.
    ASSERT_TRUE(session.set_key("color_shading_type", "solid"));
    ASSERT_TRUE(session.set_key("primary_color", "DarkSlateGray"));
    ASSERT_TRUE(session.set_key("picture_options", "none"));
    const Rgb8 kDarkSlateGray{0x2f, 0x4f, 0x4f};
    const std::vector<Probe> named = {{600, 40, kDarkSlateGray, 8},
                                      {320, 240, kDarkSlateGray, 8},
                                      {630, 470, kDarkSlateGray, 8}};
    EXPECT_TRUE(wait_until([&] { return screen_shows(named, &seen); }, kLaterDrawing))
        << "DarkSlateGray: " << seen << "\n" << logs();

    // Nothing said on the way but what the desktops said themselves.
    EXPECT_EQ(read_file(session.dir() + "/lumara-desktop.log"), "");
}

INSTANTIATE_TEST_SUITE_P(Desktops, RealDesktop, ::testing::ValuesIn(kDesktops),
                         [](const ::testing::TestParamInfo<DesktopCase> &info) {
                             std::string name = info.param.name;
                             return name == "X-Cinnamon" ? std::string("Cinnamon") : name;
                         });

// LXQt: pcmanfm-qt takes the picture and the style while it runs (not the
// colours: it keeps its own, black unless the user chose another). The
// bridge starts first and waits for it on the bus, as at a login.
TEST(RealLxqt, DrawsPictureAndStyleItself)
{
    DesktopSession session(kWidth, kHeight);
    ASSERT_EQ(session.error(), "");
    ASSERT_TRUE(on_path("pcmanfm-qt")) << "pcmanfm-qt is not installed";
    setenv("XDG_CURRENT_DESKTOP", "LXQt", 1);
    std::string first = session.dir() + "/Erde über 1.png";
    ASSERT_TRUE(write_quadrant_picture(first, "png", 4));
    ASSERT_TRUE(session.set_key("picture_filename", first));
    ASSERT_TRUE(session.set_key("picture_options", "centered"));
    std::string log = session.dir() + "/lumara-desktop.log";
    ASSERT_GT(session.spawn({LUMARA_DESKTOP_PROGRAM}, log), 0);
    ASSERT_GT(session.spawn({"pcmanfm-qt", "--desktop", "--profile=lxqt"},
                            session.dir() + "/pcmanfm-qt.log"),
              0);
    const Rgb8 black{0, 0, 0};
    std::string seen;
    EXPECT_TRUE(wait_until(
        [&] {
            return screen_shows({{255, 195, kRed, 8},
                                 {380, 195, kGreen, 8},
                                 {255, 290, kBlue, 8},
                                 {380, 290, kYellow, 8},
                                 {630, 10, black, 8},
                                 {630, 470, black, 8}},
                                &seen);
        },
        kFirstDrawing))
        << "centred: " << seen << "\n"
        << read_file(log) << read_file(session.dir() + "/pcmanfm-qt.log");
    ASSERT_TRUE(session.set_key("picture_options", "stretched"));
    EXPECT_TRUE(wait_until([&] { return screen_shows(kStretched, &seen); }, kLaterDrawing))
        << "stretched: " << seen << "\n" << read_file(log);
    std::string second = session.dir() + "/Erde über 2.png";
    ASSERT_TRUE(write_solid_picture(second, "png", 160, 120, kWhite));
    ASSERT_TRUE(session.set_key("picture_filename", second));
    EXPECT_TRUE(wait_until([&] { return screen_shows(kWhiteStretched, &seen); }, kLaterDrawing))
        << "new picture: " << seen << "\n" << read_file(log);
    EXPECT_EQ(read_file(log), "");
}

// GNOME: its keys, read back through GSettings as gnome-shell reads them.
class GnomeKeys : public ::testing::Test {
protected:
    GnomeKeys() : session(kWidth, kHeight) {}

    void SetUp() override
    {
        ASSERT_EQ(session.error(), "");
        setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
        picture = session.dir() + "/Bilder/Erde über Köln.png";
        std::filesystem::create_directories(session.dir() + "/Bilder");
        ASSERT_TRUE(write_quadrant_png(picture));
    }

    std::string get(const std::string &key)
    {
        std::string out;
        session.run({"gsettings", "get", "org.gnome.desktop.background", key}, &out);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    void set(const std::string &key, const std::string &value)
    {
        ASSERT_EQ(session.run({"gsettings", "set", "org.gnome.desktop.background", key, value}),
                  0);
    }

    // The bridge as GNOME on Wayland runs it: no X display at all.
    pid_t start_bridge(const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> argv = {LUMARA_DESKTOP_PROGRAM};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return session.spawn(argv, log(), false);
    }

    void stop_bridge(pid_t pid) { session.stop(pid); }

    std::string log() { return session.dir() + "/lumara-desktop.log"; }

    // The file a picture-uri names, from gsettings' quoted text.
    std::string uri_file(const std::string &value)
    {
        if (value.size() < 2 || value.front() != '\'' || value.back() != '\'')
            return "";
        std::string uri = value.substr(1, value.size() - 2);
        char *path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
        std::string out = path ? path : "";
        g_free(path);
        return out;
    }

    std::string state_pictures()
    {
        return session.home() + "/.local/state/lumara-desktop/pictures/";
    }

    DesktopSession session;
    std::string picture;
};

TEST_F(GnomeKeys, WithinASecond)
{
    ASSERT_TRUE(session.set_key("picture_filename", picture));
    ASSERT_TRUE(session.set_key("picture_options", "centered"));
    ASSERT_TRUE(session.set_key("color_shading_type", "vertical-gradient"));
    ASSERT_TRUE(session.set_key("primary_color", "#ffff0000ffff"));
    ASSERT_TRUE(session.set_key("secondary_color", "#0ff"));
    pid_t bridge = start_bridge();
    ASSERT_GT(bridge, 0);
    // GNOME's own default names a picture of its own.
    ASSERT_TRUE(wait_until(
        [&] {
            return get("picture-uri").rfind("'file://" + state_pictures(), 0) == 0 &&
                   get("secondary-color") == "'#00ffff'";
        },
        10))
        << get("picture-uri") << "\n" << read_file(log());

    std::string uri = get("picture-uri");
    EXPECT_EQ(uri.rfind("'file://" + state_pictures(), 0), 0u) << uri;
    EXPECT_EQ(get("picture-uri-dark"), uri);
    EXPECT_EQ(read_file(uri_file(uri)), read_file(picture)) << uri;
    EXPECT_EQ(get("picture-options"), "'centered'");
    EXPECT_EQ(get("color-shading-type"), "'vertical'");
    EXPECT_EQ(get("primary-color"), "'#ff00ff'");
    EXPECT_EQ(get("secondary-color"), "'#00ffff'");

    // A new picture, both picture keys within a second.
    std::string moon = session.dir() + "/Bilder/Mond 2.png";
    ASSERT_TRUE(write_solid_picture(moon, "png", 20, 20, kWhite));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(session.set_key("picture_filename", moon));
    EXPECT_TRUE(wait_until(
        [&] {
            std::string now = get("picture-uri");
            return now != uri && get("picture-uri-dark") == now;
        },
        1.0))
        << read_file(log());
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("GNOME keys followed the GConf change in %.3f s\n", took);
    EXPECT_EQ(read_file(uri_file(get("picture-uri"))), read_file(moon));
    // The desktop is given a fresh name each time; the one before the
    // last is cleaned up.
    EXPECT_NE(get("picture-uri"), uri);
    EXPECT_EQ(read_file(log()), "");
    stop_bridge(bridge);
}

TEST_F(GnomeKeys, UserChoiceSurvivesARestart)
{
    ASSERT_TRUE(session.set_key("picture_filename", picture));
    ASSERT_TRUE(session.set_key("picture_options", "zoom"));
    ASSERT_TRUE(session.set_key("primary_color", "#102030"));
    pid_t bridge = start_bridge();
    ASSERT_TRUE(wait_until([&] { return get("primary-color") == "'#102030'"; }, 10))
        << read_file(log());
    stop_bridge(bridge);

    // The user then picks another wallpaper in GNOME's own settings.
    set("picture-uri", "'file:///usr/share/backgrounds/mine.jpg'");
    set("picture-options", "'wallpaper'");
    set("primary-color", "'#abcdef'");

    // A new login: the bridge starts again with GConf as it was.
    bridge = start_bridge();
    ASSERT_GT(bridge, 0);
    // Something changes in GConf: only that is passed on.
    ASSERT_TRUE(session.set_key("secondary_color", "#00ff00"));
    ASSERT_TRUE(wait_until([&] { return get("secondary-color") == "'#00ff00'"; }, 10))
        << read_file(log());
    EXPECT_EQ(get("picture-uri"), "'file:///usr/share/backgrounds/mine.jpg'");
    EXPECT_EQ(get("picture-options"), "'wallpaper'");
    EXPECT_EQ(get("primary-color"), "'#abcdef'");

    // The same with --once, the state kept in between.
    stop_bridge(bridge);
    EXPECT_EQ(session.run({LUMARA_DESKTOP_PROGRAM, "--once"}), 0);
    EXPECT_EQ(get("picture-uri"), "'file:///usr/share/backgrounds/mine.jpg'");

    // GConf's picture changes again: now it is passed on.
    bridge = start_bridge();
    std::string moon = session.dir() + "/Bilder/Mond.png";
    ASSERT_TRUE(write_solid_picture(moon, "png", 20, 20, kWhite));
    ASSERT_TRUE(session.set_key("picture_filename", moon));
    EXPECT_TRUE(wait_until(
        [&] { return get("picture-uri").rfind("'file://" + state_pictures(), 0) == 0; }, 10))
        << get("picture-uri") << "\n" << read_file(log());
    EXPECT_EQ(get("picture-options"), "'wallpaper'");
    stop_bridge(bridge);
}

TEST_F(GnomeKeys, FreshAccountIsLeftAlone)
{
    pid_t bridge = start_bridge();
    ASSERT_GT(bridge, 0);
    EXPECT_EQ(session.run({LUMARA_DESKTOP_PROGRAM, "--once"}), 0);
    // A key elsewhere in GConf changes: still nothing to pass on. (In the
    // GSettings store any write would make the database looked for below.)
    if (key_store() == "gconf") {
        ASSERT_EQ(session.run({"gconftool-2", "--type", "string", "--set", "/apps/other/key", "x"}),
                  0);
    }
    // Nothing may be passed on: time for it to happen, had it been.
    usleep(500000);
    stop_bridge(bridge);
    // Nothing was written to GSettings at all: dconf made no database.
    EXPECT_FALSE(std::filesystem::exists(session.home() + "/.config/dconf/user"));
    EXPECT_FALSE(std::filesystem::exists(state_pictures()));
    EXPECT_EQ(read_file(log()), "");
}

TEST_F(GnomeKeys, SchemaDefaultsAreNotPassedOn)
{
    // A GConf schema giving the keys defaults, as GNOME 2 installed them.
    std::string schemas = session.dir() + "/background.schemas";
    std::string text = "<gconfschemafile><schemalist>";
    const char *keys[][3] = {{"picture_options", "string", "stretched"},
                             {"primary_color", "string", "#ff0000"},
                             {"picture_filename", "string", "/usr/share/pixmaps/x.png"},
                             {"draw_background", "bool", "false"}};
    for (auto &k : keys)
        text += std::string("<schema><key>/schemas/desktop/gnome/background/") + k[0] +
                "</key><applyto>/desktop/gnome/background/" + k[0] +
                "</applyto><owner>test</owner><type>" + k[1] + "</type><default>" + k[2] +
                "</default><locale name='C'><short>x</short></locale></schema>";
    ASSERT_TRUE(write_text(schemas, text + "</schemalist></gconfschemafile>"));
    ASSERT_EQ(session.run({"gconftool-2", "--install-schema-file=" + schemas}), 0);
    ASSERT_EQ(session.get_key("picture_options"), "stretched");
    // One key really set: only it is passed on.
    ASSERT_TRUE(session.set_key("secondary_color", "#00ff00"));

    EXPECT_EQ(session.run({LUMARA_DESKTOP_PROGRAM, "--once"}), 0) << read_file(log());
    EXPECT_EQ(get("secondary-color"), "'#00ff00'");
    EXPECT_EQ(get("picture-options"), "'zoom'");  // GNOME's own default
    EXPECT_NE(get("primary-color"), "'#ff0000'");
    EXPECT_EQ(get("picture-uri").find("x.png"), std::string::npos);

    // The same while running, which reads the keys through GConf's cache.
    pid_t bridge = start_bridge();
    ASSERT_TRUE(session.set_key("secondary_color", "#0000ff"));
    ASSERT_TRUE(wait_until([&] { return get("secondary-color") == "'#0000ff'"; }, 10))
        << read_file(log());
    EXPECT_EQ(get("picture-options"), "'zoom'");
    EXPECT_NE(get("primary-color"), "'#ff0000'");
    stop_bridge(bridge);
}

// The bridge's own state across desktops, bridges and restarts.

std::string mate_picture(DesktopSession &session)
{
    std::string out;
    session.run({"gsettings", "get", "org.mate.background", "picture-filename"}, &out);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    if (out.size() < 2 || out.front() != '\'' || out.back() != '\'')
        return "";
    return out.substr(1, out.size() - 2);
}

std::string xfce_picture(DesktopSession &session)
{
    std::string out;
    if (session.run({"xfconf-query", "-c", "xfce4-desktop", "-p",
                     "/backdrop/screen0/monitorscreen/workspace0/last-image"},
                    &out) != 0)
        return "";
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::string state_dir_of(DesktopSession &session)
{
    return session.home() + "/.local/state/lumara-desktop";
}

// The fresh pictures each desktop's record names, the previous ones included.
std::vector<std::string> recorded_pictures(const std::string &state_file)
{
    std::vector<std::string> names;
    GKeyFile *keys = g_key_file_new();
    if (g_key_file_load_from_file(keys, state_file.c_str(), G_KEY_FILE_NONE, nullptr)) {
        gchar **groups = g_key_file_get_groups(keys, nullptr);
        for (gchar **group = groups; *group; ++group) {
            for (const char *key : {"picture_copy", "previous_copy"}) {
                gchar *value = g_key_file_get_string(keys, *group, key, nullptr);
                if (value)
                    names.push_back(value);
                g_free(value);
            }
        }
        g_strfreev(groups);
    }
    g_key_file_free(keys);
    return names;
}

std::vector<std::string> files_in(const std::string &folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error))
        names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
}

class DesktopSwitch : public ::testing::Test {
protected:
    DesktopSwitch() : session(kWidth, kHeight) {}

    void SetUp() override
    {
        ASSERT_EQ(session.error(), "");
        if (!on_path("caja") || !on_path("xfdesktop") || !on_path("xfwm4"))
            GTEST_SKIP() << "needs caja, xfdesktop and xfwm4";
    }

    // One login: the desktop's own programs and the bridge.
    void log_in(const char *desktop)
    {
        setenv("XDG_CURRENT_DESKTOP", desktop, 1);
        // What the last desktop left on the root window goes first.
        ASSERT_EQ(session.run({"xsetroot", "-solid", "black"}), 0);
        std::string d = session.dir() + "/";
        if (std::string(desktop) == "MATE") {
            running.push_back(session.spawn({"caja", "-n", "--force-desktop"}, d + "caja.log"));
        } else {
            running.push_back(session.spawn({"xfwm4", "--compositor=off"}, d + "xfwm4.log"));
            running.push_back(session.spawn({"xfdesktop"}, d + "xfdesktop.log"));
        }
        running.push_back(session.spawn({LUMARA_DESKTOP_PROGRAM}, log()));
    }

    void log_out()
    {
        for (auto it = running.rbegin(); it != running.rend(); ++it)
            session.stop(*it);
        running.clear();
    }

    std::string log() { return session.dir() + "/lumara-desktop.log"; }

    std::string logs()
    {
        std::string out;
        for (const char *name : {"lumara-desktop.log", "caja.log", "xfdesktop.log"})
            out += std::string("--- ") + name + "\n" +
                   read_file(session.dir() + "/" + name).substr(0, 3000);
        return out;
    }

    // The pictures folder holds what the records name and nothing more,
    // and each desktop's picture is there.
    void expect_pictures_as_recorded()
    {
        std::string state = state_dir_of(session);
        std::vector<std::string> recorded = recorded_pictures(state + "/mirrored.ini");
        std::vector<std::string> held = files_in(state + "/pictures");
        for (const auto &file : held)
            EXPECT_NE(std::find(recorded.begin(), recorded.end(), file), recorded.end())
                << file << " is named by no record\n" << read_file(state + "/mirrored.ini");
        EXPECT_LE(held.size(), recorded.size());
        std::string mate = mate_picture(session), xfce = xfce_picture(session);
        for (const std::string &shown : {mate, xfce}) {
            if (!shown.empty()) {
                EXPECT_TRUE(std::filesystem::exists(shown)) << shown;
            }
        }
    }

    DesktopSession session;
    std::vector<pid_t> running;
};

// A user logs into MATE one day and XFCE the next, and back: each desktop
// shows its wallpaper again, though nothing changed in GConf in between.
TEST_F(DesktopSwitch, EachDesktopShowsItsWallpaperAgain)
{
    std::string first = session.dir() + "/Erde 1.png", second = session.dir() + "/Erde 2.png";
    ASSERT_TRUE(write_quadrant_picture(first, "png", 4));
    ASSERT_TRUE(write_solid_picture(second, "png", 160, 120, kWhite));
    ASSERT_TRUE(session.set_key("picture_filename", first));
    ASSERT_TRUE(session.set_key("picture_options", "stretched"));
    ASSERT_TRUE(session.set_key("primary_color", "#000080"));

    std::string seen;
    log_in("MATE");
    EXPECT_TRUE(wait_until([&] { return screen_shows(kStretched, &seen); }, kFirstDrawing))
        << "MATE, first picture: " << seen << "\n" << logs();
    ASSERT_TRUE(session.set_key("picture_filename", second));
    EXPECT_TRUE(wait_until([&] { return screen_shows(kWhiteStretched, &seen); }, kLaterDrawing))
        << "MATE, second picture: " << seen << "\n" << logs();
    log_out();
    expect_pictures_as_recorded();

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        log_in("XFCE");
        EXPECT_TRUE(wait_until([&] { return screen_shows(kWhiteStretched, &seen); }, kFirstDrawing))
            << "XFCE: " << seen << "\n" << logs();
        log_out();
        expect_pictures_as_recorded();

        log_in("MATE");
        EXPECT_TRUE(std::filesystem::exists(mate_picture(session))) << mate_picture(session);
        EXPECT_TRUE(wait_until([&] { return screen_shows(kWhiteStretched, &seen); }, kFirstDrawing))
            << "back in MATE: " << seen << "\n" << logs();
        log_out();
        expect_pictures_as_recorded();
    }
    EXPECT_EQ(read_file(log()), "");
}

void start_xfce_programs(DesktopSession &session)
{
    session.spawn({"xfwm4", "--compositor=off"}, session.dir() + "/xfwm4.log");
    // xfce4-session starts xfdesktop again at once when it ends; xfdesktop
    // 4.18 now and then crashes in its own picture loader when xfconfd goes
    // away under it. A few restarts, each said in its log, as a session has.
    session.spawn({"sh", "-c",
                   "for n in 1 2 3; do xfdesktop; echo \"xfdesktop ended ($?), started again\" >&2;"
                   " sleep 0.2; done; exec xfdesktop"},
                  session.dir() + "/xfdesktop.log");
}

class FreshXfce : public ::testing::Test {
protected:
    FreshXfce() : session(kWidth, kHeight) {}

    void SetUp() override
    {
        ASSERT_EQ(session.error(), "");
        if (!on_path("xfdesktop") || !on_path("xfwm4"))
            GTEST_SKIP() << "needs xfdesktop and xfwm4";
        setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);
        std::string first = session.dir() + "/Erde über 1.png";
        ASSERT_TRUE(write_quadrant_picture(first, "png", 4));
        ASSERT_TRUE(session.set_key("picture_filename", first));
        ASSERT_TRUE(session.set_key("picture_options", "centered"));
        ASSERT_TRUE(session.set_key("color_shading_type", "vertical-gradient"));
        ASSERT_TRUE(session.set_key("primary_color", "#ffff0000ffff"));
        ASSERT_TRUE(session.set_key("secondary_color", "#0ff"));
    }

    std::string log() { return session.dir() + "/lumara-desktop.log"; }
    std::string logs()
    {
        // Its end: where a crash or a restart is told.
        std::string desktop = read_file(session.dir() + "/xfdesktop.log");
        if (desktop.size() > 3000)
            desktop = "...\n" + desktop.substr(desktop.size() - 3000);
        return read_file(log()) + "--- xfdesktop\n" + desktop;
    }

    DesktopSession session;
};

// A new account: the xfce4-desktop channel has no backdrop of any
// workspace until xfdesktop runs (xfdesktop 4.20 writes none even then).
// Debian 13's system defaults hold the old per-monitor settings
// (/backdrop/screen0/monitor0/last-image), which xfdesktop 4.20 only
// migrates from.
TEST_F(FreshXfce, PictureArrivesWithoutBackdrop)
{
    std::string out;
    session.run({"xfconf-query", "-c", "xfce4-desktop", "-l"}, &out);
    EXPECT_EQ(out.find("/workspace"), std::string::npos) << out;
    ASSERT_GT(session.spawn({LUMARA_DESKTOP_PROGRAM}, log()), 0);
    EXPECT_TRUE(wait_until(
        [&] { return xfce_picture(session).rfind(state_dir_of(session) + "/pictures/", 0) == 0; },
        kLaterDrawing))
        << xfce_picture(session) << "\n" << logs();
    start_xfce_programs(session);
    std::string seen;
    EXPECT_TRUE(wait_until([&] { return screen_shows(centred_over_gradient("XFCE"), &seen); },
                         kFirstDrawing))
        << seen << "\n" << logs();
    EXPECT_EQ(read_file(log()), "");
}

// xfconfd, killed, comes back without what it had not saved: the next
// change gets XFCE the whole of the current settings.
TEST_F(FreshXfce, NextChangeReachesXfceAfterXfconfdRestarts)
{
    start_xfce_programs(session);
    ASSERT_GT(session.spawn({LUMARA_DESKTOP_PROGRAM}, log()), 0);
    std::string seen;
    ASSERT_TRUE(wait_until([&] { return screen_shows(centred_over_gradient("XFCE"), &seen); },
                         kFirstDrawing))
        << seen << "\n" << logs();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("restart " + std::to_string(round));
        std::string out;
        ASSERT_EQ(session.run({"gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o",
                               "/org/freedesktop/DBus", "-m",
                               "org.freedesktop.DBus.GetConnectionUnixProcessID",
                               "org.xfce.Xfconf"},
                              &out),
                  0)
            << out;
        pid_t xfconfd = static_cast<pid_t>(atol(out.c_str() + out.find(' ') + 1));
        ASSERT_GT(xfconfd, 1) << out;
        ASSERT_EQ(kill(xfconfd, SIGKILL), 0);
        ASSERT_TRUE(wait_until([&] { return kill(xfconfd, 0) != 0; }, 5));
        // First one key, not the picture. Then a new picture: the xfconfd
        // that comes back has whichever settings its predecessor last saved
        // (it saves a few seconds after a change), and going back to an
        // earlier style may be no change to it, so none that xfdesktop hears.
        if (round == 0) {
            ASSERT_TRUE(session.set_key("picture_options", "stretched"));
        } else {
            const std::string white = session.dir() + "/Erde weiß.png";
            ASSERT_TRUE(write_solid_picture(white, "png", 160, 120, kWhite));
            ASSERT_TRUE(session.set_key("picture_filename", white));
        }
        const auto &want = round == 0 ? kStretched : kWhiteStretched;
        EXPECT_TRUE(wait_until([&] { return screen_shows(want, &seen); }, kFirstDrawing))
            << seen << "\n" << logs();
        EXPECT_EQ(xfce_picture(session).rfind(state_dir_of(session) + "/pictures/", 0), 0u)
            << xfce_picture(session);
    }
}

// Everything under folder: each path with its kind and content, to tell
// that nothing there was written or deleted.
std::string snapshot(const std::string &folder)
{
    std::string out;
    std::error_code error;
    std::vector<std::string> lines;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const auto &path = it->path();
        std::string line = path.string();
        if (it->is_symlink(error))
            line += " -> " + std::filesystem::read_symlink(path, error).string();
        else if (it->is_regular_file(error))
            line += " = " + read_file(path.string());
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    for (const auto &line : lines)
        out += line + "\n";
    return out;
}

struct HostileState {
    const char *name;
    // Prepares the state; may set *state_home (XDG_STATE_HOME for the
    // bridge), *read_only (a folder the bridge sees read-only), *work_dir
    // (where it starts) and *outside (a folder of the user's that must stay
    // as it is).
    void (*prepare)(DesktopSession &session, std::string *state_home, std::string *read_only,
                    std::string *work_dir, std::string *outside);
    // Whether the second picture reaches MATE under a fresh name in
    // ~/.local/state/lumara-desktop/pictures (the state was replaced by the
    // bridge's own), or else by its own path.
    bool fresh_name_later;
};

void make_state_dir(DesktopSession &session)
{
    std::filesystem::create_directories(state_dir_of(session));
}

const HostileState kHostileStates[] = {
    {"fifo",
     [](DesktopSession &s, std::string *, std::string *, std::string *, std::string *) {
         make_state_dir(s);
         ASSERT_EQ(mkfifo((state_dir_of(s) + "/mirrored.ini").c_str(), 0600), 0);
     },
     true},
    {"huge",
     [](DesktopSession &s, std::string *, std::string *, std::string *, std::string *) {
         make_state_dir(s);
         std::ofstream out(state_dir_of(s) + "/mirrored.ini");
         std::string comments;
         for (int i = 0; i < 1024 * 1024 / 64; ++i)
             comments += "# " + std::string(61, 'x') + "\n";
         for (int mb = 0; mb < 100; ++mb)
             out << comments;
     },
     true},
    {"link",
     [](DesktopSession &s, std::string *, std::string *, std::string *, std::string *outside) {
         make_state_dir(s);
         *outside = s.home() + "/notes";
         std::filesystem::create_directories(*outside);
         ASSERT_TRUE(write_text(*outside + "/mine.ini", "[mate]\npicture_options=wallpaper\n"));
         ASSERT_EQ(symlink((*outside + "/mine.ini").c_str(),
                           (state_dir_of(s) + "/mirrored.ini").c_str()),
                   0);
     },
     true},
    {"directory",
     [](DesktopSession &s, std::string *, std::string *, std::string *, std::string *) {
         std::filesystem::create_directories(state_dir_of(s) + "/mirrored.ini");
         ASSERT_TRUE(write_text(state_dir_of(s) + "/mirrored.ini/x", "x"));
     },
     false},
    {"unwritable",
     [](DesktopSession &s, std::string *, std::string *read_only, std::string *,
        std::string *outside) {
         make_state_dir(s);
         *read_only = *outside = state_dir_of(s);
     },
     false},
    {"unwritable XDG_STATE_HOME",
     [](DesktopSession &s, std::string *state_home, std::string *read_only, std::string *,
        std::string *outside) {
         *state_home = *read_only = *outside = s.dir() + "/read-only state";
         std::filesystem::create_directories(*state_home);
     },
     false},
    {"relative XDG_STATE_HOME",
     [](DesktopSession &s, std::string *state_home, std::string *, std::string *work_dir,
        std::string *outside) {
         *state_home = "state";
         *work_dir = *outside = s.dir() + "/work";
         std::filesystem::create_directories(*work_dir);
     },
     true},
    {"pictures a link to the user's",
     [](DesktopSession &s, std::string *, std::string *, std::string *, std::string *outside) {
         make_state_dir(s);
         *outside = s.home() + "/Pictures";
         std::filesystem::create_directories(*outside);
         ASSERT_TRUE(write_text(*outside + "/wallpaper-holiday.jpg", "holiday"));
         ASSERT_TRUE(write_text(*outside + "/wallpaper-1-1.jpg", "like ours, but the user's"));
         ASSERT_EQ(symlink(outside->c_str(), (state_dir_of(s) + "/pictures").c_str()), 0);
     },
     false},
    {"pictures a file",
     [](DesktopSession &s, std::string *, std::string *, std::string *, std::string *) {
         make_state_dir(s);
         ASSERT_TRUE(write_text(state_dir_of(s) + "/pictures", "a file"));
     },
     false},
};

void PrintTo(const HostileState &state, std::ostream *out)
{
    *out << state.name;
}

class BridgeState : public ::testing::TestWithParam<HostileState> {};

// Whatever the bridge finds in its state, the wallpaper still reaches the
// desktop (MATE's keys, as caja reads them), nothing outside the bridge's
// own folder is written or deleted, and neither memory nor time run away.
TEST_P(BridgeState, WallpaperStillArrives)
{
    const HostileState &hostile = GetParam();
    DesktopSession session(kWidth, kHeight);
    ASSERT_EQ(session.error(), "");
    setenv("XDG_CURRENT_DESKTOP", "MATE", 1);
    std::string state_home, read_only, work_dir, outside;
    hostile.prepare(session, &state_home, &read_only, &work_dir, &outside);
    if (HasFatalFailure())
        return;
    std::string before = outside.empty() ? "" : snapshot(outside);

    std::filesystem::create_directories(session.dir() + "/Bilder");
    std::string first = session.dir() + "/Bilder/Erde 1.png";
    std::string second = session.dir() + "/Bilder/Erde 2.png";
    ASSERT_TRUE(write_quadrant_picture(first, "png", 2));
    ASSERT_TRUE(write_solid_picture(second, "png", 20, 20, kWhite));
    ASSERT_TRUE(session.set_key("picture_filename", first));

    // The bridge in a mount namespace of its own where a folder is read
    // only: as root, permission bits would not stop it.
    std::string script = "set -e; ";
    if (!read_only.empty())
        script += "mount --bind \"$1\" \"$1\"; mount -o remount,bind,ro \"$1\" \"$1\"; ";
    if (!work_dir.empty())
        script += "cd \"$2\"; ";
    if (!state_home.empty())
        script += "export XDG_STATE_HOME=\"$3\"; ";
    script += "exec \"$4\"";
    std::string log = session.dir() + "/lumara-desktop.log";
    pid_t bridge = session.spawn({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                  script, "sh", read_only, work_dir, state_home,
                                  LUMARA_DESKTOP_PROGRAM},
                                 log);
    ASSERT_GT(bridge, 0);

    for (const std::string &picture : {first, second}) {
        if (picture == second) {
            ASSERT_TRUE(session.set_key("picture_filename", second));
        }
        auto start = std::chrono::steady_clock::now();
        // Far from a stall, and far above the 50 ms the bridge waits.
        EXPECT_TRUE(wait_until(
            [&] {
                std::string shown = mate_picture(session);
                return !shown.empty() && read_file(shown) == read_file(picture);
            },
            10))
            << picture << ": MATE names '" << mate_picture(session) << "'\n" << read_file(log);
        printf("%s: %s passed on in %.3f s\n", hostile.name, picture.c_str(),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::string shown = mate_picture(session);
    if (hostile.fresh_name_later) {
        EXPECT_EQ(shown.rfind(session.home() + "/.local/state/lumara-desktop/pictures/", 0), 0u)
            << shown;
    } else {
        EXPECT_EQ(shown, second);
    }
    long peak = peak_memory_kb(bridge);
    printf("%s: peak memory %ld kB\n", hostile.name, peak);
    EXPECT_GT(peak, 0);
    // A bridge that read a 100 MB state file would hold more than that.
    EXPECT_LT(peak, 60 * 1024);
    if (!outside.empty()) {
        EXPECT_EQ(snapshot(outside), before);
    }
    // Said once a change, not more.
    std::string said = read_file(log);
    EXPECT_LE(std::count(said.begin(), said.end(), '\n'), 4) << said;
    session.stop(bridge);
}

INSTANTIATE_TEST_SUITE_P(Hostile, BridgeState, ::testing::ValuesIn(kHostileStates),
                         [](const ::testing::TestParamInfo<HostileState> &info) {
                             std::string name;
                             for (const char *c = info.param.name; *c; ++c)
                                 name += g_ascii_isalnum(*c) ? *c : '_';
                             return name;
                         });

// A picture no fresh name can be made for (on another file system and
// larger than any copy made) is passed on by its own path, and given again
// by that path when MATE needs it again, not by an older fresh name.
TEST(BridgeStateOwnPath, GivenAgainByItsOwnPath)
{
    DesktopSession session(kWidth, kHeight);
    ASSERT_EQ(session.error(), "");
    setenv("XDG_CURRENT_DESKTOP", "MATE", 1);
    char pattern[] = "/dev/shm/lumara-desktop-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string elsewhere = pattern;
    std::string small = session.dir() + "/small.png", large = elsewhere + "/large.png";
    ASSERT_TRUE(write_quadrant_png(small));
    // A hole, not memory: 51 MB in size only.
    ASSERT_TRUE(write_padded_png(large, 51L * 1024 * 1024));
    std::string log = session.dir() + "/lumara-desktop.log";
    ASSERT_TRUE(session.set_key("picture_filename", small));
    ASSERT_TRUE(session.set_key("picture_options", "zoom"));
    ASSERT_GT(session.spawn({LUMARA_DESKTOP_PROGRAM}, log), 0);
    std::string pictures = state_dir_of(session) + "/pictures/";
    EXPECT_TRUE(wait_until([&] { return mate_picture(session).rfind(pictures, 0) == 0; }, 10))
        << mate_picture(session) << read_file(log);

    ASSERT_TRUE(session.set_key("picture_filename", large));
    EXPECT_TRUE(wait_until([&] { return mate_picture(session) == large; }, 10))
        << mate_picture(session) << read_file(log);
    EXPECT_NE(read_file(log).find("by its own name"), std::string::npos) << read_file(log);
    // Style none empties MATE's picture; another style gives it back.
    ASSERT_TRUE(session.set_key("picture_options", "none"));
    EXPECT_TRUE(wait_until([&] { return mate_picture(session).empty(); }, 10));
    ASSERT_TRUE(session.set_key("picture_options", "centered"));
    EXPECT_TRUE(wait_until([&] { return !mate_picture(session).empty(); }, 10));
    EXPECT_EQ(mate_picture(session), large);
    std::filesystem::remove_all(elsewhere);
}

// Two bridges for one user (the login's and one started by hand; one
// without the display, as a second login on Wayland would run it) over
// quick changes: MATE always names a picture that is there.
TEST(TwoBridges, DesktopAlwaysNamesAnExistingPicture)
{
    DesktopSession session(kWidth, kHeight);
    ASSERT_EQ(session.error(), "");
    setenv("XDG_CURRENT_DESKTOP", "MATE", 1);
    std::vector<std::string> pictures;
    for (int i = 0; i < 3; ++i) {
        pictures.push_back(session.dir() + "/Bild " + std::to_string(i) + ".png");
        ASSERT_TRUE(write_solid_picture(pictures.back(), "png", 8, 8,
                                        {i == 0 ? 255 : 0, i == 1 ? 255 : 0, i == 2 ? 255 : 0}));
    }
    std::string log1 = session.dir() + "/bridge1.log", log2 = session.dir() + "/bridge2.log";
    ASSERT_GT(session.spawn({LUMARA_DESKTOP_PROGRAM}, log1), 0);
    ASSERT_GT(session.spawn({LUMARA_DESKTOP_PROGRAM}, log2, false), 0);
    // Once the bridges have given MATE its first picture (the schema's own
    // default before that names a file that is not installed here).
    ASSERT_TRUE(session.set_key("picture_filename", pictures[2]));
    ASSERT_TRUE(wait_until(
        [&] { return mate_picture(session).rfind(state_dir_of(session) + "/pictures/", 0) == 0; },
        10))
        << mate_picture(session) << read_file(log1) << read_file(log2);
    GRand *rand = g_rand_new_with_seed(7);
    int missing = 0, checks = 0;
    for (int change = 0; change < 60; ++change) {
        ASSERT_TRUE(session.set_key("picture_filename", pictures[change % 3]));
        usleep(static_cast<useconds_t>(g_rand_int_range(rand, 0, 120000)));
        std::string shown = mate_picture(session);
        ++checks;
        if (!std::filesystem::exists(shown)) {
            ++missing;
            ADD_FAILURE() << "change " << change << ": MATE names " << shown
                          << ", which is gone";
        }
    }
    g_rand_free(rand);
    EXPECT_TRUE(wait_until(
        [&] {
            std::string shown = mate_picture(session);
            return !shown.empty() && read_file(shown) == read_file(pictures[59 % 3]);
        },
        10))
        << mate_picture(session);
    printf("%d of %d checks found MATE's picture gone\n", missing, checks);
    std::string state = state_dir_of(session);
    // One desktop: its picture and the one before, at most.
    EXPECT_LE(files_in(state + "/pictures").size(), 2u);
    EXPECT_EQ(read_file(log1) + read_file(log2), "");
}

// An account moving from a release with GConf to one without: the values
// GConf kept in the home folder are taken into the GSettings store once,
// passed on, and GConf's own files are left as they were.
TEST_F(GnomeKeys, UpgradeTakesOverWhatGconfKeptOnce)
{
    std::string dir = session.home() + "/.gconf/desktop/gnome/background";
    std::filesystem::create_directories(dir);
    const std::string kept =
        "<?xml version=\"1.0\"?>\n<gconf>\n"
        "\t<entry name=\"picture_opacity\" mtime=\"1\" type=\"int\" value=\"100\"/>\n"
        "\t<entry name=\"color_shading_type\" mtime=\"1\" type=\"string\">\n"
        "\t\t<stringvalue>vertical-gradient</stringvalue>\n\t</entry>\n"
        "\t<entry name=\"primary_color\" mtime=\"1\" type=\"string\">\n"
        "\t\t<stringvalue>#ffff0000ffff</stringvalue>\n\t</entry>\n"
        "\t<entry name=\"secondary_color\" mtime=\"1\" type=\"string\">\n"
        "\t\t<stringvalue>#0ff</stringvalue>\n\t</entry>\n"
        "\t<entry name=\"picture_options\" mtime=\"1\" type=\"string\">\n"
        "\t\t<stringvalue>centered</stringvalue>\n\t</entry>\n"
        "</gconf>\n";
    ASSERT_TRUE(write_text(dir + "/%gconf.xml", kept));
    struct stat before;
    ASSERT_EQ(stat((dir + "/%gconf.xml").c_str(), &before), 0);

    EXPECT_EQ(session.run({LUMARA_DESKTOP_PROGRAM, "--once"}), 0) << read_file(log());
    EXPECT_EQ(get("picture-options"), "'centered'");
    EXPECT_EQ(get("color-shading-type"), "'vertical'");
    EXPECT_EQ(get("primary-color"), "'#ff00ff'");
    EXPECT_EQ(get("secondary-color"), "'#00ffff'");
    EXPECT_EQ(session.get_key("picture_options"), "centered");
    EXPECT_EQ(session.get_key("secondary_color"), "#0ff");
    std::string marker;
    session.run({"dconf", "read", dconf_key_path("gconf_imported")}, &marker);
    EXPECT_EQ(marker, "true\n");
    // GConf's files: read, never written.
    EXPECT_EQ(read_file(dir + "/%gconf.xml"), kept);
    struct stat after;
    ASSERT_EQ(stat((dir + "/%gconf.xml").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    std::string listing;
    session.run({"find", session.home() + "/.gconf"}, &listing);
    EXPECT_EQ(listing, session.home() + "/.gconf\n" + session.home() + "/.gconf/desktop\n" +
                           session.home() + "/.gconf/desktop/gnome\n" + dir + "\n" + dir +
                           "/%gconf.xml\n");

    // The user's own later choice is not overwritten by GConf's again...
    ASSERT_TRUE(session.set_key("picture_options", "scaled"));
    EXPECT_EQ(session.run({LUMARA_DESKTOP_PROGRAM, "--once"}), 0) << read_file(log());
    EXPECT_EQ(get("picture-options"), "'scaled'");
    EXPECT_EQ(session.get_key("picture_options"), "scaled");
    // ...nor taken back in after every key was reset: that was done once.
    for (const char *key : {"picture_filename", "picture_options", "color_shading_type",
                            "primary_color", "secondary_color", "draw_background"})
        ASSERT_EQ(session.run({"dconf", "reset", dconf_key_path(key)}), 0);
    EXPECT_EQ(session.run({LUMARA_DESKTOP_PROGRAM, "--once"}), 0) << read_file(log());
    EXPECT_EQ(session.get_key("picture_options"), "");
    EXPECT_EQ(session.get_key("primary_color"), "");
    EXPECT_EQ(get("picture-options"), "'scaled'");
}

// LUMARA_KEY_STORE is for tests; a value the build cannot follow is named in
// one line and the build's own store is used.
TEST_F(GnomeKeys, StoreNamedInTheEnvironmentOrElseTheBuildsOwn)
{
    std::string asked = getenv("LUMARA_KEY_STORE") ? getenv("LUMARA_KEY_STORE") : "";
    unsetenv("LUMARA_KEY_STORE");
    std::string own = key_store();
    ASSERT_TRUE(session.set_key("picture_options", "centered"));
    struct Case {
        const char *value;
        bool followed;
    };
    std::vector<Case> cases = {{"bogus", false}, {"GConf", false}, {own.c_str(), true}};
    if (own == "gsettings")
        cases.push_back({"gconf", false});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        set("picture-options", "'wallpaper'");
        std::string output;
        setenv("LUMARA_KEY_STORE", c.value, 1);
        int status = session.run({LUMARA_DESKTOP_PROGRAM, "--once"}, &output);
        unsetenv("LUMARA_KEY_STORE");
        EXPECT_EQ(status, 0) << output;
        std::string line = std::string("lumara-desktop: ") +
                           (std::string(c.value) == "gconf"
                                ? "LUMARA_KEY_STORE=gconf, but this build has no GConf; using "
                                : "unknown LUMARA_KEY_STORE '" + std::string(c.value) +
                                      "' (gconf or gsettings); using ") +
                           own + "\n";
        EXPECT_EQ(output, c.followed ? "" : line);
        // The key set in the build's own store was read.
        EXPECT_EQ(get("picture-options"), "'centered'");
        // Nothing is remembered as passed on: the next run passes it again.
        std::error_code ignored;
        std::filesystem::remove_all(session.home() + "/.local/state", ignored);
    }
    if (!asked.empty())
        setenv("LUMARA_KEY_STORE", asked.c_str(), 1);
}

// Where the desktop's settings cannot be written, the bridge says so once
// and ends, leaving everything as it was: sway announced without the
// SWAYSOCK it is reached through (the harness unsets it).
TEST(BridgeIdle, NothingToDo)
{
    DesktopSession session(kWidth, kHeight);
    ASSERT_EQ(session.error(), "");
    ASSERT_TRUE(session.set_key("picture_options", "zoom"));
    for (const char *desktop : {"sway"}) {
        setenv("XDG_CURRENT_DESKTOP", desktop, 1);
        std::string out;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(session.run({LUMARA_DESKTOP_PROGRAM}, &out), 0) << desktop;
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                  5.0);
        EXPECT_NE(out.find("nothing to do"), std::string::npos) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
    // Bare X: root drawing as ever, never ending by itself.
    unsetenv("XDG_CURRENT_DESKTOP");
    EXPECT_EQ(session.run({LUMARA_DESKTOP_PROGRAM, "--once"}), 0);
    RootCapture root;
    std::string error;
    EXPECT_TRUE(capture_root(&root, &error)) << error;
    EXPECT_FALSE(std::filesystem::exists(session.home() + "/.local/state/lumara-desktop"));
}

// In a KDE session started before plasmashell, the bridge waits for it
// quietly, and takes nothing as passed on meanwhile: what plasmashell is
// given when it comes is tested against the real one in the Debian 13
// stage (tests/trixie/inside/plasma*).
TEST(BridgeIdle, WaitsForPlasmashell)
{
    DesktopSession session(kWidth, kHeight);
    ASSERT_EQ(session.error(), "");
    std::string picture = session.dir() + "/p.png";
    ASSERT_TRUE(write_quadrant_png(picture));
    ASSERT_TRUE(session.set_key("picture_filename", picture));
    ASSERT_TRUE(session.set_key("picture_options", "zoom"));
    setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    std::string log = session.dir() + "/lumara-desktop.log";
    pid_t bridge = session.spawn({LUMARA_DESKTOP_PROGRAM}, log);
    ASSERT_GT(bridge, 0);
    ASSERT_TRUE(session.set_key("picture_options", "centered"));
    // The bridge must neither end nor complain: time for it to do either.
    usleep(1500000);
    EXPECT_EQ(waitpid(bridge, nullptr, WNOHANG), 0) << "the bridge ended: " << read_file(log);
    EXPECT_EQ(read_file(log), "");
    EXPECT_EQ(read_file(session.home() + "/.local/state/lumara-desktop/mirrored.ini"), "");
    session.stop(bridge);
    unsetenv("XDG_CURRENT_DESKTOP");
}

}  // namespace
