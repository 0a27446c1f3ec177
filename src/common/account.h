// Whether this account has used gtk-lumara: the one answer the login entries
// of all three programs go by. They are installed for every account of the
// machine; only an account whose settings folder gtk-lumara made wants a
// server, a bridge or a wallpaper from us.
#pragma once

#include <string>

// The settings folder gtk-lumara makes at its first start, under the home
// folder; a string literal, so that paths can be built on it at compile time.
#define LUMARA_SETTINGS_FOLDER ".gnome2/Orvanta"

namespace lumara {

// $HOME when it is an absolute path, else the password database's home when
// that is one; "" otherwise.
std::string home_folder();

// Whether the settings folder is there (a link to a folder counts).
bool account_used_gtk_lumara();

} // namespace lumara
