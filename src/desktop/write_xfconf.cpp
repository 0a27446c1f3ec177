/*
 * Finds where xfdesktop keeps its wallpaper settings and writes new ones there through xfconfd on
 * the session bus. read_xfce_screen takes the outputs and the workspace count from the X server,
 * read_xfce_backdrops joins them with the property names xfconfd already holds into a list of
 * backdrop paths, and write_xfconf sets the writes under those paths. The steps share no state:
 * the caller carries the screen and the paths from one to the next. The bus calls block, each for
 * at most kCallTimeoutMs.
 */
#include "write_xfconf.h"
#include "glib_holders.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

// The extern declaration in the header gives this const external linkage; without it the name
// would stay local to this source.
const char kXfconfName[] = "org.xfce.Xfconf";

namespace {

const char kXfconfPath[] = "/org/xfce/Xfconf";
const char kXfconfInterface[] = "org.xfce.Xfconf";
const char kChannel[] = "xfce4-desktop";
const int kCallTimeoutMs = 10000;
// What xfconfd answers for a fresh account's channel.
const char kPropertyNotFound[] = "org.xfce.Xfconf.Error.PropertyNotFound";
const char kChannelNotFound[] = "org.xfce.Xfconf.Error.ChannelNotFound";

struct VariantDeleter {
    // unique_ptr skips its deleter for null, so the empty reply of a failed call can be held as it
    // is.
    void operator()(GVariant *v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

int workspace_count(Display *display)
{
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char *data = nullptr;
    int count = 1;
    // Xlib hands over format 32 items as unsigned long, even where that is eight bytes wide, hence
    // the cast below. A property that is missing or of another type leaves the count at 1.
    if (XGetWindowProperty(display, DefaultRootWindow(display),
                           XInternAtom(display, "_NET_NUMBER_OF_DESKTOPS", False), 0, 1, False,
                           XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
        data && type == XA_CARDINAL && format == 32 && items == 1)
        count = static_cast<int>(*reinterpret_cast<unsigned long *>(data));
    if (data)
        XFree(data);
    // Each workspace can become a path of its own with its own bus calls, so the count is bounded:
    // 0 gives 1, and 200 gives 64.
    return std::max(1, std::min(count, 64));
}

// "/backdrop/screen0/monitorX/workspace3/last-image" → the part before the
// last slash, when it has that shape.
bool backdrop_path_of(const std::string &name, std::string *path)
{
    if (name.rfind("/backdrop/screen", 0) != 0)
        return false;
    size_t last = name.rfind('/');
    // Starting one before the last slash makes a property name after the workspace necessary:
    // /backdrop/screen0/monitorX/workspace3 alone does not match. The prefix test above guarantees
    // a slash, so last - 1 cannot wrap.
    size_t workspace = name.rfind("/workspace", last - 1);
    size_t monitor = name.find("/monitor");
    if (last == std::string::npos || workspace == std::string::npos ||
        monitor == std::string::npos || monitor > workspace)
        return false;
    *path = name.substr(0, last);
    return true;
}

// The result is a floating reference, which the container it is put into takes over; the caller
// must not unref it as well.
GVariant *to_variant(const DesktopValue &value)
{
    switch (value.type) {
    case DesktopValue::Type::String: return g_variant_new_string(value.text.c_str());
    case DesktopValue::Type::Int: return g_variant_new_int32(value.number);
    case DesktopValue::Type::Boolean: return g_variant_new_boolean(value.flag);
    case DesktopValue::Type::Doubles: {
        // xfconf keeps arrays as arrays of variants.
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("av"));
        for (double d : value.doubles)
            g_variant_builder_add(&builder, "v", g_variant_new_double(d));
        return g_variant_builder_end(&builder);
    }
    }
    return nullptr;
}

VariantPtr call(GDBusConnection *bus, const char *method, GVariant *parameters,
                const char *reply_type, std::string *error)
{
    GError *gerror = nullptr;
    // GDBus takes over parameters when they are floating, so callers pass a fresh g_variant_new
    // and keep nothing. A null reply_type accepts an answer of any type.
    GVariant *reply = g_dbus_connection_call_sync(
        bus, kXfconfName, kXfconfPath, kXfconfInterface, method, parameters,
        reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
        nullptr, &gerror);
    if (!reply) {
        // Frees gerror at the end of the block, after its message has been copied into *error.
        GErrorPtr owner(gerror);
        *error = std::string("xfconfd: ") + method + ": " + gerror->message;
    }
    return VariantPtr(reply);
}

// The property names of GetAllProperties' answer, and the workspace mode
// where it is set.
void backdrop_names(GVariant *all, std::vector<std::string> *names, bool *single_mode,
                    int *single_number)
{
    GVariantIter *iter;
    const char *name;
    GVariant *value;
    g_variant_get(all, "(a{sv})", &iter);
    // The loop releases value before each next round, so leaving it early would leak one. name
    // points into all and is copied by push_back.
    while (g_variant_iter_loop(iter, "{&sv}", &name, &value)) {
        names->push_back(name);
        // A mode or number that is absent or of another type leaves the caller's default
        // untouched.
        if (g_str_equal(name, "/backdrop/single-workspace-mode") &&
            g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
            *single_mode = g_variant_get_boolean(value);
        if (g_str_equal(name, "/backdrop/single-workspace-number") &&
            g_variant_is_of_type(value, G_VARIANT_TYPE_INT32))
            *single_number = std::max(0, g_variant_get_int32(value));
    }
    g_variant_iter_free(iter);
}

}  // namespace

XfceScreen read_xfce_screen(const char *display_name)
{
    XfceScreen screen;
    Display *display = XOpenDisplay(display_name);
    if (!display)
        return screen;
    // Set before RandR is asked, so a server without it still gives its workspaces, with no
    // outputs.
    screen.workspaces = workspace_count(display);
    int event_base, error_base;
    if (XRRQueryExtension(display, &event_base, &error_base)) {
        XRRScreenResources *resources =
            XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
        for (int i = 0; resources && i < resources->noutput; ++i) {
            XRROutputInfo *info = XRRGetOutputInfo(display, resources, resources->outputs[i]);
            // An output can be connected but switched off; it then has no CRTC and is left out.
            if (info && info->connection == RR_Connected && info->crtc)
                screen.outputs.push_back(info->name);
            if (info)
                XRRFreeOutputInfo(info);
        }
        if (resources)
            XRRFreeScreenResources(resources);
    }
    XCloseDisplay(display);
    return screen;
}

std::vector<std::string> xfce_backdrop_paths(const std::vector<std::string> &property_names,
                                             const XfceScreen &screen, bool single_workspace_mode,
                                             int single_workspace_number)
{
    std::vector<std::string> paths;
    std::set<std::string> seen, monitors;
    for (const auto &name : property_names) {
        std::string path;
        // Several properties share one path: workspace0/last-image and workspace0/image-style
        // under the same monitor give a single entry.
        if (backdrop_path_of(name, &path) && seen.insert(path).second) {
            paths.push_back(path);
            monitors.insert(path.substr(0, path.rfind("/workspace")));
        }
    }
    std::sort(paths.begin(), paths.end());
    for (const auto &output : screen.outputs) {
        std::string monitor = "/backdrop/screen0/monitor" + output;
        // A monitor with any existing path gets no further ones. With four workspaces outside
        // single-workspace mode, an eDP-1 that has only workspace0 stays at that one path, while a
        // new HDMI-1 gets workspace0 to workspace3.
        if (monitors.count(monitor))
            continue;
        if (single_workspace_mode) {
            paths.push_back(monitor + "/workspace" + std::to_string(single_workspace_number));
        } else {
            for (int w = 0; w < screen.workspaces; ++w)
                paths.push_back(monitor + "/workspace" + std::to_string(w));
        }
    }
    return paths;
}

bool xfconf_available(GDBusConnection *bus)
{
    // A running xfconfd settles it with the first question. When it is not running, or that call
    // fails, the second asks whether the bus could start it. The type of the reply shows which
    // question was answered.
    for (const char *method : {"NameHasOwner", "ListActivatableNames"}) {
        GVariant *parameters = g_str_equal(method, "NameHasOwner")
                                   ? g_variant_new("(s)", kXfconfName)
                                   : nullptr;
        VariantPtr reply(g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
            nullptr));
        if (!reply)
            continue;
        if (g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(b)"))) {
            gboolean owned;
            g_variant_get(reply.get(), "(b)", &owned);
            if (owned)
                return true;
        } else if (g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(as)"))) {
            VariantPtr names(g_variant_get_child_value(reply.get(), 0));
            // The array is newly allocated but its strings belong to names, so only the array is
            // freed, and names has to outlive the search.
            const char **list = g_variant_get_strv(names.get(), nullptr);
            bool found = list && g_strv_contains(list, kXfconfName);
            g_free(list);
            if (found)
                return true;
        }
    }
    return false;
}

bool read_xfce_backdrops(GDBusConnection *bus, const XfceScreen &screen, XfceBackdrops *backdrops,
                         std::string *error)
{
    std::vector<std::string> names;
    bool single_mode = true;  // xfdesktop 4.18's default
    int single_number = 0;
    GError *gerror = nullptr;
    // Not made through call, which keeps only the message: the error's D-Bus name is needed to
    // tell a fresh channel from a real failure.
    VariantPtr all(g_dbus_connection_call_sync(
        bus, kXfconfName, kXfconfPath, kXfconfInterface, "GetAllProperties",
        g_variant_new("(ss)", kChannel, "/backdrop"), G_VARIANT_TYPE("(a{sv})"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &gerror));
    if (!all) {
        GErrorPtr owner(gerror);
        // Null when the error did not come from the other side of the bus, as with a local
        // timeout; that is a failure. The two not-found errors go on with no names, so the paths
        // then come from the screen alone.
        GStr remote(g_dbus_error_get_remote_error(gerror));
        if (!remote || (!g_str_equal(remote.get(), kPropertyNotFound) &&
                        !g_str_equal(remote.get(), kChannelNotFound))) {
            *error = std::string("xfconfd: GetAllProperties: ") + gerror->message;
            return false;
        }
    } else {
        backdrop_names(all.get(), &names, &single_mode, &single_number);
    }
    backdrops->paths = xfce_backdrop_paths(names, screen, single_mode, single_number);
    // An empty screen adds no paths, so the second call counts just those that exist already. With
    // one for eDP-1 and a new HDMI-1 in single-workspace mode, 2 > 1 sets created.
    backdrops->created = backdrops->paths.size() >
                         xfce_backdrop_paths(names, XfceScreen(), single_mode, single_number).size();
    if (backdrops->paths.empty()) {
        *error = "xfce4-desktop has no backdrop paths and no connected output was found";
        return false;
    }
    return true;
}

bool write_xfconf(GDBusConnection *bus, const std::vector<DesktopWrite> &writes,
                  const std::vector<std::string> &paths, std::string *error)
{
    // The picture last: xfdesktop redraws on each property, and by then the
    // style and colours it is drawn with are in place.
    std::vector<const DesktopWrite *> ordered;
    // ordered points into writes, which stays unchanged during the call. Apart from moving the
    // picture to the end, the given order is kept.
    for (const auto &write : writes) {
        if (write.key != "last-image")
            ordered.push_back(&write);
    }
    for (const auto &write : writes) {
        if (write.key == "last-image")
            ordered.push_back(&write);
    }
    for (const auto &path : paths) {
        // Nothing is rolled back: when a call fails, the settings and paths before it keep their
        // new values. An empty list of paths succeeds without a call.
        for (const DesktopWrite *write : ordered) {
            std::string property = path + "/" + write->key;
            // to_variant runs anew for each path because the call uses up the value it is given.
            if (!call(bus, "SetProperty",
                      g_variant_new("(ssv)", kChannel, property.c_str(), to_variant(write->value)),
                      nullptr, error))
                return false;
        }
    }
    return true;
}
