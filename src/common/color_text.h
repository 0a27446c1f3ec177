#pragma once

#include <string>

// The one reading of a colour key ("primary_color", "secondary_color") that
// the window, the root drawer and every desktop writer share, so that a text
// one of them accepts is accepted by all and shows the same colour.
//
// Accepted: "#" and 3, 6, 9 or 12 hexadecimal digits, and the colour names
// of the X colour database ("DarkSlateGray", "dark slate gray", "red"), case
// and spaces as X ignores them. The names come from GDK's own table (Pango's
// copy of the X database), never from an X server: the bridge to a Wayland
// compositor has none to ask. Everything else is refused; "rgb:" and the
// other X colour spaces are not GNOME's key syntax.

// 16 bits per channel, hex digits widened by repeating them (#f80 is
// ffff 8888 0000), the way GDK widens them.
struct Rgb16 {
    unsigned r, g, b;
};

// False, with *out left alone, for any text that is no colour (null too).
bool read_color(const char *text, Rgb16 *out);

// The one line that says a key's text was refused; key is the key's name
// ("primary_color").
std::string color_refusal(const char *key, const char *text);

// A 16-bit channel as the 8 bits a screen shows, rounded.
unsigned color_channel_8bit(unsigned channel16);
