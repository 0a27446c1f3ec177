/*
 * Gives a test a desktop of its own: a temporary home, an Xvfb server and a D-Bus session bus, all
 * reached through environment variables set in the test's own process and inherited by what it
 * starts. The order matters: directories and variables come first, then the X server, then the
 * bus, and the destructor takes them down from the clients back to the server. Programs lead their
 * own process groups when spawned, so they can be signalled together with their children. The
 * remaining functions let a test read the root window and its advertised pixmap, make pictures of
 * known content or size, and measure a process through /proc.
 */
#include "desktop_harness.h"

// Ahead of Xlib, whose macros (None, Bool...) would break it.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

const Rgb8 kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kYellow{255, 255, 0};


// The GSettings store's schema as compiled into the build tree, for every
// program a test starts; a run may point elsewhere (an installed one).
static const bool schema_dir_set =
    (setenv("GSETTINGS_SCHEMA_DIR", LUMARA_TEST_SCHEMA_DIR, 0), true);

namespace {

// The pointers borrow the strings of argv, which must outlive the result. The closing null pointer
// is how execvp finds the end.
std::vector<char *> argv_of(const std::vector<std::string> &argv)
{
    std::vector<char *> out;
    for (const auto &a : argv)
        out.push_back(const_cast<char *>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// For a forked child: execvp returns only when it fails. _exit then leaves without running the
// exit handlers and stream flushes copied from the parent, and 127 is the status shells give for a
// command that cannot be run.
[[noreturn]] void exec_or_die(const std::vector<std::string> &argv)
{
    auto args = argv_of(argv);
    execvp(args[0], args.data());
    fprintf(stderr, "cannot run %s: %s\n", args[0], strerror(errno));
    _exit(127);
}

// Also for the child, between fork and exec. Appending lets both streams, and several programs
// given the same log, write without overwriting each other.
void redirect_output(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        _exit(126);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
}

// One line from fd, waiting at most seconds for it.
std::string read_line(int fd, double seconds)
{
    // Reads byte by byte so that nothing after the newline is taken from the pipe. On end of file
    // or timeout the caller gets what had arrived, perhaps nothing, and callers here take an empty
    // line as failure.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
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

// Signal 0 delivers nothing and just asks whether the group exists. An ended child not yet waited
// for still counts, which is why stop_group reaps while it waits.
bool group_alive(pid_t group)
{
    return kill(-group, 0) == 0;
}

// Reaps our own children so a stopped group really disappears.
void reap()
{
    // Collects whichever child has ended, so code that still wants a particular child's status
    // must wait for it before this runs.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Allows 40 rounds of 50 ms, about 2 s, before SIGKILL. The guard on group matters: kill with -0
// would signal the test's own group, and a failed fork's -1 would turn into process 1.
void stop_group(pid_t group)
{
    if (group <= 0 || !group_alive(group))
        return;
    kill(-group, SIGTERM);
    for (int i = 0; i < 40 && group_alive(group); ++i) {
        reap();
        usleep(50000);
    }
    if (group_alive(group))
        kill(-group, SIGKILL);
    reap();
}

// Xlib's default handler ends the program on an error. Callers clear this variable, install the
// handler below, make their request and then look here; it is shared, so one such stretch must end
// before another begins.
int trapped_error = 0;
int trap_x_error(Display *, XErrorEvent *event)
{
    trapped_error = event->error_code;
    return 0;
}

// Moves the mask down to bit 0 and scales the channel to 0..255. With mask 0xf800 and pixel 0x8000
// the shift is 11 and the mask becomes 31, so 16 * 255 / 31 gives 131. An empty mask has to return
// first, or the loop would never find a set bit.
int channel_value(unsigned long pixel, unsigned long mask)
{
    if (!mask)
        return 0;
    int shift = 0;
    while (!(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return static_cast<int>(((pixel >> shift) & mask) * 255 / mask);
}

// Gives 0, which is no valid pixmap, when the property is absent or not a single 32-bit PIXMAP.
// Xlib hands out format 32 items as unsigned long, even where that is 64 bits wide, hence the type
// of the cast.
unsigned long pixmap_property(Display *display, const char *name)
{
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char *data = nullptr;
    unsigned long id = 0;
    if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, name, False),
                           0, 1, False, XA_PIXMAP, &type, &format, &items, &after,
                           &data) == Success &&
        data && type == XA_PIXMAP && format == 32 && items == 1)
        id = *reinterpret_cast<unsigned long *>(data);
    if (data)
        XFree(data);
    return id;
}

}  // namespace

// Does not throw for a missing server or bus: the reason is left in error_. The variables are set
// for the whole test process, so two sessions alive at once would overwrite each other's.
DesktopSession::DesktopSession(int width, int height) : width_(width), height_(height)
{
    char pattern[] = "/tmp/lumara-desktop-test.XXXXXX";
    if (!mkdtemp(pattern)) {
        error_ = "cannot create a temporary directory";
        return;
    }
    dir_ = pattern;
    home_ = dir_ + "/home";
    std::filesystem::create_directories(home_ + "/.config");
    std::filesystem::create_directories(dir_ + "/xdg");
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
    // Only the system entries a test puts there, not this machine's.
    setenv("XDG_CONFIG_DIRS", (dir_ + "/xdg").c_str(), 1);
    unsetenv("XDG_CURRENT_DESKTOP");
    // State, caches and the desktops' sockets under the private home, never
    // the machine's; set before the bus starts, which hands them on.
    unsetenv("XDG_STATE_HOME");
    unsetenv("XDG_CACHE_HOME");
    unsetenv("XDG_DATA_HOME");
    // No desktop announced: lumara-desktop draws on the root unless told.
    for (const char *name : {"DESKTOP_SESSION", "KDE_FULL_SESSION", "MATE_DESKTOP_SESSION_ID",
                             "GNOME_DESKTOP_SESSION_ID", "SWAYSOCK"})
        unsetenv(name);
    std::filesystem::create_directories(dir_ + "/run");
    // The XDG base directory rules want this directory open to its owner alone, and programs may
    // refuse or complain about it otherwise.
    chmod((dir_ + "/run").c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    unsetenv("XAUTHORITY");
    unsetenv("DBUS_SESSION_BUS_PID");
    // The bus starts second so that it inherits DISPLAY, which start_x sets, and passes it on to
    // services it launches.
    if (start_x())
        start_bus();
}

// Clients go before the bus and server they use. The keeper connection is closed while Xvfb still
// runs, because closing it on a dead server would raise an Xlib I/O error, which ends the process.
// The directory goes last, since the programs log into it.
DesktopSession::~DesktopSession()
{
    for (pid_t group : groups_)
        stop_group(group);
    stop_group(bus_);
    if (keeper_)
        XCloseDisplay(static_cast<Display *>(keeper_));
    stop_group(xvfb_);
    if (!dir_.empty()) {
        // The overload taking an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

// Starts a program that reports a line on descriptor 3, the number named in its arguments. On
// success the caller owns *read_fd and must close it; on -1 it is left unset if the pipe failed.
pid_t DesktopSession::start_with_fd(const std::vector<std::string> &argv, int *read_fd,
                                    const char *log)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        close(fds[0]);
        // If the pipe already landed on 3, dup2 would change nothing and the close would then shut
        // the very descriptor the program needs.
        if (fds[1] != 3) {
            dup2(fds[1], 3);
            close(fds[1]);
        }
        redirect_output(dir_ + "/" + log);
        exec_or_die(argv);
    }
    // While the parent held a write end, a program that died early would not produce end of file,
    // and read_line would sit out its whole timeout.
    close(fds[1]);
    *read_fd = fds[0];
    return pid;
}

bool DesktopSession::start_x()
{
    int fd;
    std::string screen = std::to_string(width_) + "x" + std::to_string(height_) + "x24";
    // -noreset: the root pixmap a --once run leaves behind must survive the
    // moment when no client is connected.
    xvfb_ = start_with_fd({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp",
                           "-noreset"},
                          &fd, "xvfb.log");
    if (xvfb_ < 0) {
        error_ = "cannot start Xvfb";
        return false;
    }
    // Xvfb picks a free display number and writes it once it is ready, so this line is also the
    // wait for the server. A reported 99 becomes the display ":99".
    std::string number = read_line(fd, 15);
    close(fd);
    if (number.empty()) {
        error_ = "Xvfb did not report a display number: " + read_text(dir_ + "/xvfb.log");
        return false;
    }
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
    keeper_ = XOpenDisplay(display_.c_str());
    if (!keeper_) {
        error_ = "cannot connect to Xvfb on " + display_;
        return false;
    }
    return true;
}

bool DesktopSession::start_bus()
{
    int fd;
    // With --nofork the daemon keeps the pid returned here, so stop_group can reach it through
    // bus_.
    bus_ = start_with_fd({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, &fd,
                         "dbus.log");
    std::string address = bus_ < 0 ? "" : read_line(fd, 15);
    if (bus_ >= 0)
        close(fd);
    if (address.empty()) {
        error_ = "cannot start a D-Bus session bus: " + read_text(dir_ + "/dbus.log");
        return false;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    return true;
}

int DesktopSession::run(const std::vector<std::string> &argv, std::string *output)
{
    // A file, not a pipe: programs started in the background by argv keep
    // their output open long after argv itself is done.
    std::string out_path = dir_ + "/run.out";
    // redirect_output appends, so the last run's text would otherwise show up in this one's. A
    // background program left by an earlier run keeps writing to the unlinked file, out of the
    // way.
    unlink(out_path.c_str());
    pid_t pid = fork();
    if (pid == 0) {
        redirect_output(out_path);
        exec_or_die(argv);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    if (output)
        *output = read_text(out_path);
    // Follows the shell's convention: a program killed by signal 9 gives 137. The -1 above means
    // that it could not be started or waited for.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t DesktopSession::spawn(const std::vector<std::string> &argv, const std::string &log_path,
                            bool with_display)
{
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (!with_display)
            unsetenv("DISPLAY");
        redirect_output(log_path);
        exec_or_die(argv);
    }
    if (pid > 0) {
        // Parent and child both set the group, so it exists before either goes on, whichever runs
        // first. Without the parent's call, an immediate stop could signal a group not yet made.
        setpgid(pid, pid);
        groups_.push_back(pid);
    }
    return pid;
}

// A desktop's program that does not end on SIGTERM would hang the test
// for good: after 10 s it is killed, and named. lumara-desktop must end on
// its own, as a session's end asks it to.
void DesktopSession::stop(pid_t group)
{
    // Read before the signal, since an ended process no longer shows its arguments. They are
    // separated by NUL bytes, so this takes the program's name alone.
    std::string command;
    std::ifstream cmdline("/proc/" + std::to_string(group) + "/cmdline");
    std::getline(cmdline, command, '\0');
    kill(-group, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits for the group's leader; the other members get the signal but are not waited for. 0
    // means still running, while -1, for a process that is not our child, ends the loop at once.
    while (waitpid(group, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            fprintf(stderr, "desktop harness: %s (%d) did not end on SIGTERM within 10 s; killed\n",
                    command.c_str(), static_cast<int>(group));
            if (command.find("lumara-desktop") != std::string::npos)
                ADD_FAILURE() << command << " did not end on SIGTERM within 10 s";
            kill(-group, SIGKILL);
            waitpid(group, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// For a group started by other means than spawn: the destructor will stop it along with the rest.
// The number must be a process group's, not just any pid.
void DesktopSession::adopt(pid_t group)
{
    groups_.push_back(group);
}

// A non-empty variable wins over the build's choice. The key functions compare with "gsettings"
// alone, so any other value sends them to gconftool-2.
std::string key_store()
{
    const char *store = getenv("LUMARA_KEY_STORE");
    if (store && *store)
        return store;
#ifdef LUMARA_HAVE_GCONF
    return "gconf";
#else
    return "gsettings";
#endif
}

namespace {

// Where dconf keeps a key of our schema: "primary_color" is
// /org/orvanta/lumara/background/primary-color.
std::string dconf_path(std::string name)
{
    std::replace(name.begin(), name.end(), '_', '-');
    return "/org/orvanta/lumara/background/" + name;
}

std::string printed(GVariant *value)
{
    // A new GVariant has a floating reference; sinking it makes the unref below release it. The
    // printed text is in GVariant notation, so the string zoom comes out as 'zoom' with its
    // quotes, the form dconf write parses.
    g_variant_ref_sink(value);
    char *text = g_variant_print(value, FALSE);
    std::string result = text;
    g_free(text);
    g_variant_unref(value);
    return result;
}

}  // namespace

bool DesktopSession::set_key(const std::string &name, const std::string &value)
{
    if (key_store() == "gsettings")
        return run({"dconf", "write", dconf_path(name),
                    printed(g_variant_new_string(value.c_str()))}) == 0;
    return run({"gconftool-2", "--type", "string", "--set", "/desktop/gnome/background/" + name,
                value}) == 0;
}

bool DesktopSession::set_bool_key(const std::string &name, bool value)
{
    if (key_store() == "gsettings")
        return run({"dconf", "write", dconf_path(name), value ? "true" : "false"}) == 0;
    return run({"gconftool-2", "--type", "bool", "--set", "/desktop/gnome/background/" + name,
                value ? "true" : "false"}) == 0;
}

// An empty result may mean a failed command, an unset key, an empty string or a value neither
// string nor boolean. Booleans come back as "true" or "false" from both stores.
std::string DesktopSession::get_key(const std::string &name)
{
    std::string out;
    bool gsettings = key_store() == "gsettings";
    int status = gsettings ? run({"dconf", "read", dconf_path(name)}, &out)
                           : run({"gconftool-2", "--get", "/desktop/gnome/background/" + name}, &out);
    if (status != 0)
        return "";
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    if (!gsettings || out.empty())
        return out;
    // dconf prints GVariant notation, so 'zoom' has to be parsed to lose its quotes and escapes.
    // The gconf value was returned above as printed.
    GVariant *value = g_variant_parse(nullptr, out.c_str(), nullptr, nullptr, nullptr);
    if (!value)
        return "";
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                           ? g_variant_get_string(value, nullptr)
                           : g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)
                                 ? (g_variant_get_boolean(value) ? "true" : "false")
                                 : "";
    g_variant_unref(value);
    return text;
}

// Reads what the root window shows, where capture_root reads the pixmap it advertises. The point
// must lie on the screen: no error trap is set here, and Xlib's default handler would end the
// test.
bool root_window_pixel(int x, int y, Rgb8 *out)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    XImage *image =
        XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image) {
        Visual *visual = DefaultVisual(display, DefaultScreen(display));
        unsigned long p = XGetPixel(image, 0, 0);
        *out = {channel_value(p, visual->red_mask), channel_value(p, visual->green_mask),
                channel_value(p, visual->blue_mask)};
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return image != nullptr;
}

bool capture_root(RootCapture *capture, std::string *error)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        *error = "cannot open the display";
        return false;
    }
    capture->xroot_id = pixmap_property(display, "_XROOTPMAP_ID");
    capture->esetroot_id = pixmap_property(display, "ESETROOT_PMAP_ID");
    XImage *image = nullptr;
    if (capture->xroot_id) {
        // The property may outlive its pixmap, so the read is trapped. This sync lets errors of
        // earlier requests reach the old handler, and the one after the read brings in its own
        // errors before that handler returns. A pixmap smaller than the screen fails too, as
        // XGetImage refuses an area outside it.
        XSync(display, False);
        trapped_error = 0;
        XErrorHandler previous = XSetErrorHandler(trap_x_error);
        int screen = DefaultScreen(display);
        image = XGetImage(display, capture->xroot_id, 0, 0, DisplayWidth(display, screen),
                          DisplayHeight(display, screen), AllPlanes, ZPixmap);
        XSync(display, False);
        XSetErrorHandler(previous);
    }
    if (!image) {
        *error = capture->xroot_id ? "cannot read the pixmap in _XROOTPMAP_ID"
                                   : "_XROOTPMAP_ID is not set";
        XCloseDisplay(display);
        return false;
    }
    Visual *visual = DefaultVisual(display, DefaultScreen(display));
    capture->width = image->width;
    capture->height = image->height;
    // Pixels are stored row by row, so (x, y) is found at y * width + x. Clearing first lets one
    // capture be reused.
    capture->pixels.clear();
    for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
            unsigned long p = XGetPixel(image, x, y);
            capture->pixels.push_back({channel_value(p, visual->red_mask),
                                       channel_value(p, visual->green_mask),
                                       channel_value(p, visual->blue_mask)});
        }
    }
    XDestroyImage(image);
    XCloseDisplay(display);
    return true;
}

// Asks the server for the geometry and takes an error as absence, with the same sync and handler
// order as capture_root. A window's id would pass as well, since the request accepts any drawable.
bool pixmap_exists(unsigned long id)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    XSync(display, False);
    trapped_error = 0;
    XErrorHandler previous = XSetErrorHandler(trap_x_error);
    Window root;
    int x, y;
    unsigned int w, h, border, depth;
    Status ok = XGetGeometry(display, id, &root, &x, &y, &w, &h, &border, &depth);
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return ok && !trapped_error;
}

// The tolerance is inclusive and applies to each channel by itself: with 2, a red of 253 is near
// 255 and 252 is not.
bool near(Rgb8 a, Rgb8 b, int tolerance)
{
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

std::string to_string(Rgb8 c)
{
    char text[16];
    snprintf(text, sizeof text, "#%02x%02x%02x", c.r & 0xff, c.g & 0xff, c.b & 0xff);
    return text;
}

// The condition is tried before the clock, so it can succeed even with 0 seconds, and once more
// after the deadline, so a result that arrived during the last sleep still counts. It may run many
// times and should bear repeating.
bool wait_for(const std::function<bool()> &cond, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A file that cannot be opened reads as empty text. Reading to the end, without asking for the
// size first, also suits /proc files, which report a size of 0.
std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_text(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

// The split is 10 pixels from the left and the top of a 40 by 30 picture, so the fields differ in
// size as well as colour: red 10x10, green 30x10, blue 10x20, yellow 30x20. A mirrored, turned or
// wrongly cropped result can be told from the right one.
bool write_quadrant_png(const std::string &path)
{
    GdkPixbuf *pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 40, 30);
    if (!pixbuf)
        return false;
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guchar *pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 40; ++x) {
            Rgb8 c = y < 10 ? (x < 10 ? kRed : kGreen) : (x < 10 ? kBlue : kYellow);
            // Rows may be padded beyond 40 * 3 bytes, so each is reached through the stride.
            guchar *p = pixels + y * stride + x * 3;
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
    }
    gboolean ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    return ok;
}

namespace {

// Takes over the caller's reference and releases it whether or not saving worked. Null gives
// false, so a failed allocation or scaling can be passed straight in.
bool save_pixbuf(GdkPixbuf *pixbuf, const std::string &path, const char *type)
{
    if (!pixbuf)
        return false;
    GError *error = nullptr;
    // Flat colours stay within a step or two of themselves in a JPEG this good.
    gboolean ok = g_strcmp0(type, "jpeg") == 0
                      ? gdk_pixbuf_save(pixbuf, path.c_str(), type, &error, "quality", "95",
                                        nullptr)
                      : gdk_pixbuf_save(pixbuf, path.c_str(), type, &error, nullptr);
    if (error)
        g_error_free(error);
    g_object_unref(pixbuf);
    return ok;
}

// PNG stores its numbers with the highest byte first: 300 becomes 00 00 01 2c.
void put_be32(std::string *out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back(static_cast<char>((value >> shift) & 0xff));
}

// One PNG chunk: length, type, data and the CRC of type and data.
std::string png_chunk(const char *type, const std::string &data)
{
    std::string chunk;
    // The length counts the data alone, without type or CRC, so a chunk is always 12 bytes longer
    // than its data. An empty IEND is exactly those 12.
    put_be32(&chunk, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    chunk += body;
    put_be32(&chunk, static_cast<uint32_t>(
                         crc32(0, reinterpret_cast<const Bytef *>(body.data()), body.size())));
    return chunk;
}

const char kPngSignature[] = "\x89PNG\r\n\x1a\n";
const std::string kPngEnd = png_chunk("IEND", "");

}  // namespace

// The file at path is first a small PNG whatever type says, then is loaded and overwritten in the
// wanted format. Nearest-neighbour scaling adds no blended colours at the borders: factor 10 gives
// 400x300, split at 100.
bool write_quadrant_picture(const std::string &path, const char *type, int factor)
{
    if (!write_quadrant_png(path))
        return false;
    GdkPixbuf *small = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
    if (!small)
        return false;
    GdkPixbuf *large = gdk_pixbuf_scale_simple(small, gdk_pixbuf_get_width(small) * factor,
                                               gdk_pixbuf_get_height(small) * factor,
                                               GDK_INTERP_NEAREST);
    g_object_unref(small);
    return save_pixbuf(large, path, type);
}

bool write_solid_picture(const std::string &path, const char *type, int width, int height,
                         Rgb8 colour)
{
    GdkPixbuf *pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    if (!pixbuf)
        return false;
    // The fill colour is packed as red, green, blue, alpha from the top byte down, so green is
    // 0x00ff00ff.
    gdk_pixbuf_fill(pixbuf, (static_cast<guint32>(colour.r) << 24) |
                                (static_cast<guint32>(colour.g) << 16) |
                                (static_cast<guint32>(colour.b) << 8) | 0xff);
    return save_pixbuf(pixbuf, path, type);
}

bool write_noise_picture(const std::string &path, const char *type, int width, int height)
{
    GdkPixbuf *pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    if (!pixbuf)
        return false;
    // The fixed seed makes the same picture on each run. Random bytes hardly compress, so a PNG of
    // it stays about as large as its raw pixels.
    GRand *rand = g_rand_new_with_seed(42);
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guchar *pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * 3; ++x)
            pixels[y * stride + x] = static_cast<guchar>(g_rand_int(rand));
    g_rand_free(rand);
    return save_pixbuf(pixbuf, path, type);
}

bool write_png_bomb(const std::string &path, int width, int height)
{
    std::string header;
    put_be32(&header, static_cast<uint32_t>(width));
    put_be32(&header, static_cast<uint32_t>(height));
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, not interlaced

    // Enough rows to get a decoder going; the rest of the picture is missing.
    const size_t rows = 16;
    // Each row starts with a filter byte, 0 for none, before its three bytes per pixel: at width
    // 1000 the 16 rows take 16 * 3001 = 48016 bytes, whatever height the header claims.
    std::string raw(rows * (1 + static_cast<size_t>(width) * 3), '\0');
    uLongf packed_size = compressBound(raw.size());
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef *>(&packed[0]), &packed_size,
                  reinterpret_cast<const Bytef *>(raw.data()), raw.size(), 9) != Z_OK)
        return false;
    // compress2 has put the real length into packed_size; the rest of the worst-case buffer must
    // not end up in the chunk.
    packed.resize(packed_size);

    return write_text(path, std::string(kPngSignature, 8) + png_chunk("IHDR", header) +
                                png_chunk("IDAT", packed) + kPngEnd);
}

// Makes a valid picture of exactly total_bytes by putting one large chunk of zeros ahead of IEND.
// When total_bytes is too small for that, it returns false and leaves the plain picture at path.
bool write_padded_png(const std::string &path, long total_bytes)
{
    if (!write_quadrant_png(path))
        return false;
    std::string png = read_text(path);
    if (png.size() < 8 + kPngEnd.size())
        return false;
    std::string head = png.substr(0, png.size() - kPngEnd.size());
    // Lower case first letter: ancillary, safe to skip; lower case third:
    // private to us.
    const char type[] = "lmPd";
    // The 12 bytes are the padding chunk's own length, type and CRC. With a head of 100 bytes and
    // the 12 of IEND, a total of 1000000 leaves 999876 for padding.
    long padding = total_bytes - static_cast<long>(head.size()) - 12 -
                   static_cast<long>(kPngEnd.size());
    if (padding < 0)
        return false;
    std::string chunk_start;
    put_be32(&chunk_start, static_cast<uint32_t>(padding));
    chunk_start += type;
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(type), 4);
    // The checksum is carried on over one reused block, so memory stays at 1 MiB however large the
    // file. The last step takes just what is left: 2.5 MiB goes as 1, 1 and 0.5.
    std::string zeros(1 << 20, '\0');
    for (long left = padding; left > 0; left -= static_cast<long>(zeros.size()))
        crc = crc32(crc, reinterpret_cast<const Bytef *>(zeros.data()),
                    static_cast<uInt>(std::min<long>(left, zeros.size())));
    std::string chunk_end;
    put_be32(&chunk_end, static_cast<uint32_t>(crc));
    chunk_end += kPngEnd;

    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0)
        return false;
    // Seeking past the padding leaves a gap that reads as zeros, matching the checksum, without
    // writing it. That depends on O_TRUNC above: old bytes of the first PNG must not remain there.
    off_t after_padding = static_cast<off_t>(head.size() + chunk_start.size() + padding);
    bool ok = write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
              write(fd, chunk_start.data(), chunk_start.size()) ==
                  static_cast<ssize_t>(chunk_start.size()) &&
              lseek(fd, after_padding, SEEK_SET) == after_padding &&
              write(fd, chunk_end.data(), chunk_end.size()) ==
                  static_cast<ssize_t>(chunk_end.size());
    // close comes first in the condition so that it runs even after a failed write, and its own
    // result can report a late write error.
    return close(fd) == 0 && ok;
}

// The beginning of the picture survives and its end is lost; an odd size rounds down, 1001 to 500.
bool cut_in_half(const std::string &path)
{
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    if (error)
        return false;
    std::filesystem::resize_file(path, size / 2, error);
    return !error;
}

// VmHWM is the largest resident size the process has had so far, in kB. A process that is gone, or
// has ended but not been waited for, has no such line and gives -1.
long peak_memory_kb(pid_t pid)
{
    std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// User and system time of the process in clock ticks, whose length sysconf(_SC_CLK_TCK) tells;
// time spent by its children is not in these two fields. Compare two readings to see whether a
// program is idle.
long cpu_ticks(pid_t pid)
{
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold spaces; the fields after it do not.
    size_t end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos)
        return -1;
    // Skips the parenthesis and the space after it, so the first word read is the state, field 3.
    std::istringstream fields(stat.substr(end_of_name + 2));
    std::string field;
    long utime = 0, stime = 0;
    // After the name: state is field 3, utime 14 and stime 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return utime + stime;
}

// The kernel lists children under the thread that started them, so every thread's list is read.
// Grandchildren are not included, and a process that is gone gives an empty result.
std::vector<pid_t> child_processes(pid_t pid)
{
    std::vector<pid_t> children;
    std::error_code error;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto &task : std::filesystem::directory_iterator(tasks, error)) {
        std::istringstream list(read_text(task.path().string() + "/children"));
        pid_t child;
        while (list >> child)
            children.push_back(child);
    }
    return children;
}

// A set LUMARA_TEST_INSTALLED is taken as an installation prefix: /usr gives
// /usr/bin/lumara-desktop. Unset or empty, the path of the built program is used.
std::string desktop_program_under_test(const char *built)
{
    const char *prefix = getenv("LUMARA_TEST_INSTALLED");
    if (prefix && *prefix)
        return std::string(prefix) + "/bin/lumara-desktop";
    return built;
}
