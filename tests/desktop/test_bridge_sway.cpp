// lumara-desktop as the bridge to the real sway 1.7: sway runs headless
// (no X, no GPU) as the unprivileged user nobody, since it refuses to run as
// root; the GNOME 2 keys are set in the store under test (real gconftool-2 or dconf) on a private
// session bus; the bridge runs without an X display, as in a sway session,
// and the screen is read back with grim.
//
// In a real session the bridge and sway are one user. Here the bridge runs
// as root with a 0700 home, so its state folder is put where nobody may read
// the pictures it hands over: the test's arrangement, not the program's.
#include "desktop_session.h"

#include <gtest/gtest.h>

#include <glob.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace lumara_test;

namespace {

const int kWidth = 640, kHeight = 480;
// Generous: a wait ends as soon as the screen shows what is expected.
const double kFirstDrawing = 10.0;  // sway and swaybg starting up included
const double kLaterDrawing = 5.0;   // "within seconds"
const Rgb8 kWhite{255, 255, 255};
const Rgb8 kMagenta{255, 0, 255};
const Rgb8 kStartColour{0x20, 0x20, 0x20};  // sway's own background in the config below

struct Probe {
    int x, y;
    Rgb8 want;
};

bool on_path(const char *program)
{
    std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// The 160x120 quadrant picture centred on the 640x480 screen, split at
// (280, 220), with colour around it.
std::vector<Probe> centred(Rgb8 around)
{
    return {{255, 195, kRed},   {380, 195, kGreen},  {255, 290, kBlue},   {380, 290, kYellow},
            {10, 10, around},   {630, 10, around},   {10, 470, around},   {630, 470, around},
            {320, 470, around}, {630, 240, around}};
}
// The same picture stretched over the screen, split at (160, 160).
const std::vector<Probe> kStretched = {
    {40, 40, kRed}, {600, 40, kGreen}, {40, 460, kBlue}, {600, 400, kYellow}, {300, 300, kYellow}};
const std::vector<Probe> kWhiteStretched = {
    {40, 40, kWhite}, {600, 40, kWhite}, {40, 460, kWhite}, {600, 400, kWhite}};

std::vector<Probe> everywhere(Rgb8 colour)
{
    return {{10, 10, colour}, {320, 240, colour}, {630, 470, colour}, {255, 195, colour}};
}

class RealSway : public ::testing::Test {
protected:
    RealSway() : session(kWidth, kHeight) {}

    void SetUp() override
    {
        ASSERT_EQ(session.error(), "");
        ASSERT_TRUE(on_path("sway") && on_path("swaybg") && on_path("grim"))
            << "sway, swaybg and grim are not installed (scripts/install-deps.sh)";
        const passwd *nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);

        char pattern[] = "/tmp/lumara-sway-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        sway_dir = pattern;
        ASSERT_EQ(chmod(sway_dir.c_str(), 0755), 0);
        runtime = sway_dir + "/run";
        std::string sway_home = sway_dir + "/home";
        for (const std::string &dir : {runtime, sway_home}) {
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            ASSERT_EQ(chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        std::string config = sway_dir + "/config";
        ASSERT_TRUE(write_text(config, "output * mode 640x480\n"
                                       "output * bg #202020 solid_color\n"));
        chmod(config.c_str(), 0644);
        sway = session.spawn({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                              "env", "-i", "PATH=/usr/bin:/bin", "HOME=" + sway_home,
                              "XDG_RUNTIME_DIR=" + runtime, "WLR_BACKENDS=headless",
                              "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1", "sway", "-c",
                              config},
                             session.dir() + "/sway.log");
        ASSERT_GT(sway, 0);
        std::string seen;
        ASSERT_TRUE(wait_until(
            [&] {
                socket = find_socket();
                return !socket.empty() && screen_shows(everywhere(kStartColour), &seen);
            },
            kFirstDrawing))
            << "sway did not start: " << seen << "\n" << logs();

        // The bridge's state folder, its pictures readable by sway's user;
        // the path holds what sway's shell-like expansion would mangle.
        state = sway_dir + "/state of 'root' $HOME";
        std::filesystem::create_directories(state + "/lumara-desktop/pictures");
        for (const std::string &dir : {state, state + "/lumara-desktop",
                                       state + "/lumara-desktop/pictures"})
            ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        setenv("XDG_STATE_HOME", state.c_str(), 1);
        setenv("SWAYSOCK", socket.c_str(), 1);
        setenv("XDG_CURRENT_DESKTOP", "sway", 1);
        std::filesystem::create_directories(session.dir() + "/Bilder");
    }

    void TearDown() override
    {
        stop_sway();
        unsetenv("SWAYSOCK");
        unsetenv("XDG_STATE_HOME");
        if (!sway_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(sway_dir, ignored);
        }
    }

    std::string find_socket()
    {
        glob_t found;
        std::string path;
        std::string pattern = runtime + "/sway-ipc.*.sock";
        if (glob(pattern.c_str(), 0, nullptr, &found) == 0 && found.gl_pathc > 0)
            path = found.gl_pathv[0];
        globfree(&found);
        return path;
    }

    void stop_sway()
    {
        if (sway <= 0)
            return;
        kill(-sway, SIGTERM);
        waitpid(sway, nullptr, 0);
        sway = -1;
    }

    // The bridge as a sway session runs it: no X display.
    pid_t start_bridge() { return session.spawn({LUMARA_DESKTOP_PROGRAM}, log(), false); }

    void stop_bridge(pid_t pid) { session.stop(pid); }

    std::string log() { return session.dir() + "/lumara-desktop.log"; }

    std::string logs()
    {
        return "--- sway.log\n" + read_file(session.dir() + "/sway.log").substr(0, 3000) +
               "--- lumara-desktop.log\n" + read_file(log());
    }

    // The screen as grim reads it, root reading nobody's display.
    bool read_screen(std::vector<Rgb8> *pixels, int *width, int *height, std::string *error)
    {
        std::string shot = session.dir() + "/screen.ppm", out;
        if (session.run({"env", "XDG_RUNTIME_DIR=" + runtime, "WAYLAND_DISPLAY=wayland-1", "grim",
                         "-t", "ppm", shot},
                        &out) != 0) {
            *error = "grim: " + out;
            return false;
        }
        std::string data = read_file(shot);
        int max = 0, used = 0;
        if (sscanf(data.c_str(), "P6 %d %d %d%n", width, height, &max, &used) != 3 || max != 255 ||
            data.size() < static_cast<size_t>(used) + 1 + 3u * *width * *height) {
            *error = "grim wrote no 8-bit PPM";
            return false;
        }
        const auto *p = reinterpret_cast<const unsigned char *>(data.data()) + used + 1;
        pixels->resize(static_cast<size_t>(*width) * *height);
        for (size_t i = 0; i < pixels->size(); ++i)
            (*pixels)[i] = {p[3 * i], p[3 * i + 1], p[3 * i + 2]};
        return true;
    }

    // Whether every probe shows its colour; *seen tells what the screen showed.
    bool screen_shows(const std::vector<Probe> &probes, std::string *seen)
    {
        std::vector<Rgb8> pixels;
        int width = 0, height = 0;
        if (!read_screen(&pixels, &width, &height, seen))
            return false;
        if (width != kWidth || height != kHeight) {
            *seen = "screen " + std::to_string(width) + "x" + std::to_string(height);
            return false;
        }
        bool all = true;
        seen->clear();
        for (const Probe &p : probes) {
            Rgb8 got = pixels[static_cast<size_t>(p.y) * width + p.x];
            bool ok = near(got, p.want, 8);
            all = all && ok;
            *seen += "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ") " +
                     to_string(got) + (ok ? "" : " want " + to_string(p.want)) + "; ";
        }
        return all;
    }

    bool set_bool(const std::string &name, bool value)
    {
        return session.set_bool_key(name, value);
    }

    size_t pictures_handed_over()
    {
        size_t count = 0;
        std::error_code code;
        for (const auto &entry :
             std::filesystem::directory_iterator(state + "/lumara-desktop/pictures", code))
            count += entry.path().filename().string().rfind("wallpaper-", 0) == 0;
        return count;
    }

    DesktopSession session;
    std::string sway_dir, runtime, socket, state;
    pid_t sway = -1;
};

TEST_F(RealSway, DrawsTheKeys)
{
    std::string first = session.dir() + "/Bilder/Erde über 1.png";
    ASSERT_TRUE(write_quadrant_picture(first, "png", 4));
    ASSERT_TRUE(session.set_key("picture_filename", first));
    ASSERT_TRUE(session.set_key("picture_options", "centered"));
    // A gradient: sway shows its primary colour alone, top to bottom.
    ASSERT_TRUE(session.set_key("color_shading_type", "vertical-gradient"));
    ASSERT_TRUE(session.set_key("primary_color", "#ffff0000ffff"));
    ASSERT_TRUE(session.set_key("secondary_color", "#0ff"));
    ASSERT_GT(start_bridge(), 0);

    std::string seen;
    EXPECT_TRUE(wait_until([&] { return screen_shows(centred(kMagenta), &seen); }, kFirstDrawing))
        << "centred over the primary colour: " << seen << "\n" << logs();

    ASSERT_TRUE(session.set_key("picture_options", "stretched"));
    EXPECT_TRUE(wait_until([&] { return screen_shows(kStretched, &seen); }, kLaterDrawing))
        << "stretched: " << seen << "\n" << logs();

    std::string second = session.dir() + "/Bilder/Erde über 2.png";
    ASSERT_TRUE(write_solid_picture(second, "png", 160, 120, kWhite));
    ASSERT_TRUE(session.set_key("picture_filename", second));
    EXPECT_TRUE(wait_until([&] { return screen_shows(kWhiteStretched, &seen); }, kLaterDrawing))
        << "new picture: " << seen << "\n" << logs();

    // Colours only, in the primary colour; then the picture again.
    ASSERT_TRUE(session.set_key("primary_color", "#00ff00"));
    ASSERT_TRUE(set_bool("draw_background", false));
    EXPECT_TRUE(wait_until([&] { return screen_shows(everywhere(kGreen), &seen); }, kLaterDrawing))
        << "draw_background false: " << seen << "\n" << logs();
    // A colour by its X name: sway has no X server to ask, and shows it
    // all the same, as the colour it names (#2f4f4f).
    ASSERT_TRUE(session.set_key("primary_color", "DarkSlateGray"));
    EXPECT_TRUE(wait_until([&] { return screen_shows(everywhere({0x2f, 0x4f, 0x4f}), &seen); },
                           kLaterDrawing))
        << "DarkSlateGray: " << seen << "\n" << logs();
    ASSERT_TRUE(set_bool("draw_background", true));
    EXPECT_TRUE(wait_until([&] { return screen_shows(kWhiteStretched, &seen); }, kLaterDrawing))
        << "draw_background true: " << seen << "\n" << logs();

    // The picture shown and the one before it, no more.
    EXPECT_GE(pictures_handed_over(), 1u);
    EXPECT_LE(pictures_handed_over(), 2u);
    EXPECT_EQ(read_file(log()), "");
}

TEST_F(RealSway, UserChoiceStaysAndTheBridgeEndsWithSway)
{
    std::string picture = session.dir() + "/Bilder/Erde.png";
    ASSERT_TRUE(write_quadrant_picture(picture, "png", 4));
    ASSERT_TRUE(session.set_key("picture_filename", picture));
    ASSERT_TRUE(session.set_key("picture_options", "centered"));
    ASSERT_TRUE(session.set_key("primary_color", "#ff00ff"));
    pid_t bridge = start_bridge();
    ASSERT_GT(bridge, 0);
    std::string seen;
    ASSERT_TRUE(wait_until([&] { return screen_shows(centred(kMagenta), &seen); }, kFirstDrawing))
        << seen << "\n" << logs();
    stop_bridge(bridge);

    // The user picks a background of their own in sway.
    const Rgb8 own{0x12, 0x34, 0x56};
    std::string out;
    ASSERT_EQ(session.run({"swaymsg", "-s", socket, "output * bg #123456 solid_color"}, &out), 0)
        << out;
    ASSERT_TRUE(wait_until([&] { return screen_shows(everywhere(own), &seen); }, kLaterDrawing))
        << seen;

    // A new login: GConf as it was, and then a change sway cannot show.
    bridge = start_bridge();
    ASSERT_GT(bridge, 0);
    ASSERT_TRUE(session.set_key("secondary_color", "#00ff00"));
    // Nothing may be drawn: time for a drawing to show, had one been made.
    usleep(1500000);
    EXPECT_TRUE(screen_shows(everywhere(own), &seen)) << "the user's choice: " << seen;

    // A change sway can show: the whole background is GConf's again.
    ASSERT_TRUE(session.set_key("primary_color", "#0000ff"));
    EXPECT_TRUE(wait_until([&] { return screen_shows(centred(kBlue), &seen); }, kLaterDrawing))
        << seen << "\n" << logs();
    EXPECT_EQ(read_file(log()), "");

    // sway quits: so does the bridge, with nothing to say.
    stop_sway();
    int status = -1;
    EXPECT_TRUE(wait_until([&] { return waitpid(bridge, &status, WNOHANG) == bridge; }, 5.0))
        << read_file(log());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
