// Which desktop the bridge hands the keys to, from the environment a
// session announces it in; and which XFCE backdrop paths it writes.
#include "detect.h"
#include "write_xfconf.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using Env = std::map<std::string, std::string>;

// Stands in for the process environment, so a row sees only the variables it lists. A name missing
// from the map comes back as null, as with getenv, while one set to "" comes back as an empty
// string.
DesktopKind detect(const Env &env)
{
    // The pointers handed out point into the strings of env, so they hold only while the map lives
    // unchanged; here it outlasts the call.
    return detect_desktop([&env](const char *name) -> const char * {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
}

// One case of the table: the complete environment and the kind that must come of it.
struct Row {
    Env env;
    DesktopKind want;
};

TEST(Detect, Table)
{
    const Row rows[] = {
        {{}, DesktopKind::Bare},
        {{{"XDG_CURRENT_DESKTOP", "GNOME"}}, DesktopKind::Gnome},
        {{{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, DesktopKind::Gnome},
        {{{"XDG_CURRENT_DESKTOP", "GNOME-Classic:GNOME"}}, DesktopKind::Gnome},
        {{{"XDG_CURRENT_DESKTOP", "Budgie:GNOME"}}, DesktopKind::Gnome},
        {{{"XDG_CURRENT_DESKTOP", "MATE"}}, DesktopKind::Mate},
        {{{"XDG_CURRENT_DESKTOP", "mate"}}, DesktopKind::Mate},
        {{{"XDG_CURRENT_DESKTOP", "X-Cinnamon"}}, DesktopKind::Cinnamon},
        {{{"XDG_CURRENT_DESKTOP", "XFCE"}}, DesktopKind::Xfce},
        {{{"XDG_CURRENT_DESKTOP", "LXQt"}}, DesktopKind::Lxqt},
        {{{"XDG_CURRENT_DESKTOP", "sway"}}, DesktopKind::Sway},
        {{{"XDG_CURRENT_DESKTOP", "KDE"}}, DesktopKind::Kde},
        // Unknown names are passed over; the first known one wins.
        {{{"XDG_CURRENT_DESKTOP", "Foo:XFCE:GNOME"}}, DesktopKind::Xfce},
        {{{"XDG_CURRENT_DESKTOP", "::mate:"}}, DesktopKind::Mate},
        {{{"XDG_CURRENT_DESKTOP", "i3"}}, DesktopKind::Bare},
        {{{"XDG_CURRENT_DESKTOP", "LXDE"}, {"DESKTOP_SESSION", "LXDE"}}, DesktopKind::Bare},
        // "bare" is this program's word, never a session's.
        {{{"XDG_CURRENT_DESKTOP", "bare:MATE"}}, DesktopKind::Mate},
        {{{"XDG_CURRENT_DESKTOP", ""}, {"DESKTOP_SESSION", "mate"}}, DesktopKind::Mate},
        // The list wins over the fallbacks.
        {{{"XDG_CURRENT_DESKTOP", "XFCE"}, {"DESKTOP_SESSION", "gnome"}}, DesktopKind::Xfce},
        {{{"XDG_CURRENT_DESKTOP", "i3"}, {"DESKTOP_SESSION", "cinnamon"}}, DesktopKind::Cinnamon},
        {{{"DESKTOP_SESSION", "gnome-xorg"}}, DesktopKind::Gnome},
        {{{"DESKTOP_SESSION", "ubuntu-wayland"}}, DesktopKind::Gnome},
        {{{"DESKTOP_SESSION", "xubuntu"}}, DesktopKind::Xfce},
        {{{"DESKTOP_SESSION", "/usr/share/xsessions/plasma"}}, DesktopKind::Kde},
        {{{"DESKTOP_SESSION", "default"}}, DesktopKind::Bare},
        {{{"KDE_FULL_SESSION", "true"}}, DesktopKind::Kde},
        {{{"KDE_FULL_SESSION", "false"}}, DesktopKind::Bare},
        {{{"MATE_DESKTOP_SESSION_ID", "this-is-deprecated"}}, DesktopKind::Mate},
        {{{"GNOME_DESKTOP_SESSION_ID", "this-is-deprecated"}}, DesktopKind::Gnome},
        {{{"SWAYSOCK", "/run/user/1000/sway-ipc.sock"}}, DesktopKind::Sway},
        {{{"SWAYSOCK", ""}}, DesktopKind::Bare},
        {{{"DESKTOP_SESSION", "openbox"}, {"MATE_DESKTOP_SESSION_ID", "x"}}, DesktopKind::Mate},
    };
    // Kinds are compared through their names so that a failure prints words instead of numbers.
    // Two kinds sharing a name would slip through here, but the round trip in DesktopNames rules
    // that out.
    for (const Row &row : rows) {
        // The variables of the row, to tell which one failed; it stays empty for the row without
        // any.
        std::string text;
        for (const auto &[k, v] : row.env)
            text += k + "=" + v + " ";
        EXPECT_STREQ(desktop_name(detect(row.env)), desktop_name(row.want)) << text;
    }
}

TEST(Detect, DesktopNames)
{
    // Going from kind to name and back must give the same kind, which also proves the names
    // distinct. The list is written by hand, so a new kind has to be added to it.
    for (DesktopKind kind : {DesktopKind::Bare, DesktopKind::Gnome, DesktopKind::Mate,
                             DesktopKind::Cinnamon, DesktopKind::Xfce, DesktopKind::Lxqt,
                             DesktopKind::Sway, DesktopKind::Kde}) {
        DesktopKind parsed;
        // ASSERT rather than EXPECT, since parsed has no value of its own to compare if parsing
        // fails.
        ASSERT_TRUE(parse_desktop_name(desktop_name(kind), &parsed));
        EXPECT_EQ(parsed, kind);
    }
    DesktopKind parsed;
    EXPECT_TRUE(parse_desktop_name("X-Cinnamon", &parsed));
    EXPECT_EQ(parsed, DesktopKind::Cinnamon);
    EXPECT_FALSE(parse_desktop_name("windows", &parsed));
    EXPECT_FALSE(parse_desktop_name(nullptr, &parsed));
}

TEST(XfcePaths, EveryExistingPath)
{
    // The third name comes after the second but sorts before it, and two names share workspace0 of
    // monitorscreen: the result must be sorted, with each path once. The last component is
    // dropped, and single-workspace-mode, lying under no monitor, gives no path. Workspaces 2 and
    // 3 are not made up, although the screen has 4.
    XfceScreen screen{{"screen"}, 4};
    std::vector<std::string> names = {
        "/backdrop/single-workspace-mode",
        "/backdrop/screen0/monitorscreen/workspace1/last-image",
        "/backdrop/screen0/monitorscreen/workspace0/last-image",
        "/backdrop/screen0/monitorscreen/workspace0/image-style",
        "/backdrop/screen0/monitor0/workspace0/color-style",
    };
    std::vector<std::string> want = {
        "/backdrop/screen0/monitor0/workspace0",
        "/backdrop/screen0/monitorscreen/workspace0",
        "/backdrop/screen0/monitorscreen/workspace1",
    };
    EXPECT_EQ(xfce_backdrop_paths(names, screen, true, 0), want);
}

TEST(XfcePaths, CreatedForOutputsWithoutAny)
{
    // eDP-1 already has a path and keeps just that one; HDMI-1 has none, so its paths are created.
    XfceScreen screen{{"eDP-1", "HDMI-1"}, 3};
    std::vector<std::string> names = {"/backdrop/screen0/monitoreDP-1/workspace0/last-image"};
    std::vector<std::string> single = {"/backdrop/screen0/monitoreDP-1/workspace0",
                                       "/backdrop/screen0/monitorHDMI-1/workspace2"};
    // In single-workspace mode the last argument picks the workspace to create: 2 here, and no
    // other.
    EXPECT_EQ(xfce_backdrop_paths(names, screen, true, 2), single);
    // Without that mode HDMI-1 gets workspaces 0 to 2, one for each of the 3. The order counts:
    // byte order would put HDMI-1 before eDP-1, so the list as a whole is not sorted.
    std::vector<std::string> every = {"/backdrop/screen0/monitoreDP-1/workspace0",
                                      "/backdrop/screen0/monitorHDMI-1/workspace0",
                                      "/backdrop/screen0/monitorHDMI-1/workspace1",
                                      "/backdrop/screen0/monitorHDMI-1/workspace2"};
    EXPECT_EQ(xfce_backdrop_paths(names, screen, false, 0), every);
    EXPECT_TRUE(xfce_backdrop_paths({}, XfceScreen(), false, 0).empty());
}

}  // namespace
