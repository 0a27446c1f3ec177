// What the units of the screen watch share: the watch itself and each
// source's way in. Each source reads the largest monitor once at opening,
// then attaches to the watch's main context what tells it of changes.
#pragma once

#include "screen_watch.h"

#include <glib.h>
#include <glib-unix.h>

#include <mutex>
#include <thread>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _XDisplay Display;
struct wl_display;

namespace lumara {

struct WaylandOutputs;

enum class ScreenSource { sway, mutter, wayland, x11 };

struct ScreenWatch {
    ScreenSource source = ScreenSource::x11;
    GMainContext *context = nullptr;
    GMainLoop *loop = nullptr;
    std::thread thread;
    std::mutex lock;  // guards changed and last
    std::function<void(const ScreenSize &)> changed;
    ScreenSize last;

    std::string sway_socket;
    int sway_fd = -1;  // the connection that hears of output changes
    GSource *sway_events = nullptr;
    WaylandOutputs *wayland = nullptr;  // sway's bell when it has no output event, or the source
    GDBusConnection *bus = nullptr;
    unsigned mutter_signal = 0;
    Display *x = nullptr;
    int randr_event_base = 0;
    GSource *x_events = nullptr;
};

// Reads the source again and tells the watch's user if the size changed.
void screen_watch_reread(ScreenWatch *watch);

// The larger of two sizes by area.
ScreenSize larger_screen(const ScreenSize &a, const ScreenSize &b);

// Each source: open reads once and starts watching (in watch->context);
// read reads again; close lets go. open returns false, and leaves nothing
// behind, when its source is not there.
bool sway_open(ScreenWatch *watch, ScreenSize *size, std::string *error);
bool sway_read(ScreenWatch *watch, ScreenSize *size, std::string *error);
void sway_close(ScreenWatch *watch);

bool mutter_open(ScreenWatch *watch, ScreenSize *size, std::string *error);
bool mutter_read(ScreenWatch *watch, ScreenSize *size, std::string *error);
void mutter_close(ScreenWatch *watch);

// wl_output: each output's mode in physical pixels and its turn. With
// as_source false it only rings screen_watch_reread on a change.
bool wayland_open(ScreenWatch *watch, bool as_source, ScreenSize *size, std::string *error);
bool wayland_read(ScreenWatch *watch, ScreenSize *size, std::string *error);
void wayland_close(ScreenWatch *watch);

bool x11_open(ScreenWatch *watch, ScreenSize *size, std::string *error);
bool x11_read(ScreenWatch *watch, ScreenSize *size, std::string *error);
void x11_close(ScreenWatch *watch);

} // namespace lumara
