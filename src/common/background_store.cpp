// Which store holds the keys, and each call handed to it: the only place
// that asks.
#include "background_store.h"
#include "background_store_gsettings.h"
#ifdef LUMARA_HAVE_GCONF
#include "background_store_gconf.h"
#endif

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

KeyStore build_store()
{
#ifdef LUMARA_HAVE_GCONF
    return KeyStore::Gconf;
#else
    return KeyStore::Gsettings;
#endif
}

// An unset or empty variable falls to the build's own store without a message. "gsettings" is
// followed in either build, while "gconf" is followed only where GConf is compiled in. For
// "dconf", neither strcmp matches, so the last message names it and the build's own store is used.
KeyStore choose_store()
{
    KeyStore own = build_store();
    const char *asked = getenv(LUMARA_KEY_STORE_ENV);
    if (!asked || !*asked)
        return own;
    if (strcmp(asked, "gsettings") == 0)
        return KeyStore::Gsettings;
    if (strcmp(asked, "gconf") == 0) {
        if (own == KeyStore::Gconf)
            return KeyStore::Gconf;
        fprintf(stderr, "%s: " LUMARA_KEY_STORE_ENV "=gconf, but this build has no GConf; "
                "using %s\n", key_store_program_name(), key_store_name(own));
        return own;
    }
    fprintf(stderr, "%s: unknown " LUMARA_KEY_STORE_ENV " '%s' (gconf or gsettings); using %s\n",
            key_store_program_name(), asked, key_store_name(own));
    return own;
}

// Goes through background_key_store(), so the first read, write or watch is what settles the
// store. A build without GConf gets false here, which is why the callers' empty branches still end
// at the GSettings call.
bool in_gconf()
{
    return background_key_store() == KeyStore::Gconf;
}

}  // namespace

const char *key_store_program_name()
{
    // GLib gives null until a program name has been set, and a null must not reach the "%s" of the
    // messages.
    const char *name = g_get_prgname();
    return name ? name : "lumara";
}

KeyStore background_key_store()
{
    // A function-local static is initialised once, even when threads race to the first call. A
    // message from choose_store() therefore appears at most once, and changing the environment
    // later has no effect.
    static const KeyStore chosen = choose_store();
    return chosen;
}

const char *key_store_name(KeyStore store)
{
    return store == KeyStore::Gconf ? "gconf" : "gsettings";
}

// A build without GConf never chooses it, but still asks, so that a
// LUMARA_KEY_STORE it cannot follow is told at the first use.

std::optional<std::string> read_background_key(BackgroundKey key)
{
    if (in_gconf()) {
#ifdef LUMARA_HAVE_GCONF
        return gconf_read_key(key);
#endif
    }
    return gsettings_read_key(key);
}

bool write_background_key(BackgroundKey key, const std::string &value, WriteOutput output)
{
    if (in_gconf()) {
#ifdef LUMARA_HAVE_GCONF
        return gconf_write_key(key, value, output);
#endif
    }
    (void)output;
    return gsettings_write_key(key, value);
}

bool read_background_values(BackgroundValues *values)
{
    if (in_gconf()) {
#ifdef LUMARA_HAVE_GCONF
        return gconf_read_values(values);
#endif
    }
    return gsettings_read_values(values);
}

bool watch_background_keys(void (*changed)(void *data), void *data)
{
    if (in_gconf()) {
#ifdef LUMARA_HAVE_GCONF
        return gconf_watch_keys(changed, data);
#endif
    }
    return gsettings_watch_keys(changed, data);
}
