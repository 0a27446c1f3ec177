#include "lumara.h"
#include "background_store.h"
#include "color_text.h"
#include "gutil.h"

#include <glib/gstdio.h>

#include <cstdio>
#include <cstring>

#define SET_STRING "gconftool-2 --type string --set " LUMARA_GCONF_BACKGROUND_PREFIX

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

// The tool's first output line for one key, or nothing when the query left
// no readable answer. The answer goes through a file in our own directory
// because the shell is the only channel we talk to the tool through.
static GStr query_gconf_key(BackgroundKey key)
{
    GStr query_file = home_path(LUMARA_QUERY_SUFFIX);
    GStr quoted(g_shell_quote(query_file.get()));
    // An unset key is the usual case on a fresh desktop, not worth the
    // tool's line on the terminal.
    GStr command(g_strconcat("gconftool-2 --get " LUMARA_GCONF_BACKGROUND_PREFIX,
                             gconf_key_name(key), " > ", quoted.get(), " 2>/dev/null", nullptr));
    run_shell(command.get());

    GStatBuf st;
    if (g_lstat(query_file.get(), &st) != 0)
        return nullptr;
    char *text = nullptr;
    if (!g_file_get_contents(query_file.get(), &text, nullptr, nullptr))
        return nullptr;
    if (char *newline = strchr(text, '\n'))
        *newline = '\0';
    return GStr(text);
}

// The same first line from the GSettings store, which needs no shell and no
// file in between.
static GStr query_key(BackgroundKey key)
{
    if (background_key_store() == KeyStore::Gconf)
        return query_gconf_key(key);
    std::optional<std::string> value = gsettings_read_key(key);
    if (!value)
        return nullptr;
    return GStr(g_strdup(value->substr(0, value->find('\n')).c_str()));
}

// Sets a string key; for GConf the command line is complete but for the
// value, which the caller quotes as it needs.
static void set_key(BackgroundKey key, const char *command_line, const char *value)
{
    if (background_key_store() == KeyStore::Gconf)
        run_shell(command_line);
    else
        gsettings_write_key(key, value);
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

void get_and_set_options(AppState *app)
{
    if (GStr text = query_key(BackgroundKey::PictureOptions))
        select_style(app->cmb_style, text.get());
    if (GStr text = query_key(BackgroundKey::ColorShadingType))
        select_shading(app->cmb_colors, text.get());
    if (GStr text = query_key(BackgroundKey::PrimaryColor))
        show_colour(app->colorbutton1, text.get());
    if (GStr text = query_key(BackgroundKey::SecondaryColor))
        show_colour(app->colorbutton2, text.get());
}

extern "C" {

G_MODULE_EXPORT void on_cmb_style_changed(GtkComboBox *combo, AppState *)
{
    const char *word = style_word_at(gtk_combo_box_get_active(combo));
    if (!word)
        return;
    GStr command(g_strconcat(SET_STRING, gconf_key_name(BackgroundKey::PictureOptions), " ",
                             word, nullptr));
    set_key(BackgroundKey::PictureOptions, command.get(), word);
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
    GStr command(g_strconcat(SET_STRING, gconf_key_name(BackgroundKey::ColorShadingType), " ",
                             word, nullptr));
    set_key(BackgroundKey::ColorShadingType, command.get(), word);
}

static GStr colour_text(GtkColorButton *button)
{
    GdkColor colour;
    gtk_color_button_get_color(button, &colour);
    return GStr(gdk_color_to_string(&colour));
}

// The colour text is always "#" and twelve hex digits, so plain double
// quotes are enough to keep the "#" from starting a shell comment.
static GStr colour_command(BackgroundKey key, const char *text)
{
    return GStr(g_strconcat(SET_STRING, gconf_key_name(key), " \"", text, "\"", nullptr));
}

G_MODULE_EXPORT void on_colorbutton1_color_set(GtkColorButton *button, AppState *)
{
    GStr text = colour_text(button);
    GStr command = colour_command(BackgroundKey::PrimaryColor, text.get());
    set_key(BackgroundKey::PrimaryColor, command.get(), text.get());
}

G_MODULE_EXPORT void on_colorbutton2_color_set(GtkColorButton *button, AppState *)
{
    GStr text = colour_text(button);
    GStr command = colour_command(BackgroundKey::SecondaryColor, text.get());
    // Not flushed on purpose: the trace joins standard output with the next
    // flushed message, the order that existing readers of our output expect.
    // It traces the tool's command line, which only GConf's store runs.
    if (background_key_store() == KeyStore::Gconf)
        printf("%s", command.get());
    set_key(BackgroundKey::SecondaryColor, command.get(), text.get());
}

}  // extern "C"
