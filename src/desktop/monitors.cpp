#include "monitors.h"

#include <X11/extensions/Xrandr.h>

std::vector<Area> read_monitors(Display *display)
{
    std::vector<Area> monitors;
    int event_base, error_base, major = 0, minor = 0;
    // Asking an older server for monitors would be a protocol error.
    if (!XRRQueryExtension(display, &event_base, &error_base) ||
        !XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 5))
        return monitors;

    int count = 0;
    XRRMonitorInfo *info = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    if (!info)
        return monitors;
    for (int i = 0; i < count; ++i) {
        // A monitor without an area has nowhere to show a picture.
        if (info[i].width > 0 && info[i].height > 0)
            monitors.push_back({info[i].x, info[i].y, info[i].width, info[i].height});
    }
    XRRFreeMonitors(info);
    return monitors;
}

bool watch_monitor_layout(Display *display, int *event_base)
{
    int error_base;
    if (!XRRQueryExtension(display, event_base, &error_base))
        return false;
    XRRSelectInput(display, DefaultRootWindow(display), RRScreenChangeNotifyMask);
    return true;
}
