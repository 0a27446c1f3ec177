/*
 * Folds bursts of calls into one delayed act and ties the process to an X connection, both through
 * GLib's main loop. Each call replaces the waiting timer, so the act runs only after a pause. The
 * timers and watches keep plain pointers, so a Settle must outlive them.
 */
#include "settle.h"
#include "keys.h"

#include <glib.h>

#include <cstdlib>

namespace {

gboolean settled(gpointer data)
{
    auto *settle = static_cast<Settle *>(data);
    // Cleared before the act runs, so an act that calls settle_later starts a new timer and does
    // not try to remove this one.
    settle->pending = 0;
    settle->act(settle->data);
    return G_SOURCE_REMOVE;
}

void on_key_changed(void *data)
{
    settle_later(static_cast<Settle *>(data));
}

struct DisplayWatch {
    Display *display;
    void (*on_event)(XEvent *event, void *data);
    void *data;
};

int on_display_lost(Display *)
{
    exit(0);
}

gboolean on_display_readable(GIOChannel *, GIOCondition, gpointer data)
{
    auto *watch = static_cast<DisplayWatch *>(data);
    XEvent event;
    // Drains all that Xlib has queued: events already read into its queue would not make the
    // socket readable again.
    while (XPending(watch->display)) {
        XNextEvent(watch->display, &event);
        if (watch->on_event)
            watch->on_event(&event, watch->data);
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

void settle_later(Settle *settle)
{
    if (settle->pending)
        g_source_remove(settle->pending);
    settle->pending = g_timeout_add(50, settled, settle);
}

bool settle_on_key_changes(Settle *settle)
{
    return watch_background_keys(on_key_changed, settle);
}

Display *end_with_display(const char *display_name, void (*on_event)(XEvent *event, void *data),
                          void *data)
{
    Display *display = XOpenDisplay(display_name);
    if (!display)
        return nullptr;
    XSetIOErrorHandler(on_display_lost);
    // Lives as long as the process, as the connection does.
    auto *watch = new DisplayWatch{display, on_event, data};
    GIOChannel *channel = g_io_channel_unix_new(ConnectionNumber(display));
    g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                   on_display_readable, watch);
    g_io_channel_unref(channel);
    return display;
}
