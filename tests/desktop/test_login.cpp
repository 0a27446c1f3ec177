// A whole login on a bare X session: play-login starts gtk-lumara from the
// user's autostart entry and lumara-desktop from the system one; gtk-lumara
// fetches the picture from the local test server and sets the key;
// lumara-desktop puts the picture on the root window.
#include "desktop_session.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <unistd.h>

using namespace lumara_test;

namespace {

const int kWidth = 320, kHeight = 240;  // twice the 160x120 fixture

const char kLumaraEntry[] =
    "[Desktop Entry]\n"
    "Encoding=UTF-8\n"
    "Icon=/usr/share/icons/hicolor/48x48/apps/gtk-lumara.png\n"
    "Name=Orvanta\n"
    "Comment=World lumara map every 30 minutes\n"
    "Exec=gtk-lumara --nodisplay\n"
    "Terminal=false\n"
    "Type=Application\n"
    "Categories=Utility;\n"
    "StartupNotify=false\n"
    "Hidden=false\n"
    "NoDisplay=false";

std::string source(const std::string &relative)
{
    return std::string(LUMARA_SOURCE_DIR) + "/" + relative;
}

std::string dir_of(const std::string &path)
{
    return std::filesystem::path(path).parent_path().string();
}

// The pids play-login reports ("started <pid>: <command> (<entry>)"), each
// leading its own process group, by command.
std::vector<std::pair<pid_t, std::string>> started_programs(const std::string &output)
{
    std::vector<std::pair<pid_t, std::string>> out;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        int pid = 0;
        int used = 0;
        if (sscanf(line.c_str(), "started %d: %n", &pid, &used) == 1 && pid > 0)
            out.emplace_back(pid, line.substr(used));
    }
    return out;
}

// With the default zoom and a screen of the picture's shape, the root holds
// the picture scaled to the screen.
bool root_shows_picture(const GdkPixbuf *want, std::string *why)
{
    RootCapture root;
    if (!capture_root(&root, why))
        return false;
    int stride = gdk_pixbuf_get_rowstride(want);
    int channels = gdk_pixbuf_get_n_channels(want);
    const guchar *pixels = gdk_pixbuf_read_pixels(want);
    for (int y = 12; y < kHeight; y += 24) {
        for (int x = 16; x < kWidth; x += 32) {
            const guchar *p = pixels + y * stride + x * channels;
            Rgb8 expected{p[0], p[1], p[2]};
            if (!near(root.at(x, y), expected, 12)) {
                *why = "at (" + std::to_string(x) + ", " + std::to_string(y) + ") want " +
                       to_string(expected) + " got " + to_string(root.at(x, y));
                return false;
            }
        }
    }
    return true;
}

// Waits up to 20 s for the root window to show the test picture, scaled to
// the screen as the default style draws it.
bool root_comes_to_show_fixture(std::string *why)
{
    GError *error = nullptr;
    GdkPixbuf *picture = gdk_pixbuf_new_from_file(source("tests/fixtures/picture.jpg").c_str(),
                                                  &error);
    if (!picture) {
        *why = error->message;
        g_error_free(error);
        return false;
    }
    GdkPixbuf *want = gdk_pixbuf_scale_simple(picture, kWidth, kHeight, GDK_INTERP_BILINEAR);
    g_object_unref(picture);
    bool shown = wait_until([&] { return root_shows_picture(want, why); }, 20);
    g_object_unref(want);
    return shown;
}

