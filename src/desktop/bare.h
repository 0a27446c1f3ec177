#pragma once

// Draws the GNOME 2 background keys on the root window of the X display
// (display_name, null for $DISPLAY), where no desktop draws a background:
// once, or again after each change of the keys or of the monitors until the
// display ends. Nothing is drawn while nobody has set the keys, so a
// session's own root background stays. Returns the exit status.
int run_bare(bool once, const char *display_name);
