// X11: RandR's monitors, and its change events on the root window.
#include "screen_parts.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace lumara {

extern "C" {
static int ignore_x_error(Display *, XErrorEvent *)
{
    return 0;
}

// The X server went away (the session ended): the watch stops, the last
// size stays; without this Xlib would end the whole program.
static void x_connection_lost(Display *, void *data)
{
    auto *watch = static_cast<ScreenWatch *>(data);
    if (watch->x_events) {
        g_source_destroy(watch->x_events);
        g_source_unref(watch->x_events);
        watch->x_events = nullptr;
    }
    watch->x = nullptr;  // unusable now; left unclosed on purpose
}
}

static bool has_monitors(Display *dpy)
{
    int event_base, error_base, major = 0, minor = 0;
    return XRRQueryExtension(dpy, &event_base, &error_base) && XRRQueryVersion(dpy, &major, &minor)
        && (major > 1 || (major == 1 && minor >= 5));
}

static ScreenSize largest_of(Display *dpy)
{
    const Window root = DefaultRootWindow(dpy);
    ScreenSize best;
    if (has_monitors(dpy)) {
        int n = 0;
        XRRMonitorInfo *monitors = XRRGetMonitors(dpy, root, True, &n);
        for (int i = 0; monitors && i < n; i++)
            best = larger_screen(best, {monitors[i].width, monitors[i].height});
        if (monitors)
            XRRFreeMonitors(monitors);
    }
    if (best.width <= 0) {
        const int s = DefaultScreen(dpy);
        best = {DisplayWidth(dpy, s), DisplayHeight(dpy, s)};
    }
    return best;
}

static gboolean x_readable(gint, GIOCondition, gpointer data)
{
    auto *watch = static_cast<ScreenWatch *>(data);
    bool changed = false;
    // XPending reads the connection; the IO error handler may end it here.
    while (watch->x && XPending(watch->x) > 0) {
        XEvent ev;
        XNextEvent(watch->x, &ev);
        XRRUpdateConfiguration(&ev);
        // Monitors set or deleted (xrandr --setmonitor) come as a
        // ConfigureNotify of the root alone; outputs and modes as RandR's.
        if (ev.type == ConfigureNotify
            || (ev.type >= watch->randr_event_base && ev.type <= watch->randr_event_base + RRNotify))
            changed = true;
    }
    if (!watch->x)
        return G_SOURCE_REMOVE;
    if (changed)
        screen_watch_reread(watch);
    return G_SOURCE_CONTINUE;
}

bool x11_open(ScreenWatch *watch, ScreenSize *size, std::string *error)
{
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        *error = "cannot open the X display to find the screen's size";
        return false;
    }
    // Errors of our requests (an old server without some of RandR) must
    // not end the program.
    XSetErrorHandler(ignore_x_error);
    XSetIOErrorExitHandler(dpy, x_connection_lost, watch);
    watch->x = dpy;
    *size = largest_of(dpy);
    int error_base = 0;
    if (XRRQueryExtension(dpy, &watch->randr_event_base, &error_base)) {
        XSelectInput(dpy, DefaultRootWindow(dpy), StructureNotifyMask);
        XRRSelectInput(dpy, DefaultRootWindow(dpy),
                       RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        XFlush(dpy);
        watch->x_events = g_unix_fd_source_new(ConnectionNumber(dpy), G_IO_IN);
        g_source_set_callback(watch->x_events, G_SOURCE_FUNC(x_readable),
                              watch, nullptr);
        g_source_attach(watch->x_events, watch->context);
    }
    return true;
}

bool x11_read(ScreenWatch *watch, ScreenSize *size, std::string *error)
{
    if (!watch->x) {
        *error = "the X display is gone";
        return false;
    }
    *size = largest_of(watch->x);
    return true;
}

void x11_close(ScreenWatch *watch)
{
    if (watch->x_events) {
        g_source_destroy(watch->x_events);
        g_source_unref(watch->x_events);
        watch->x_events = nullptr;
    }
    if (watch->x) {
        XCloseDisplay(watch->x);
        watch->x = nullptr;
    }
}

} // namespace lumara