TEST(Login, LumaraEntryPutsThePictureOnTheRootWindow)
{
    DesktopSession session(kWidth, kHeight);
    ASSERT_EQ(session.error(), "");
    // A user who ticked the login box has used gtk-lumara: its folder is there.
    std::filesystem::create_directories(session.home() + "/.gnome2/Orvanta");
    std::filesystem::create_directories(session.home() + "/.config/autostart");
    std::filesystem::create_directories(session.dir() + "/xdg/autostart");

    std::string ready = session.dir() + "/server.ready";
    std::string server_log = session.dir() + "/server.log";
    ASSERT_GT(session.spawn({"python3", source("tools/image-test-server.py"), "--port", "18642",
                             "--image", source("tests/fixtures/picture.jpg"), "--ready-file",
                             ready, "--log", server_log},
                            session.dir() + "/server.out"),
              0);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ready); }, 10))
        << read_file(session.dir() + "/server.out");

    ASSERT_TRUE(write_text(session.home() + "/.config/autostart/lumara.desktop", kLumaraEntry));
    std::filesystem::copy_file(source("src/desktop/lumara-desktop.desktop"),
                               session.dir() + "/xdg/autostart/lumara-desktop.desktop");
    std::string path = dir_of(GTK_LUMARA_PROGRAM) + ":" + dir_of(LUMARA_DESKTOP_PROGRAM) + ":" +
                       (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);

    // The started programs write to the same file, which says what went
    // wrong should the picture never show.
    std::string login_log = session.dir() + "/login.log";
    int status = session.run(
        {"sh", "-c", "exec \"$0\" >\"$1\" 2>&1", source("tools/play-login"), login_log});
    std::string output = read_file(login_log);
    auto started = started_programs(output);
    for (const auto &program : started)
        session.adopt(program.first);
    ASSERT_EQ(status, 0) << output;
    ASSERT_EQ(started.size(), 2u) << output;
    EXPECT_EQ(started[0].second.rfind("lumara-desktop --login (", 0), 0u) << output;
    EXPECT_EQ(started[1].second.rfind("gtk-lumara --nodisplay (", 0), 0u) << output;

    std::string why;
    bool shown = root_comes_to_show_fixture(&why);
    EXPECT_TRUE(shown) << why << "\nlogin: " << read_file(login_log)
                       << "\nserver log: " << read_file(server_log);

    std::string key = session.get_key("picture_filename");
    std::string store = session.home() + "/.gnome2/Orvanta/gtk-lumara/lumara_wallpaper";
    EXPECT_EQ(key.rfind(store, 0), 0u) << key;
    EXPECT_TRUE(std::filesystem::exists(key)) << key;
    EXPECT_NE(read_file(server_log).find("GET /earth/mercator/1600.jpg"), std::string::npos)
        << read_file(server_log);
}

// A bare X session of someone who never set the keys keeps what is on its
// root window (here a colour set with xsetroot, as feh or hsetroot would),
// through lumara-desktop --once and the lumara-desktop login starts; once
// gtk-lumara sets a picture, that is drawn.
TEST(Login, UnsetKeysLeaveTheRootAloneUntilAPictureIsSet)
{
    DesktopSession session(kWidth, kHeight);
    ASSERT_EQ(session.error(), "");
    // Someone who opened gtk-lumara once, so its login entries start, but
    // never set a key.
    std::filesystem::create_directories(session.home() + "/.gnome2/Orvanta");
    std::filesystem::create_directories(session.dir() + "/xdg/autostart");
    const Rgb8 own{0x3c, 0x8d, 0x2f};
    ASSERT_EQ(session.run({"xsetroot", "-solid", "#3c8d2f"}), 0);
    auto keeps_own = [&] {
        Rgb8 seen{};
        for (auto [x, y] : {std::pair{0, 0}, {kWidth / 2, kHeight / 2}, {kWidth - 1, kHeight - 1}}) {
            if (!root_window_pixel(x, y, &seen) || !near(seen, own, 0))
                return false;
        }
        RootCapture capture;
        std::string none;
        return !capture_root(&capture, &none);  // no background published either
    };
    ASSERT_TRUE(keeps_own());

    std::string output;
    EXPECT_EQ(session.run({LUMARA_DESKTOP_PROGRAM, "--once"}, &output), 0) << output;
    EXPECT_EQ(output, "");
    EXPECT_TRUE(keeps_own()) << "after lumara-desktop --once";

    // At login, from the system's entry.
    std::filesystem::copy_file(source("src/desktop/lumara-desktop.desktop"),
                               session.dir() + "/xdg/autostart/lumara-desktop.desktop");
    std::string path = dir_of(LUMARA_DESKTOP_PROGRAM) + ":" +
                       (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    std::string login_log = session.dir() + "/login.log";
    ASSERT_EQ(session.run({"sh", "-c", "exec \"$0\" >\"$1\" 2>&1", source("tools/play-login"),
                           login_log}),
              0)
        << read_file(login_log);
    auto started = started_programs(read_file(login_log));
    for (const auto &program : started)
        session.adopt(program.first);
    ASSERT_EQ(started.size(), 1u) << read_file(login_log);
    // It draws, if at all, at once after it starts; a second is far beyond.
    sleep(1);
    EXPECT_TRUE(kill(started[0].first, 0) == 0) << "lumara-desktop keeps running: "
                                                << read_file(login_log);
    EXPECT_TRUE(keeps_own()) << "after lumara-desktop started at login: "
                             << read_file(login_log);

    std::string ready = session.dir() + "/server.ready";
    ASSERT_GT(session.spawn({"python3", source("tools/image-test-server.py"), "--port", "18642",
                             "--image", source("tests/fixtures/picture.jpg"), "--ready-file",
                             ready},
                            session.dir() + "/server.out"),
              0);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ready); }, 10))
        << read_file(session.dir() + "/server.out");
    ASSERT_GT(session.spawn({GTK_LUMARA_PROGRAM, "--nodisplay"}, session.dir() + "/gtk.log"), 0);

    std::string why;
    bool shown = root_comes_to_show_fixture(&why);
    EXPECT_TRUE(shown) << why << "\nlogin: " << read_file(login_log)
                       << "\ngtk-lumara: " << read_file(session.dir() + "/gtk.log");
}

