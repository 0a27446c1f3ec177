// Where --size auto learns the screen: the largest monitor's size in
// physical pixels, from the session's own display configuration (sway's
// IPC, GNOME's Mutter, any Wayland compositor's outputs, X11 RandR), and
// its changes as they happen, without a timer: the watch sleeps in poll()
// until the source says something changed.
#pragma once

#include "sizes.h"

#include <functional>
#include <string>

typedef struct _GVariant GVariant;

namespace lumara {

struct ScreenWatch;

// Asks the session's sources in turn and keeps the first that answers;
// *source names it for the start-up line. null with a reason when none
// answers (no display and no compositor).
ScreenWatch *screen_watch_open(ScreenSize *size, std::string *source, std::string *error);

// From now on changed() is called, on the watch's own thread, with each new
// largest monitor. A source that goes away leaves the last size in place.
void screen_watch_follow(ScreenWatch *watch, std::function<void(const ScreenSize &)> changed);

// Stops the thread; no changed() after this returns. null is fine.
void screen_watch_close(ScreenWatch *watch);

// The readers of the sources' answers, kept apart for the tests.
// sway's GET_OUTPUTS reply (JSON): the largest active output's current
// mode, turned as the output shows it; false with a reason for a reply
// that is no list of outputs, or has no active one.
bool sway_outputs_largest(const std::string &json, ScreenSize *out, std::string *error);
// Mutter's GetCurrentState reply: the largest monitor's current mode that
// a logical monitor shows, turned as it shows it.
bool mutter_state_largest(GVariant *state, ScreenSize *out, std::string *error);

} // namespace lumara
