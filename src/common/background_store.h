#pragma once

#include "background_keys.h"

#include <optional>
#include <string>

// Where the six background keys live, and the GSettings side of it.
//
// The rule: a build with GConf keeps the keys in GConf, a build without keeps
// them in our own GSettings schema (LUMARA_GSETTINGS_SCHEMA_ID, persisted by
// dconf). Both programs follow it, so whatever one writes the other reads.
// Tests may pick the store with LUMARA_KEY_STORE=gconf or gsettings; a value
// this build cannot follow gets one line on standard error and the build's
// own store. Each program reaches GConf its own way (gtk-lumara through
// gconftool-2, lumara-desktop through its GConf client); the GSettings store
// below is shared and runs in process, with no shell.

enum class KeyStore { Gconf, Gsettings };

#define LUMARA_KEY_STORE_ENV "LUMARA_KEY_STORE"

// Decided at the first call and the same for the rest of the process.
KeyStore background_key_store();
// "gconf" or "gsettings", as LUMARA_KEY_STORE spells them.
const char *key_store_name(KeyStore store);

// The GSettings store. Without the schema installed every key reads unset and
// every write fails, as with GConf's tool missing; one line on standard
// error says so. The first use in a process takes over what GConf kept in
// the home folder (below), once per account.

// The key's value as someone set it; nothing while it holds only the
// schema's default. draw_background reads "true" or "false".
std::optional<std::string> gsettings_read_key(BackgroundKey key);
// Sets the key and reads it back: true when it now holds value.
bool gsettings_write_key(BackgroundKey key, const std::string &value);
// Calls changed(data) from the main loop whenever one of the six keys
// changes. False without the schema.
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
