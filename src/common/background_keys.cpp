#include "background_keys.h"

const BackgroundKey kAllBackgroundKeys[kBackgroundKeyCount] = {
    BackgroundKey::PictureFilename, BackgroundKey::PictureOptions,
    BackgroundKey::ColorShadingType, BackgroundKey::PrimaryColor,
    BackgroundKey::SecondaryColor, BackgroundKey::DrawBackground,
};

namespace {

struct KeyNames {
    const char *gconf;
    const char *gsettings;
};

const KeyNames kKeyNames[kBackgroundKeyCount] = {
    {"picture_filename", "picture-filename"},
    {"picture_options", "picture-options"},
    {"color_shading_type", "color-shading-type"},
    {"primary_color", "primary-color"},
    {"secondary_color", "secondary-color"},
    {"draw_background", "draw-background"},
};

}  // namespace

const char *gconf_key_name(BackgroundKey key)
{
    return kKeyNames[static_cast<int>(key)].gconf;
}

const char *gsettings_key_name(BackgroundKey key)
{
    return kKeyNames[static_cast<int>(key)].gsettings;
}

bool key_is_boolean(BackgroundKey key)
{
    return key == BackgroundKey::DrawBackground;
}