// Every file under a folder, to show that nothing was written there.
std::vector<std::string> tree(const std::string &dir)
{
    std::vector<std::string> paths;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir))
        paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

bool running(pid_t pid)
{
    return kill(pid, 0) == 0 && read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z ") ==
                                    std::string::npos;
}

// Both login entries as installed for every account, and a login played for
// a user with or without gtk-lumara's folder.
struct LoginEntries {
    explicit LoginEntries(DesktopSession &session) : session(session)
    {
        std::filesystem::create_directories(session.dir() + "/xdg/autostart");
        for (const char *entry : {"src/desktop/lumara-desktop.desktop",
                                  "src/server/lumara-server.desktop"})
            std::filesystem::copy_file(source(entry), session.dir() + "/xdg/autostart/" +
                                                          std::filesystem::path(entry).filename().string());
        std::string path = dir_of(LUMARA_SERVER_PROGRAM) + ":" + dir_of(LUMARA_DESKTOP_PROGRAM) +
                           ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
        setenv("PATH", path.c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (session.dir() + "/xdg").c_str(), 1);
        unsetenv("XDG_CURRENT_DESKTOP");
        // The session's own runtime folder, as a login manager makes it.
        std::filesystem::create_directories(runtime());
        std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
    }
    std::string runtime() const { return session.dir() + "/run"; }
    // The started programs by name, each stopped with the session.
    std::vector<std::pair<pid_t, std::string>> login()
    {
        log = session.dir() + "/login.log";
        status = session.run(
            {"sh", "-c", "exec \"$0\" >\"$1\" 2>&1", source("tools/play-login"), log});
        auto started = started_programs(read_file(log));
        for (const auto &program : started)
            session.adopt(program.first);
        return started;
    }
    DesktopSession &session;
    std::string log;
    int status = -1;
};

TEST(Login, FreshAccountStartsNothingAndPaintsNothing)
{
    DesktopSession session(kWidth, kHeight);
    ASSERT_EQ(session.error(), "");
    LoginEntries entries(session);
    auto before = tree(session.home());

    auto started = entries.login();
    ASSERT_EQ(entries.status, 0) << read_file(entries.log);
    ASSERT_EQ(started.size(), 2u) << read_file(entries.log);

    // Both end at once, by themselves, and say nothing.
    for (const auto &program : started)
        EXPECT_TRUE(wait_until([&] { return !running(program.first); }, 5)) << program.second;
    sleep(1);  // room for anything that would come late
    std::istringstream lines(read_file(entries.log));
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.rfind("started ", 0), 0u) << "printed: " << line;
    RootCapture root;
    std::string why;
    EXPECT_FALSE(capture_root(&root, &why)) << "something was drawn on the root window";
    EXPECT_EQ(tree(session.home()), before);
}

TEST(Login, AccountThatUsedGtkLumaraGetsServerAndBridge)
{
    DesktopSession session(kWidth, kHeight);
    ASSERT_EQ(session.error(), "");
    LoginEntries entries(session);
    std::filesystem::create_directories(session.home() + "/.gnome2/Orvanta/gtk-lumara");

    auto started = entries.login();
    ASSERT_EQ(entries.status, 0) << read_file(entries.log);
    ASSERT_EQ(started.size(), 2u) << read_file(entries.log);
    EXPECT_EQ(started[0].second.rfind("lumara-desktop --login (", 0), 0u) << started[0].second;
    EXPECT_EQ(started[1].second.rfind("lumara-server --login --size auto (", 0), 0u) << started[1].second;

    // The server answers its user alone, on the socket in the runtime
    // folder, and both keep running.
    const std::string serving = "serving on " + entries.runtime() + "/lumara-server.sock, for this user alone";
    EXPECT_TRUE(wait_until([&] { return read_file(entries.log).find(serving) != std::string::npos; }, 20))
        << read_file(entries.log);
    for (const auto &program : started)
        EXPECT_TRUE(running(program.first)) << program.second << "\n" << read_file(entries.log);
}

}  // namespace
