#pragma once
// The six background keys in whichever store holds them: the one way both
// programs read, write and watch them. Nothing outside background_store*.cpp
// knows which store it is.
//
// The rule: a build with GConf keeps the keys in GConf, a build without keeps
// them in our own GSettings schema (LUMARA_GSETTINGS_SCHEMA_ID, persisted by
// dconf). Both programs follow it, so whatever one writes the other reads.
// Tests may pick the store with LUMARA_KEY_STORE=gconf or gsettings; a value
// this build cannot follow gets one line on standard error and the build's
// own store.
//
// GConf is reached for one key at a time through its tool, gconftool-2, run
// by the shell, with the command lines gtk-lumara has always run. Following
// the keys needs what the tool cannot give (values a user set apart from
// schema defaults, a failure apart from an unset key, word of changes), so
// reading them all and watching go through GConf's client. The GSettings
// store runs in process, with no shell.

#include "account.h"
#include "background_keys.h"

#include <optional>
#include <string>

// One key's value: nothing while it is unset, or when the store gave no
// answer. A boolean reads "true" or "false". GConf's tool leaves its answer
// in LUMARA_GCONF_QUERY_FILE under the home folder, overwritten each time.
std::optional<std::string> read_background_key(BackgroundKey key);

// What a write lets reach the terminal when the store is reached through a
// command: the command's own messages (Shown); the same, after the whole
// command line printed on standard output without a newline and unflushed,
// so that it appears with the next flushed message (Echoed); or nothing
// (Quiet). The GSettings store runs no command and prints nothing.
enum class WriteOutput { Shown, Echoed, Quiet };

// Sets one key; true when the store took the value. A caller that must know
// the desktop now sees it (a locked key reads back its old value) reads it
// back.
bool write_background_key(BackgroundKey key, const std::string &value,
                          WriteOutput output = WriteOutput::Shown);

// Every key as someone set it: unset keys and schema defaults have no value.
// False (said why on standard error) when the store cannot be asked: then
// nothing is known, and nothing must be taken for unset.
bool read_background_values(BackgroundValues *values);

// Calls changed(data) from the main loop after any of the six keys changed.
// False (said why on standard error) when the keys cannot be watched.
bool watch_background_keys(void (*changed)(void *data), void *data);

// The tool's answer file of the GConf store, under the home folder.
#define LUMARA_GCONF_QUERY_FILE LUMARA_SETTINGS_FOLDER "/tmpfile.txt"

// Which store: for the messages that name it, and for tests of one store.
enum class KeyStore { Gconf, Gsettings };
#define LUMARA_KEY_STORE_ENV "LUMARA_KEY_STORE"
// Decided at the first call and the same for the rest of the process.
KeyStore background_key_store();
// "gconf" or "gsettings", as LUMARA_KEY_STORE spells them.
const char *key_store_name(KeyStore store);
// The name the store's own messages start with: the program's.
const char *key_store_program_name();
