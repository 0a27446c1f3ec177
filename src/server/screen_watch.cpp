#include "screen_parts.h"

#include <cstdlib>

namespace lumara {

ScreenSize larger_screen(const ScreenSize &a, const ScreenSize &b)
{
    return static_cast<long>(b.width) * b.height > static_cast<long>(a.width) * a.height ? b : a;
}

static bool read_source(ScreenWatch *watch, ScreenSize *size, std::string *error)
{
    switch (watch->source) {
    case ScreenSource::sway:
        return sway_read(watch, size, error);
    case ScreenSource::mutter:
        return mutter_read(watch, size, error);
    case ScreenSource::wayland:
        return wayland_read(watch, size, error);
    case ScreenSource::x11:
        return x11_read(watch, size, error);
    }
    return false;
}

void screen_watch_reread(ScreenWatch *watch)
{
    ScreenSize size;
    std::string error;
    // A source that answers nothing for the moment (every output off, or
    // in the middle of a change) leaves the last size in place.
    if (!read_source(watch, &size, &error) || size.width <= 0)
        return;
    std::function<void(const ScreenSize &)> changed;
    {
        std::lock_guard<std::mutex> g(watch->lock);
        if (size.width == watch->last.width && size.height == watch->last.height)
            return;
        watch->last = size;
        changed = watch->changed;
    }
    if (changed)
        changed(size);
}

static bool have(const char *name)
{
    const char *v = std::getenv(name);
    return v && *v;
}

// The sources that know the physical pixels come first; XWayland's RandR
// only shows the desktop's logical size, so it is the last resort.
static bool open_source(ScreenWatch *watch, ScreenSize *size, std::string *source, std::string *error)
{
    std::string why;
    if (have("SWAYSOCK") && sway_open(watch, size, &why)) {
        watch->source = ScreenSource::sway;
        *source = "sway's IPC";
        return true;
    }
    if (mutter_open(watch, size, &why)) {
        watch->source = ScreenSource::mutter;
        *source = "GNOME's Mutter DisplayConfig";
        return true;
    }
    const bool wayland = have("WAYLAND_DISPLAY");
    if (wayland && wayland_open(watch, true, size, &why)) {
        watch->source = ScreenSource::wayland;
        *source = "the Wayland compositor's outputs";
        return true;
    }
    if (x11_open(watch, size, &why)) {
        watch->source = ScreenSource::x11;
        *source = wayland ? "XWayland's RandR (the desktop's logical size)" : "X11 RandR";
        return true;
    }
    *error = why.empty() ? "no display or compositor tells the screen's size" : why;
    return false;
}

ScreenWatch *screen_watch_open(ScreenSize *size, std::string *source, std::string *error)
{
    auto *watch = new ScreenWatch;
    watch->context = g_main_context_new();
    watch->loop = g_main_loop_new(watch->context, FALSE);
    // D-Bus signals are delivered to the context current when they are
    // subscribed to: the watch's own.
    g_main_context_push_thread_default(watch->context);
    const bool found = open_source(watch, size, source, error);
    g_main_context_pop_thread_default(watch->context);
    if (!found) {
        screen_watch_close(watch);
        return nullptr;
    }
    watch->last = *size;
    return watch;
}

void screen_watch_follow(ScreenWatch *watch, std::function<void(const ScreenSize &)> changed)
{
    {
        std::lock_guard<std::mutex> g(watch->lock);
        watch->changed = std::move(changed);
    }
    watch->thread = std::thread([watch] {
        g_main_context_push_thread_default(watch->context);
        g_main_loop_run(watch->loop);
        g_main_context_pop_thread_default(watch->context);
    });
}

void screen_watch_close(ScreenWatch *watch)
{
    if (!watch)
        return;
    if (watch->thread.joinable()) {
        // Through the loop itself: a quit before the thread reached
        // g_main_loop_run would be lost.
        GSource *stop = g_idle_source_new();
        g_source_set_callback(
            stop, [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop *>(loop));
                return G_SOURCE_REMOVE;
            },
            watch->loop, nullptr);
        g_source_attach(stop, watch->context);
        g_source_unref(stop);
        watch->thread.join();
    }
    sway_close(watch);
    mutter_close(watch);
    wayland_close(watch);
    x11_close(watch);
    g_main_loop_unref(watch->loop);
    g_main_context_unref(watch->context);
    delete watch;
}

} // namespace lumara
