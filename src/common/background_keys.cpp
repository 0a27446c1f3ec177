/*
 * Keeps the names, defaults and words of the background settings in constant tables and translates
 * between them and the enums. Going from enum to text, the enum's number is the index, with no
 * range check; going back, a linear search casts the index it finds to the enum. The tables must
 * therefore follow the order of their enums in the header, or values would silently change
 * meaning.
 */
#include "background_keys.h"

#include <cstring>

const BackgroundKey kAllBackgroundKeys[kBackgroundKeyCount] = {
    BackgroundKey::PictureFilename, BackgroundKey::PictureOptions,
    BackgroundKey::ColorShadingType, BackgroundKey::PrimaryColor,
    BackgroundKey::SecondaryColor, BackgroundKey::DrawBackground,
};

namespace {

struct KeyNames {
    const char *gconf;
    const char *gsettings;
    const char *unset;  // what the key stands for while nobody set it
};

// The defaults are the look of a desktop nobody configured: the picture
// zoomed over a slate blue.
const KeyNames kKeyNames[kBackgroundKeyCount] = {
    {"picture_filename", "picture-filename", ""},
    {"picture_options", "picture-options", "zoom"},
    {"color_shading_type", "color-shading-type", "solid"},
    {"primary_color", "primary-color", "#2e3a48"},
    {"secondary_color", "secondary-color", "#151b22"},
    {"draw_background", "draw-background", "true"},
};

// Indexed by PictureStyle: "zoom" is at index 5, the number of PictureStyle::Zoom.
const char *const kStyleWords[kPictureStyleCount] = {
    "none", "wallpaper", "centered", "scaled", "stretched", "zoom", "spanned",
};

const char *const kShadingWords[kShadingTypeCount] = {
    "solid", "horizontal-gradient", "vertical-gradient",
};

// The table's length N is deduced from the array, so a search cannot run past its end. A null word
// matches nothing, and *out is written only on a match.
template <typename T, int N>
bool find_word(const char *const (&words)[N], const char *word, T *out)
{
    for (int i = 0; word && i < N; ++i) {
        if (strcmp(word, words[i]) == 0) {
            *out = static_cast<T>(i);
            return true;
        }
    }
    return false;
}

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

const char *default_value(BackgroundKey key)
{
    return kKeyNames[static_cast<int>(key)].unset;
}

const char *style_word(PictureStyle style)
{
    return kStyleWords[static_cast<int>(style)];
}

bool parse_style_word(const char *word, PictureStyle *style)
{
    return find_word(kStyleWords, word, style);
}

const char *shading_word(ShadingType shading)
{
    return kShadingWords[static_cast<int>(shading)];
}

bool parse_shading_word(const char *word, ShadingType *shading)
{
    return find_word(kShadingWords, word, shading);
}
