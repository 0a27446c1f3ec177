#include "lumara.h"
#include "color_text.h"
#include "gutil.h"

#include <glib/gstdio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

// The styles in the item order of cmb_style; the UI file lists its labels the
// same way. cmb_colors lists the shadings in their own order.
static const PictureStyle style_items[] = {
    PictureStyle::Wallpaper, PictureStyle::Zoom,      PictureStyle::Centered,
    PictureStyle::Scaled,    PictureStyle::Stretched, PictureStyle::Spanned,
};
static const int style_item_count = G_N_ELEMENTS(style_items);

static const char *style_word_at(gint index)
{
    return index >= 0 && index < style_item_count ? style_word(style_items[index]) : nullptr;
}

static const char *shading_word_at(gint index)
{
    return index >= 0 && index < kShadingTypeCount ? shading_word(static_cast<ShadingType>(index))
                                                   : nullptr;
}

// Emits "changed" when the item really moves, which writes the value back
// and, for the shading, sets the gradient controls.
static void select_style(GtkComboBox *combo, const char *text)
{
    PictureStyle style;
    if (!parse_style_word(text, &style))
        return;
    for (gint i = 0; i < style_item_count; i++) {
        if (style_items[i] == style)
            gtk_combo_box_set_active(combo, i);
    }
}

static void select_shading(GtkComboBox *combo, const char *text)
{
    ShadingType shading;
    if (parse_shading_word(text, &shading))
        gtk_combo_box_set_active(combo, static_cast<gint>(shading));
}

// Read as lumara-desktop reads the key, so the button never shows a colour
// the desktop would not get.
static void show_colour(GtkColorButton *button, const char *text)
{
    Rgb16 c;
    if (!read_color(text, &c))
        return;
    GdkColor colour = {0, static_cast<guint16>(c.r), static_cast<guint16>(c.g),
                       static_cast<guint16>(c.b)};
    gtk_color_button_set_color(button, &colour);
}

// A key's first line, as the controls go by; nothing when the store gave no
// answer.
static std::optional<std::string> first_line(BackgroundKey key)
{
    std::optional<std::string> value = read_background_key(key);
    if (value)
        value->erase(std::min(value->find('\n'), value->size()));
    return value;
}

void get_and_set_options(AppState *app)
{
    if (auto text = first_line(BackgroundKey::PictureOptions))
        select_style(app->cmb_style, text->c_str());
    if (auto text = first_line(BackgroundKey::ColorShadingType))
        select_shading(app->cmb_colors, text->c_str());
    if (auto text = first_line(BackgroundKey::PrimaryColor))
        show_colour(app->colorbutton1, text->c_str());
    if (auto text = first_line(BackgroundKey::SecondaryColor))
        show_colour(app->colorbutton2, text->c_str());
}

extern "C" {

G_MODULE_EXPORT void on_cmb_style_changed(GtkComboBox *combo, AppState *)
{
    const char *word = style_word_at(gtk_combo_box_get_active(combo));
    if (!word)
        return;
    write_background_key(BackgroundKey::PictureOptions, word);
}

G_MODULE_EXPORT void on_cmb_colors_changed(GtkComboBox *combo, AppState *app)
{
    gint index = gtk_combo_box_get_active(combo);
    const char *word = shading_word_at(index);
    if (!word)
        return;
    // The second colour only means something for a gradient.
    if (index == static_cast<gint>(ShadingType::Solid))
        gtk_widget_hide_all(app->hbox4);
    else
        gtk_widget_show_all(app->hbox4);
    write_background_key(BackgroundKey::ColorShadingType, word);
}

static GStr colour_text(GtkColorButton *button)
{
    GdkColor colour;
    gtk_color_button_get_color(button, &colour);
    return GStr(gdk_color_to_string(&colour));
}

G_MODULE_EXPORT void on_colorbutton1_color_set(GtkColorButton *button, AppState *)
{
    GStr text = colour_text(button);
    write_background_key(BackgroundKey::PrimaryColor, text.get());
}

// Only the second colour echoes the command line it runs.
G_MODULE_EXPORT void on_colorbutton2_color_set(GtkColorButton *button, AppState *)
{
    GStr text = colour_text(button);
    write_background_key(BackgroundKey::SecondaryColor, text.get(), WriteOutput::Echoed);
}

}  // extern "C"
