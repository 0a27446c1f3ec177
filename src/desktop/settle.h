#pragma once

#include <X11/Xlib.h>

// What both modes of lumara-desktop do around their own work (passing the
// keys on, drawing them): act once a row of key changes has settled, and end
// with the X display.

struct Settle {
    void (*act)(void *data);
    void *data;
    unsigned pending;  // source id of the waiting act, 0 if none
};

// act runs once from the main loop, 50 ms after the last of a row of calls:
// gtk-lumara writes several keys one after another, and a monitor change
// arrives as several events.
void settle_later(Settle *settle);

// settle_later on every change of the background keys. False (said why)
// when they cannot be watched.
bool settle_on_key_changes(Settle *settle);

// A connection to display_name (null: $DISPLAY) that ends the process with
// status 0 when the X server goes, as a session's programs end with it.
// Events read on it go to on_event, if given. Null when the display cannot
// be opened.
Display *end_with_display(const char *display_name, void (*on_event)(XEvent *event, void *data),
                          void *data);
