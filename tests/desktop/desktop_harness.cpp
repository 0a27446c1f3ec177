#include "desktop_harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

const Rgb8 kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kYellow{255, 255, 0};

namespace {

std::vector<char *> argv_of(const std::vector<std::string> &argv)
{
    std::vector<char *> out;
    for (const auto &a : argv)
        out.push_back(const_cast<char *>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

[[noreturn]] void exec_or_die(const std::vector<std::string> &argv)
{
    auto args = argv_of(argv);
    execvp(args[0], args.data());
    fprintf(stderr, "cannot run %s: %s\n", args[0], strerror(errno));
    _exit(127);
}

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

bool group_alive(pid_t group)
{
    return kill(-group, 0) == 0;
}

// Reaps our own children so a stopped group really disappears.
void reap()
{
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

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

int trapped_error = 0;
int trap_x_error(Display *, XErrorEvent *event)
{
    trapped_error = event->error_code;
    return 0;
}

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
    unsetenv("XAUTHORITY");
    unsetenv("DBUS_SESSION_BUS_PID");
    if (start_x())
        start_bus();
}

DesktopSession::~DesktopSession()
{
    for (pid_t group : groups_)
        stop_group(group);
    stop_group(bus_);
    if (keeper_)
        XCloseDisplay(static_cast<Display *>(keeper_));
    stop_group(xvfb_);
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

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
        if (fds[1] != 3) {
            dup2(fds[1], 3);
            close(fds[1]);
        }
        redirect_output(dir_ + "/" + log);
        exec_or_die(argv);
    }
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
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t DesktopSession::spawn(const std::vector<std::string> &argv, const std::string &log_path)
{
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        redirect_output(log_path);
        exec_or_die(argv);
    }
    if (pid > 0) {
        setpgid(pid, pid);
        groups_.push_back(pid);
    }
    return pid;
}

void DesktopSession::adopt(pid_t group)
{
    groups_.push_back(group);
}

bool DesktopSession::set_key(const std::string &name, const std::string &value)
{
    return run({"gconftool-2", "--type", "string", "--set", "/desktop/gnome/background/" + name,
                value}) == 0;
}

std::string DesktopSession::get_key(const std::string &name)
{
    std::string out;
    if (run({"gconftool-2", "--get", "/desktop/gnome/background/" + name}, &out) != 0)
        return "";
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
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
