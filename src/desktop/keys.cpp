/*
 * Fills a BackgroundKeys from the stored values, taking each key's default where nothing usable is
 * stored.
 */
#include "keys.h"

namespace {

// An empty string counts as unset here, so an empty picture_filename also becomes its default,
// whereas map_background reads it as no picture.
std::string value_or_default(const BackgroundValues &values, BackgroundKey key)
{
    const auto &value = values[key];
    return value && !value->empty() ? *value : default_value(key);
}

}  // namespace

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
