#include "session.h"

#include "key_store.h"
#include "wait.h"

#include <X11/Xlib.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace lumara_test {

std::string read_ready_line(int fd, double timeout_s)
{
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char c;
        if (read(fd, &c, 1) != 1 || c == '\n')
            break;
        line += c;
    }
    return line;
}

namespace {

// Starts argv with descriptor 3 on a pipe and returns the first line it
// writes there, which it does once it is ready for clients.
std::string start_and_read_ready(const std::vector<std::string> &argv, const std::string &log,
                                 const Environment &env, pid_t *pid)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "";
    SpawnOptions options;
    options.env = env;
    options.out_path = options.err_path = log.empty() ? "/dev/null" : log;
    options.append = true;
    options.ready_fd = fds[1];
    *pid = spawn(argv, options);
    close(fds[1]);
    std::string line = *pid > 0 ? read_ready_line(fds[0], 15) : "";
    close(fds[0]);
    return line;
}

}  // namespace

const std::string &ProcessHome::path()
{
    static const std::string home = [] {
        std::string p = make_temp_dir("lumara-home");
        setenv("HOME", p.c_str(), 1);
        return p;
    }();
    return home;
}

void ProcessHome::reset()
{
    const std::string &home = path();
    // dconf's database outlives the cases of this process, as the GConf
    // daemon's does: its service keeps what it holds and would not write
    // again what its clients already hold.
    std::string dconf = home + "/.config/dconf", kept = home + ".dconf";
    bool keep = !gconf_store() && exists(dconf) && rename(dconf.c_str(), kept.c_str()) == 0;
    remove_tree(home);
    g_mkdir(home.c_str(), 0700);
    g_mkdir((home + "/.gnome2").c_str(), 0700);
    if (keep) {
        g_mkdir((home + "/.config").c_str(), 0700);
        rename(kept.c_str(), dconf.c_str());
    }
}

void ProcessHome::remove() { remove_tree(path()); }
std::string ProcessHome::conf_dir() { return path() + "/.gnome2/Orvanta"; }
std::string ProcessHome::store_dir() { return conf_dir() + "/gtk-lumara"; }

PrivateHome::PrivateHome(const std::string &dir) : path(dir + "/home")
{
    std::filesystem::create_directories(path + "/.config");
    std::filesystem::create_directories(dir + "/xdg");
    setenv("HOME", path.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (path + "/.config").c_str(), 1);
    // Only the system entries a test puts there, not this machine's.
    setenv("XDG_CONFIG_DIRS", (dir + "/xdg").c_str(), 1);
    // State, caches and the desktops' sockets under the private home, never
    // the machine's; set before a bus starts, which hands them on.
    unsetenv("XDG_STATE_HOME");
    unsetenv("XDG_CACHE_HOME");
    unsetenv("XDG_DATA_HOME");
    std::filesystem::create_directories(dir + "/run");
    chmod((dir + "/run").c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
}

XServer::XServer(int width, int height, const std::string &log)
{
    // Other X servers on the machine may take the display number this one
    // picked at the same moment: a few tries.
    std::string error;
    for (int attempt = 0; attempt < 3 && display_.empty(); attempt++)
        error = start(width, height, log);
    if (display_.empty())
        throw std::runtime_error(error);
}

XServer::~XServer() { stop(); }

void XServer::stop()
{
    if (keeper_)
        XCloseDisplay(static_cast<Display *>(keeper_));
    keeper_ = nullptr;
    stop_process_group(pid_, 2);
    pid_ = -1;
}

std::string XServer::start(int width, int height, const std::string &log)
{
    stop();
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // -noreset: the root pixmap a --once run leaves behind must survive the
    // moment when no client is connected.
    std::string number = start_and_read_ready(
        {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, log,
        {}, &pid_);
    if (number.empty())
        return "Xvfb did not report a display number" + (log.empty() ? "" : ": " + read_file(log));
    std::string display = ":" + number;
    Display *keeper = XOpenDisplay(display.c_str());
    // The machine's other X servers share the socket directory, and one of
    // them may hold the number this one picked and then gave up: ours is
    // the one of our size.
    if (!keeper || DisplayWidth(keeper, DefaultScreen(keeper)) != width ||
        DisplayHeight(keeper, DefaultScreen(keeper)) != height) {
        if (keeper)
            XCloseDisplay(keeper);
        return "cannot connect to our own Xvfb on " + display;
    }
    keeper_ = keeper;
    display_ = display;
    return "";
}

SessionBus::SessionBus(const Environment &env, const std::string &log)
{
    if (const char *old = getenv("DBUS_SESSION_BUS_ADDRESS"))
        old_address_ = old;
    address_ = start_and_read_ready({"dbus-daemon", "--session", "--nofork", "--print-address=3"},
                                    log, env, &pid_);
    if (address_.empty()) {
        stop_process_group(pid_, 2);
        throw std::runtime_error("dbus-daemon did not start" +
                                 (log.empty() ? "" : ": " + read_file(log)));
    }
    auto home = env.find("HOME");
    keep_keys_in_home(home != env.end() ? home->second : "");
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

SessionBus::~SessionBus()
{
    // The GSettings store's dconf talks over this process's shared session
    // connection, which by default ends the process when its bus goes away.
    if (!gconf_store()) {
        if (GDBusConnection *shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(shared, FALSE);
            g_object_unref(shared);
        }
    }
    keep_keys_in_home("");
    // gconfd and dconf's service follow the bus away once they lose it.
    stop_process_group(pid_, 2);
    if (old_address_.empty())
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        setenv("DBUS_SESSION_BUS_ADDRESS", old_address_.c_str(), 1);
}

PrivateSystemBus::PrivateSystemBus() : dir_("lumara-system-bus")
{
    if (const char *old = getenv("DBUS_SYSTEM_BUS_ADDRESS"))
        old_address_ = old;
    // The machine's system.conf would want root's policy files and a fixed
    // socket: this one lets anything of ours own and call any name.
    write_file(dir_.path + "/bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>session</type>\n"
               "  <listen>unix:dir=" + dir_.path + "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
               "  </policy>\n</busconfig>\n");
    const std::string log = dir_.path + "/bus.log";
    address_ = start_and_read_ready({"dbus-daemon", "--config-file=" + dir_.path + "/bus.conf", "--nofork",
                                     "--print-address=3"},
                                    log, {}, &pid_);
    if (address_.empty()) {
        stop_process_group(pid_, 2);
        throw std::runtime_error("the private system bus did not start: " + read_file(log));
    }
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateSystemBus::~PrivateSystemBus()
{
    stop_process_group(pid_, 2);
    if (old_address_.empty())
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    else
        setenv("DBUS_SYSTEM_BUS_ADDRESS", old_address_.c_str(), 1);
}

}  // namespace lumara_test
