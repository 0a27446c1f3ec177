#pragma once

#include <gconf/gconf-client.h>

#include <string>

#define BACKGROUND_DIR "/desktop/gnome/background"

// The five background keys as text, defaults filled in for unset ones.
struct BackgroundKeys {
    std::string picture_filename;
    std::string picture_options;
    std::string color_shading_type;
    std::string primary_color;
    std::string secondary_color;
};

BackgroundKeys read_background_keys(GConfClient *client);
