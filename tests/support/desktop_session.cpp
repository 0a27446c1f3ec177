/*
 * Gives a test its own X server and session bus, points this process's environment at them, and
 * reads back what the root window shows. The constructor clears inherited desktop variables, then
 * starts the server and after it the bus, so a server that fails leaves the bus unstarted. Process
 * groups from spawn and adopt gather in one list, which the destructor stops before it drops the
 * bus and the server. The capture functions hold no session: each opens its own connection to
 * whatever DISPLAY names at that moment.
 */
#include "desktop_session.h"

#include "programs.h"

// Ahead of Xlib, whose macros (None, Bool...) would break it.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace lumara_test {

// The schema for every program a desktop test starts.
static const bool schema_in_place = (use_test_schema(), true);

namespace {

// Error code of the last trapped X error. Real codes start at 1, so callers zero it before a
// request and read 0 as no error.
int trapped_error = 0;
// Xlib's default handler ends the process on a protocol error; this one notes the code and lets
// the caller go on.
int trap_x_error(Display *, XErrorEvent *event)
{
    trapped_error = event->error_code;
    return 0;
}

// Moves the mask down to bit 0 and scales the channel to 0-255. With mask 0xf800 the shift is 11
// and the mask becomes 31, so a channel of 16 gives 16 * 255 / 31 = 131.
int channel_value(unsigned long pixel, unsigned long mask)
{
    // A zero mask would never leave the loop below, as no set bit ever arrives.
    if (!mask)
        return 0;
    int shift = 0;
    while (!(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return static_cast<int>(((pixel >> shift) & mask) * 255 / mask);
}

// Returns 0, which is no valid pixmap id, when the property is absent or is not exactly one 32-bit
// PIXMAP value.
unsigned long pixmap_property(Display *display, const char *name)
{
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char *data = nullptr;
    unsigned long id = 0;
    // Xlib hands format 32 data back as an array of longs even where long has 64 bits, hence the
    // cast to unsigned long.
    if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, name, False),
                           0, 1, False, XA_PIXMAP, &type, &format, &items, &after,
                           &data) == Success &&
        data && type == XA_PIXMAP && format == 32 && items == 1)
        id = *reinterpret_cast<unsigned long *>(data);
    // Data may be allocated even when the type or count did not match, so it is freed outside that
    // test.
    if (data)
        XFree(data);
    return id;
}

}  // namespace

DesktopSession::DesktopSession(int width, int height) : width_(width), height_(height)
{
    home_ = PrivateHome(dir_.path).path;
    unsetenv("XDG_CURRENT_DESKTOP");
    // No desktop announced: lumara-desktop draws on the root unless told.
    for (const char *name : {"DESKTOP_SESSION", "KDE_FULL_SESSION", "MATE_DESKTOP_SESSION_ID",
                             "GNOME_DESKTOP_SESSION_ID", "SWAYSOCK"})
        unsetenv(name);
    unsetenv("XAUTHORITY");
    unsetenv("DBUS_SESSION_BUS_PID");
    // A failed start ends up in error_ and not as an exception, so a test has to look at error()
    // before it uses the session.
    try {
        x_ = std::make_unique<XServer>(width, height, dir_.path + "/xvfb.log");
        display_ = x_->display();
        setenv("DISPLAY", display_.c_str(), 1);
        bus_ = std::make_unique<SessionBus>(Environment{}, dir_.path + "/dbus.log");
    } catch (const std::exception &e) {
        error_ = e.what();
    }
}

DesktopSession::~DesktopSession()
{
    // Clients go while the server and bus still run, so they can finish in an orderly way.
    for (pid_t group : groups_)
        stop_process_group(group, 2);
    bus_.reset();
    x_.reset();
}

int DesktopSession::run(const std::vector<std::string> &argv, std::string *output)
{
    RunResult result = run_merged(argv);
    if (output)
        *output = result.out;
    return result.code();
}

pid_t DesktopSession::spawn(const std::vector<std::string> &argv, const std::string &log_path,
                            bool with_display)
{
    SpawnOptions options;
    if (!with_display)
        options.unset.push_back("DISPLAY");
    options.out_path = options.err_path = log_path;
    // Appending lets several programs, or one started again, share a log without wiping it.
    options.append = true;
    pid_t pid = lumara_test::spawn(argv, options);
    // Only a real pid is recorded for the destructor; the caller gets a failed one back and must
    // check it.
    if (pid > 0)
        groups_.push_back(pid);
    return pid;
}

// A desktop's program that does not end on SIGTERM would hang the test
// for good: after 10 s it is killed, and named. lumara-desktop must end on
// its own, as a session's end asks it to.
void DesktopSession::stop(pid_t group)
{
    // Read before stopping, because the /proc entry goes away with the process. Arguments there
    // are separated by NUL, so reading up to the first one gives the program's name.
    std::string command;
    std::ifstream cmdline("/proc/" + std::to_string(group) + "/cmdline");
    std::getline(cmdline, command, '\0');
    if (stop_process_group(group, 10))
        return;
    fprintf(stderr, "desktop session: %s (%d) did not end on SIGTERM within 10 s; killed\n",
            command.c_str(), static_cast<int>(group));
    if (command.find("lumara-desktop") != std::string::npos)
        ADD_FAILURE() << command << " did not end on SIGTERM within 10 s";
}

void DesktopSession::adopt(pid_t group)
{
    groups_.push_back(group);
}

bool DesktopSession::set_key(const std::string &name, const std::string &value)
{
    return set_background_key(name, value);
}

bool DesktopSession::set_bool_key(const std::string &name, bool value)
{
    return set_background_bool_key(name, value);
}

std::string DesktopSession::get_key(const std::string &name)
{
    return background_key(name);
}

bool root_window_pixel(int x, int y, Rgb8 *out)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    // Reading a window also returns visible parts of the windows over it, so the point must be
    // uncovered to show the background. It must also lie on the screen, since no error trap is set
    // here.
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

// Both ids are filled in before the pixmap is read, so they hold even when the read then fails.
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
        // Errors of earlier requests are delivered before the trap goes in. The trap is needed
        // because the property may name a pixmap already freed, or one smaller than the screen;
        // either makes XGetImage fail and leaves image null.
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
    // A pixmap carries no visual of its own, so its pixels are decoded with the masks of the
    // screen's default one.
    Visual *visual = DefaultVisual(display, DefaultScreen(display));
    capture->width = image->width;
    capture->height = image->height;
    // Filled row by row, the order RootCapture::at counts on: at width 4, (1, 2) is element 9.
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
    // Flushes out any late error while the trap is still in place; the handler is shared by the
    // whole process and has to be put back.
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return ok && !trapped_error;
}

}  // namespace lumara_test
