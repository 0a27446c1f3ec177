#pragma once

#include <functional>

// The desktops lumara-desktop knows. Bare: nothing draws the background but
// lumara-desktop itself, on the X root window.
enum class DesktopKind { Bare, Gnome, Mate, Cinnamon, Xfce, Lxqt, Sway, Kde };

// Reads one environment variable; null when unset.
using EnvLookup = std::function<const char *(const char *name)>;

// The running desktop, the way sessions announce it: XDG_CURRENT_DESKTOP as
// a colon-separated list (the first name known wins, compared without
// regard to case), then DESKTOP_SESSION, KDE_FULL_SESSION,
// MATE_DESKTOP_SESSION_ID, GNOME_DESKTOP_SESSION_ID and SWAYSOCK; Bare when
// none of them names a desktop known here.
DesktopKind detect_desktop(const EnvLookup &env);

// The same with this process's environment.
DesktopKind detect_desktop();

// Lower-case name, as --desktop takes it: "bare", "gnome", "mate",
// "cinnamon", "xfce", "lxqt", "sway", "kde".
const char *desktop_name(DesktopKind kind);

// One desktop name as sessions spell it ("X-Cinnamon", "ubuntu", "XFCE",
// "plasma"...) or as desktop_name gives it; false for names not known here.
bool parse_desktop_name(const char *name, DesktopKind *out);
