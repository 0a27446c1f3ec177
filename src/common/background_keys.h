#pragma once

// The desktop background as gtk-lumara writes it and lumara-desktop reads it:
// the six keys, their names in each store, and the words and colours they
// hold. Every other unit names a key or a word only through this header.

#include <optional>
#include <string>

// Written by one program and read by the other: the order is that of every
// table indexed by a key, do not reorder.
enum class BackgroundKey {
    PictureFilename,
    PictureOptions,
    ColorShadingType,
    PrimaryColor,
    SecondaryColor,
    DrawBackground,
};
constexpr int kBackgroundKeyCount = 6;
extern const BackgroundKey kAllBackgroundKeys[kBackgroundKeyCount];

// What the keys hold where someone set them, in either store. A key that is
// unset, or holds only its schema's default, has no value. draw_background
// (a boolean) is "true" or "false".
struct BackgroundValues {
    std::optional<std::string> values[kBackgroundKeyCount];

    std::optional<std::string> &operator[](BackgroundKey key)
    {
        return values[static_cast<int>(key)];
    }
    const std::optional<std::string> &operator[](BackgroundKey key) const
    {
        return values[static_cast<int>(key)];
    }
};

// GConf's folder of the keys, without and with the closing slash.
#define LUMARA_GCONF_BACKGROUND_DIR "/desktop/gnome/background"
#define LUMARA_GCONF_BACKGROUND_PREFIX LUMARA_GCONF_BACKGROUND_DIR "/"

// Our own GSettings schema for the same keys, where there is no GConf.
#define LUMARA_GSETTINGS_SCHEMA_ID "org.orvanta.lumara.background"
// Its boolean that says GConf's values were taken over once.
#define LUMARA_GSETTINGS_IMPORTED_KEY "gconf-imported"

// "picture_filename", "picture_options"... under LUMARA_GCONF_BACKGROUND_DIR.
const char *gconf_key_name(BackgroundKey key);
// "picture-filename", "picture-options"... in LUMARA_GSETTINGS_SCHEMA_ID.
const char *gsettings_key_name(BackgroundKey key);
// draw_background holds a boolean, given as the text "true" or "false"; the
// others hold strings.
bool key_is_boolean(BackgroundKey key);

// What a key that nobody set stands for ("zoom", "#2e3a48"...), as text the
// key could hold; "" for the picture (none).
const char *default_value(BackgroundKey key);

// The words of picture_options, in GNOME 2's own order; tables indexed by a
// style follow it.
enum class PictureStyle { NoPicture, Wallpaper, Centered, Scaled, Stretched, Zoom, Spanned };
constexpr int kPictureStyleCount = 7;
const char *style_word(PictureStyle style);
// Exact, case-sensitive; false (and *style left alone) for any other text.
bool parse_style_word(const char *word, PictureStyle *style);

// The words of color_shading_type.
enum class ShadingType { Solid, HorizontalGradient, VerticalGradient };
constexpr int kShadingTypeCount = 3;
const char *shading_word(ShadingType shading);
bool parse_shading_word(const char *word, ShadingType *shading);
