#include "lumara.h"
#include "gutil.h"

#include <glib/gstdio.h>

#include <cstdio>
#include <cstring>

#define BACKGROUND_KEY "/desktop/gnome/background/"
#define SET_STRING "gconftool-2 --type string --set " BACKGROUND_KEY

// Item order of the two combo boxes; the UI file lists its labels the same way.
static const char *const style_words[] = {
    "wallpaper", "zoom", "centered", "scaled", "stretched", "spanned",
};
static const char *const shading_words[] = {
    "solid", "horizontal-gradient", "vertical-gradient",
};

template <size_t N>
static const char *word_at(const char *const (&words)[N], gint index)
{
    return index >= 0 && (size_t)index < N ? words[index] : nullptr;
}

// The tool's first output line for one key, or nothing when the query left
// no readable answer. The answer goes through a file in our own directory
// because the shell is the only channel we talk to the tool through.
static GStr query_key(const char *key)
{
    GStr query_file = home_path(LUMARA_QUERY_SUFFIX);
    GStr quoted(g_shell_quote(query_file.get()));
    // An unset key is the usual case on a fresh desktop, not worth the
    // tool's line on the terminal.
    GStr command(g_strconcat("gconftool-2 --get " BACKGROUND_KEY, key, " > ",
                             quoted.get(), " 2>/dev/null", nullptr));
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

template <size_t N>
static void select_word(GtkComboBox *combo, const char *const (&words)[N], const char *text)
{
    for (size_t i = 0; i < N; i++) {
        if (strcmp(text, words[i]) == 0) {
            // Emits "changed" when the item really moves, which writes the
            // value back and, for the shading, sets the gradient controls.
            gtk_combo_box_set_active(combo, (gint)i);
            return;
        }
    }
}

static void show_colour(GtkColorButton *button, const char *text)
{
    GdkColor colour;
    if (gdk_color_parse(text, &colour))
        gtk_color_button_set_color(button, &colour);
}

void get_and_set_options(AppState *app)
{
    if (GStr text = query_key("picture_options"))
        select_word(app->cmb_style, style_words, text.get());
    if (GStr text = query_key("color_shading_type"))
        select_word(app->cmb_colors, shading_words, text.get());
    if (GStr text = query_key("primary_color"))
        show_colour(app->colorbutton1, text.get());
    if (GStr text = query_key("secondary_color"))
        show_colour(app->colorbutton2, text.get());
}

extern "C" {

G_MODULE_EXPORT void on_cmb_style_changed(GtkComboBox *combo, AppState *)
{
    const char *word = word_at(style_words, gtk_combo_box_get_active(combo));
    if (!word)
        return;
    GStr command(g_strconcat(SET_STRING "picture_options ", word, nullptr));
    run_shell(command.get());
}

G_MODULE_EXPORT void on_cmb_colors_changed(GtkComboBox *combo, AppState *app)
{
    gint index = gtk_combo_box_get_active(combo);
    const char *word = word_at(shading_words, index);
    if (!word)
        return;
    // The second colour only means something for a gradient.
    if (index == 0)
        gtk_widget_hide_all(app->hbox4);
    else
        gtk_widget_show_all(app->hbox4);
    GStr command(g_strconcat(SET_STRING "color_shading_type ", word, nullptr));
    run_shell(command.get());
}

// The colour text is always "#" and twelve hex digits, so plain double
// quotes are enough to keep the "#" from starting a shell comment.
static GStr colour_command(GtkColorButton *button, const char *key)
{
    GdkColor colour;
    gtk_color_button_get_color(button, &colour);
    GStr text(gdk_color_to_string(&colour));
    return GStr(g_strconcat(SET_STRING, key, " \"", text.get(), "\"", nullptr));
}

G_MODULE_EXPORT void on_colorbutton1_color_set(GtkColorButton *button, AppState *)
{
    GStr command = colour_command(button, "primary_color");
    run_shell(command.get());
}

G_MODULE_EXPORT void on_colorbutton2_color_set(GtkColorButton *button, AppState *)
{
    GStr command = colour_command(button, "secondary_color");
    // Not flushed on purpose: the trace joins standard output with the next
    // flushed message, the order that existing readers of our output expect.
    printf("%s", command.get());
    run_shell(command.get());
}

}  // extern "C"
