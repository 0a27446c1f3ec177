#pragma once

#include "background_store.h"

#include <optional>
#include <string>

// The GSettings backend of the key store (background_store.h): our own schema,
// persisted by dconf, reached in process.

// The GSettings store. Without the schema installed every key reads unset and
// every write fails, as with GConf's tool missing; one line on standard
// error says so. The first use in a process takes over what GConf kept in
// the home folder (below), once per account.

// The key's value as someone set it; nothing while it holds only the
// schema's default. draw_background reads "true" or "false".
std::optional<std::string> gsettings_read_key(BackgroundKey key);
// Sets the key and reads it back: true when it now holds value.
bool gsettings_write_key(BackgroundKey key, const std::string &value);
// Every key as someone set it. dconf's files can always be read, so this is
// never false; without the schema every key reads unset.
bool gsettings_read_values(BackgroundValues *values);
// Calls changed(data) from the main loop whenever one of the six keys
// changes. False without the schema, said on standard error.
bool gsettings_watch_keys(void (*changed)(void *data), void *data);

// Taking over from GConf. GConf keeps the keys a user set in
// ~/.gconf/desktop/gnome/background/%gconf.xml. When none of the six keys
// has a value in GSettings and LUMARA_GSETTINGS_IMPORTED_KEY is unset, the
// values found there are written to GSettings and the marker is set. GConf's
// file is only read.

// What one GConf folder file holds for the six keys.
struct GconfHomeValues {
    std::optional<std::string> values[kBackgroundKeyCount];
};

// Largest GConf folder file read; a bigger one is refused.
constexpr long kGconfHomeFileLimit = 1 << 20;

// Parses a GConf folder file strictly. False with *error on anything that is
// not well-formed GConf XML (a NUL or another control character XML forbids
// anywhere, also as a character reference; a second root element); entries
// of other keys or of unexpected types are skipped.
bool parse_gconf_home_file(const char *text, long length, GconfHomeValues *values,
                           std::string *error);
// Reads path: a regular file only (not followed when a link), opened without
// blocking, at most kGconfHomeFileLimit bytes. A missing file is false with
// *error empty.
bool read_gconf_home_file(const std::string &path, GconfHomeValues *values, std::string *error);
// ~/.gconf/desktop/gnome/background/%gconf.xml
std::string gconf_home_file();
