#pragma once

#include "mirror_map.h"

#include <gio/gio.h>

#include <string>
#include <vector>

// The session bus name of the running plasmashell, KDE Plasma's desktop.
extern const char kPlasmashellName[];

// A JavaScript string literal holding text (UTF-8), in single quotes. Only
// printable ASCII is written as it is; quotes, backslashes and every other
// character (line breaks, U+2028 and U+2029, non-ASCII) are escaped, so no
// value can end the literal or the line it is on. False when text is not
// valid UTF-8.
bool js_string_literal(const std::string &text, std::string *literal);

// The script that gives every desktop containment Plasma has (every screen,
// every activity) the settings of writes (schema "plasma"). Empty when
// writes hold none; false with *error when a value cannot be put in it.
bool plasma_script(const std::vector<DesktopWrite> &writes, std::string *script,
                   std::string *error);

enum class PlasmaResult {
    Done,      // Plasma ran the script, or there was nothing to give it
    Absent,    // plasmashell is not on the session bus (yet)
    NotReady,  // plasmashell is on the bus but has not made its desktops yet
    Refused,   // Plasma refused it (widgets locked, a script error): *error says why
};

// What the script answers when Plasma has no desktop to give the settings.
extern const char kPlasmaNotReady[];

// Hands writes to the running plasmashell through its evaluateScript call
// on the session bus.
PlasmaResult write_plasma(GDBusConnection *bus, const std::vector<DesktopWrite> &writes,
                          std::string *error);
