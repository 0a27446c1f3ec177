/*
 * Turns what a session says about itself in its environment into a DesktopKind, and converts kinds
 * to and from names. The list in XDG_CURRENT_DESKTOP and the session name both go through one name
 * table; after them, variables particular to one desktop decide, and the first answer ends the
 * search. Variables are read through the function passed in, so detection also works on values
 * other than this process's environment.
 */
#include "detect.h"

#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Known {
    const char *name;
    DesktopKind kind;
};

// Lower case. Budgie, Pantheon and Unity draw the background that GNOME's
// keys describe; Ubuntu announces its GNOME as "ubuntu:GNOME".
const Known kNames[] = {
    {"bare", DesktopKind::Bare},
    {"gnome", DesktopKind::Gnome},
    {"gnome-classic", DesktopKind::Gnome},
    {"gnome-flashback", DesktopKind::Gnome},
    {"ubuntu", DesktopKind::Gnome},
    {"unity", DesktopKind::Gnome},
    {"budgie", DesktopKind::Gnome},
    {"budgie-desktop", DesktopKind::Gnome},
    {"pantheon", DesktopKind::Gnome},
    {"mate", DesktopKind::Mate},
    {"cinnamon", DesktopKind::Cinnamon},
    {"x-cinnamon", DesktopKind::Cinnamon},
    {"cinnamon2d", DesktopKind::Cinnamon},
    {"cinnamon-wayland", DesktopKind::Cinnamon},
    {"xfce", DesktopKind::Xfce},
    {"xfce4", DesktopKind::Xfce},
    {"xubuntu", DesktopKind::Xfce},
    {"lxqt", DesktopKind::Lxqt},
    {"lubuntu", DesktopKind::Lxqt},
    {"sway", DesktopKind::Sway},
    {"kde", DesktopKind::Kde},
    {"kde-plasma", DesktopKind::Kde},
    {"plasma", DesktopKind::Kde},
    {"plasmawayland", DesktopKind::Kde},
    {"plasmax11", DesktopKind::Kde},
};

// Writes *out only on a match. Lowering is ASCII only, so the locale cannot change the result.
bool lookup(const std::string &name, DesktopKind *out)
{
    char *lower = g_ascii_strdown(name.c_str(), -1);
    bool found = false;
    for (const Known &known : kNames) {
        if (g_strcmp0(lower, known.name) == 0) {
            *out = known.kind;
            found = true;
            break;
        }
    }
    g_free(lower);
    return found;
}

bool set(const char *value)
{
    return value && *value;
}

// Strictly longer: a text that is nothing but the suffix does not match, so cutting the suffix off
// never leaves an empty name.
bool ends_with(const std::string &text, const std::string &end)
{
    return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// DESKTOP_SESSION names a session file, sometimes by its path, sometimes
// with the display system appended ("gnome-xorg", "ubuntu-wayland").
bool lookup_session(std::string session, DesktopKind *out)
{
    size_t slash = session.rfind('/');
    if (slash != std::string::npos)
        session.erase(0, slash + 1);
    // The whole name goes first because the table has entries that end in a suffix themselves,
    // such as "cinnamon-wayland". Otherwise one suffix is cut: "/usr/share/xsessions/gnome-xorg"
    // becomes "gnome-xorg", then "gnome".
    if (lookup(session, out))
        return true;
    for (const char *suffix : {"-xorg", "-wayland", "-x11"}) {
        if (ends_with(session, suffix))
            return lookup(session.substr(0, session.size() - strlen(suffix)), out);
    }
    return false;
}

}  // namespace

DesktopKind detect_desktop(const EnvLookup &env)
{
    DesktopKind kind;
    if (const char *current = env("XDG_CURRENT_DESKTOP")) {
        std::string list = current;
        size_t start = 0;
        // With "ubuntu:GNOME" (12 characters) the names start at 0 and 7, then start becomes 13
        // and the loop ends. An empty list or a trailing colon gives an empty name, which is
        // skipped.
        while (start <= list.size()) {
            size_t colon = list.find(':', start);
            if (colon == std::string::npos)
                colon = list.size();
            std::string name = list.substr(start, colon - start);
            // "bare" is this program's own word, not a session's.
            if (!name.empty() && lookup(name, &kind) && kind != DesktopKind::Bare)
                return kind;
            start = colon + 1;
        }
    }
    const char *session = env("DESKTOP_SESSION");
    if (set(session) && lookup_session(session, &kind) && kind != DesktopKind::Bare)
        return kind;
    const char *kde = env("KDE_FULL_SESSION");
    // This one must say "true", in any case; for the three variables below, any non-empty value is
    // enough.
    if (set(kde) && g_ascii_strcasecmp(kde, "true") == 0)
        return DesktopKind::Kde;
    if (set(env("MATE_DESKTOP_SESSION_ID")))
        return DesktopKind::Mate;
    if (set(env("GNOME_DESKTOP_SESSION_ID")))
        return DesktopKind::Gnome;
    if (set(env("SWAYSOCK")))
        return DesktopKind::Sway;
    return DesktopKind::Bare;
}

DesktopKind detect_desktop()
{
    return detect_desktop([](const char *name) -> const char * { return getenv(name); });
}

const char *desktop_name(DesktopKind kind)
{
    switch (kind) {
    case DesktopKind::Bare: return "bare";
    case DesktopKind::Gnome: return "gnome";
    case DesktopKind::Mate: return "mate";
    case DesktopKind::Cinnamon: return "cinnamon";
    case DesktopKind::Xfce: return "xfce";
    case DesktopKind::Lxqt: return "lxqt";
    case DesktopKind::Sway: return "sway";
    case DesktopKind::Kde: return "kde";
    }
    // Reached only by a value outside the enumerators.
    return "bare";
}

// Unlike detect_desktop, this accepts "bare", so a user can ask for it. The null test must come
// first, as lookup builds a std::string from name.
bool parse_desktop_name(const char *name, DesktopKind *out)
{
    return name && lookup(name, out);
}
