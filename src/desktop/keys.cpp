#include "keys.h"
#include "glib_holders.h"

#include <cstdio>

namespace {

// An unreachable configuration daemon reads like unset keys, so the screen
// still gets the default look; the message says why.
std::string read_key(GConfClient *client, const char *name, const char *fallback)
{
    GStr key(g_strconcat(BACKGROUND_DIR "/", name, nullptr));
    GError *error = nullptr;
    GStr value(gconf_client_get_string(client, key.get(), &error));
    if (error) {
        GErrorPtr owner(error);
        fprintf(stderr, "lumara-desktop: cannot read key %s: %s\n", key.get(), error->message);
        return fallback;
    }
    if (!value || !*value.get())
        return fallback;
    return value.get();
}

}  // namespace

BackgroundKeys read_background_keys(GConfClient *client)
{
    BackgroundKeys keys;
    keys.picture_filename = read_key(client, "picture_filename", "");
    keys.picture_options = read_key(client, "picture_options", "zoom");
    keys.color_shading_type = read_key(client, "color_shading_type", "solid");
    keys.primary_color = read_key(client, "primary_color", "#2e3a48");
    keys.secondary_color = read_key(client, "secondary_color", "#151b22");
    return keys;
}
