#include "keys.h"
#include "background_store.h"
#include "glib_holders.h"

#ifdef LUMARA_HAVE_GCONF
#include <gconf/gconf-client.h>
#endif

#include <cstdio>

namespace {

void say(const std::string &text)
{
    fprintf(stderr, "lumara-desktop: %s\n", text.c_str());
}

#ifdef LUMARA_HAVE_GCONF

// One client for the process: GConf hands out the same one anyway, and
// its notifications need it to stay.
GConfClient *gconf_client()
{
    static GConfClient *const client = gconf_client_get_default();
    return client;
}

bool read_gconf_values(BackgroundValues *values)
{
    for (BackgroundKey key : kAllBackgroundKeys) {
        GStr path(g_strconcat(LUMARA_GCONF_BACKGROUND_PREFIX, gconf_key_name(key), nullptr));
        GError *error = nullptr;
        GConfValue *value = gconf_client_get_without_default(gconf_client(), path.get(), &error);
        if (error) {
            GErrorPtr owner(error);
            say(std::string("cannot read ") + path.get() + ": " + error->message);
            if (value)
                gconf_value_free(value);
            return false;
        }
        if (!value)
            continue;
        if (value->type == GCONF_VALUE_STRING)
            (*values)[key] = gconf_value_get_string(value);
        else if (value->type == GCONF_VALUE_BOOL)
            (*values)[key] = gconf_value_get_bool(value) ? "true" : "false";
        gconf_value_free(value);
    }
    return true;
}

struct GconfWatch {
    void (*changed)(void *data);
    void *data;
};

void on_gconf_changed(GConfClient *, guint, GConfEntry *, gpointer data)
{
    auto *watch = static_cast<GconfWatch *>(data);
    watch->changed(watch->data);
}

bool watch_gconf(void (*changed)(void *data), void *data)
{
    GError *error = nullptr;
    gconf_client_add_dir(gconf_client(), LUMARA_GCONF_BACKGROUND_DIR,
                         GCONF_CLIENT_PRELOAD_ONELEVEL, &error);
    if (!error)
        gconf_client_notify_add(gconf_client(), LUMARA_GCONF_BACKGROUND_DIR, on_gconf_changed,
                                new GconfWatch{changed, data}, nullptr, &error);
    if (!error)
        return true;
    GErrorPtr owner(error);
    say(std::string("cannot watch " LUMARA_GCONF_BACKGROUND_DIR ": ") + error->message);
    return false;
}

#endif  // LUMARA_HAVE_GCONF

// The GSettings store answers from dconf's files, so it can always be asked;
// without our schema every key reads unset.
bool read_gsettings_values(BackgroundValues *values)
{
    for (BackgroundKey key : kAllBackgroundKeys)
        (*values)[key] = gsettings_read_key(key);
    return true;
}

std::string value_or_default(const BackgroundValues &values, BackgroundKey key)
{
    const auto &value = values[key];
    return value && !value->empty() ? *value : default_value(key);
}

}  // namespace

bool read_set_values(BackgroundValues *values)
{
    // Asked in every build, so that a store this build cannot follow is told.
    KeyStore store = background_key_store();
#ifdef LUMARA_HAVE_GCONF
    if (store == KeyStore::Gconf)
        return read_gconf_values(values);
#endif
    (void)store;
    return read_gsettings_values(values);
}

BackgroundKeys background_keys_from(const BackgroundValues &values)
{
    BackgroundKeys keys;
    keys.picture_filename = value_or_default(values, BackgroundKey::PictureFilename);
    keys.picture_options = value_or_default(values, BackgroundKey::PictureOptions);
    keys.color_shading_type = value_or_default(values, BackgroundKey::ColorShadingType);
    keys.primary_color = value_or_default(values, BackgroundKey::PrimaryColor);
    keys.secondary_color = value_or_default(values, BackgroundKey::SecondaryColor);
    return keys;
}

bool watch_background_keys(void (*changed)(void *data), void *data)
{
    KeyStore store = background_key_store();
#ifdef LUMARA_HAVE_GCONF
    if (store == KeyStore::Gconf)
        return watch_gconf(changed, data);
#endif
    (void)store;
    if (gsettings_watch_keys(changed, data))
        return true;
    say("cannot watch the background keys: the GSettings schema " LUMARA_GSETTINGS_SCHEMA_ID
        " is not installed");
    return false;
}
