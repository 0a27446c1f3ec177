#pragma once
// The desktop background keys in the store a test runs against: GConf's,
// through the real gconftool-2, or the GSettings store, through dconf's own
// tool. Either way a key goes by its name among the background keys
// ("picture_filename"); where each store keeps it is worked out here alone.

#include "processes.h"

#include <string>

namespace lumara_test {

// LUMARA_KEY_STORE ("gconf" or "gsettings"), else the build's own store.
std::string key_store();
bool gconf_store();

extern const char kBackgroundSchema[];  // the GSettings store's schema id

// "picture_filename" as GConf names it: /desktop/gnome/background/picture_filename.
std::string gconf_key_path(const std::string &name);
// As our GSettings schema names it: picture-filename.
std::string gsettings_key(const std::string &name);
// Where dconf keeps it: /org/orvanta/lumara/background/picture-filename.
std::string dconf_key_path(const std::string &name);
// Back to the key's name from each store's.
std::string key_name_of_gsettings_key(const std::string &key);
std::string key_name_of_gconf_path(const std::string &path);

// dconf keeps the GSettings store in a HOME's ~/.config: the one given to
// the session bus of the test, else this process's.
void keep_keys_in_home(const std::string &home);

// What a session bus gets for programs started with home as HOME. dconf's
// clients read the GSettings store from their own HOME and its service
// writes it in the bus's, so the bus has theirs, as in a real session;
// GConf's daemon keeps the bus's own, which it can always write.
Environment bus_environment_for_home(const std::string &home);

// "" when the key is unset or cannot be read; a boolean as "true" or "false".
std::string background_key(const std::string &name);
bool set_background_key(const std::string &name, const std::string &value);
bool set_background_bool_key(const std::string &name, bool value);

}  // namespace lumara_test
