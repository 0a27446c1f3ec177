#include "config.h"
#include "lumara.h"
#include "gutil.h"
#include "i18n.h"

#include <glib/gstdio.h>

// Stored values that no radio button stands for preview the same picture the
// refresh falls back to, so the preview never lies about what the next
// refresh fetches.
const char *preview_file_for(gint32 image_type, gint32 projection)
{
    static const char *const files[LUMARA_PICTURE_COUNT] = {
        LUMARA_IMAGES_DIR "mercator_small.jpg",   LUMARA_IMAGES_DIR "peters_small.jpg",
        LUMARA_IMAGES_DIR "mollweide_small.jpg",  LUMARA_IMAGES_DIR "equirectangular_small.jpg",
        LUMARA_IMAGES_DIR "dawntodusk_small.jpg", LUMARA_IMAGES_DIR "moon_small.jpg",
    };
    return files[picture_choice(image_type, projection)];
}

void button_sensitive(AppState *app, gboolean sensitive)
{
    gtk_widget_set_sensitive(GTK_WIDGET(app->rd2_mercator), sensitive);
    gtk_widget_set_sensitive(GTK_WIDGET(app->rd2_peters), sensitive);
    gtk_widget_set_sensitive(GTK_WIDGET(app->rd2_mollweide), sensitive);
    gtk_widget_set_sensitive(GTK_WIDGET(app->rd2_equirectangular), sensitive);
}

// Spoken by screen readers in place of the picture.
static const char *preview_description(gint32 image_type, gint32 projection)
{
    static const char *const descriptions[LUMARA_PICTURE_COUNT] = {
        N_("World map in the Mercator projection, with day and night"),
        N_("World map in the Peters projection, with day and night"),
        N_("World map in the Mollweide projection, with day and night"),
        N_("World map in the equirectangular projection, with day and night"),
        N_("The Earth seen from space, with day and night"),
        N_("The moon"),
    };
    return _(descriptions[picture_choice(image_type, projection)]);
}

// A missing or unreadable file leaves the toolkit's broken-image icon, which
// is all the user needs to see; the choice itself still counts.
static void show_preview(AppState *app)
{
    gtk_image_set_from_file(app->lumara_image,
                            preview_file_for(app->image_type, app->projection));
    atk_object_set_description(gtk_widget_get_accessible(GTK_WIDGET(app->lumara_image)),
                               preview_description(app->image_type, app->projection));
}

static void set_projection(AppState *app, gint32 projection)
{
    app->projection = projection;
    show_preview(app);
}

// The radio handlers ignore whether their button went on or off: the toolkit
// notifies the button that lost the selection first and the one that won it
// last, so the winner's handler always has the final word.
extern "C" {

G_MODULE_EXPORT void rd1_worldmap_toggled_cb(GtkToggleButton *, AppState *app)
{
    button_sensitive(app, TRUE);
    app->image_type = 1;
    show_preview(app);
}

G_MODULE_EXPORT void rd1_realistic_toggled_cb(GtkToggleButton *, AppState *app)
{
    app->image_type = 2;
    show_preview(app);
    button_sensitive(app, FALSE);
}

G_MODULE_EXPORT void rd1_moon_toggled_cb(GtkToggleButton *, AppState *app)
{
    app->image_type = 3;
    show_preview(app);
    button_sensitive(app, FALSE);
}

G_MODULE_EXPORT void rd2_mercator_toggled_cb(GtkToggleButton *, AppState *app)
{
    set_projection(app, 1);
}

G_MODULE_EXPORT void rd2_peters_toggled_cb(GtkToggleButton *, AppState *app)
{
    set_projection(app, 2);
}

G_MODULE_EXPORT void rd2_mollweide_toggled_cb(GtkToggleButton *, AppState *app)
{
    set_projection(app, 3);
}

G_MODULE_EXPORT void rd2_equirectangular_toggled_cb(GtkToggleButton *, AppState *app)
{
    set_projection(app, 4);
}

G_MODULE_EXPORT void on_main_window_show(GtkWidget *, AppState *app)
{
    // The UI file starts on the world map with every projection available, so
    // for the world map only the projection button needs setting. Values no
    // button stands for leave the UI file's buttons as they are.
    GtkToggleButton *button = nullptr;
    if (app->image_type == 2) {
        button = app->rd1_realistic;
    } else if (app->image_type == 3) {
        button = app->rd1_moon;
    } else if (app->image_type == 1) {
        switch (app->projection) {
        case 1: button = app->rd2_mercator; break;
        case 2: button = app->rd2_peters; break;
        case 3: button = app->rd2_mollweide; break;
        case 4: button = app->rd2_equirectangular; break;
        default: break;
        }
    }
    // The radio handlers run from here; the newly active button's handler
    // runs last and writes back exactly the stored value.
    if (button)
        gtk_toggle_button_set_active(button, TRUE);

    // An already active button sends no notification, so load it here too.
    show_preview(app);

    GStr entry(g_strconcat(g_get_home_dir(), LUMARA_AUTOSTART_SUFFIX LUMARA_ENTRY_NAME,
                           nullptr));
    GStatBuf st;
    if (g_lstat(entry.get(), &st) == 0)
        gtk_toggle_button_set_active(app->chk_startup, TRUE);

    get_and_set_options(app);
}

G_MODULE_EXPORT void cmd_ok_clicked(GtkButton *, AppState *app)
{
    // Hidden first, and the X server told at once: the refresh below blocks
    // the loop for the whole download, and a window that no longer reacts
    // should not stay on screen meanwhile.
    gtk_widget_hide(app->main_window);
    gdk_flush();
    GStr options = home_path(LUMARA_OPTIONS_SUFFIX);
    save_options(app, options.get());
    change_wallpaper(app);
    start_refresh_timer(app);
}

G_MODULE_EXPORT void cmd_apply_clicked(GtkButton *, AppState *app)
{
    change_wallpaper(app);
}

G_MODULE_EXPORT void cmd_cancel_clicked(GtkButton *, AppState *)
{
    gtk_main_quit();
}

G_MODULE_EXPORT void menu_quit_activate_cb(GtkMenuItem *, AppState *)
{
    gtk_main_quit();
}

// Closing the window means "keep going with what I picked", unsaved; the
// first refresh comes with the timer, not at once.
G_MODULE_EXPORT void on_main_window_destroy(GtkWidget *, AppState *app)
{
    start_refresh_timer(app);
}

G_MODULE_EXPORT void menu_about_activate_cb(GtkMenuItem *, AppState *app)
{
    show_about(app, LUMARA_ICON_PATH);
}

}  // extern "C"

void show_about(AppState *app, const char *icon_path)
{
    // No icon, no logo: the dialog is still worth showing.
    GdkPixbuf *logo = gdk_pixbuf_new_from_file(icon_path, nullptr);
    const char *authors[] = {"Orvanta developers <dev@orvanta.invalid>", nullptr};

    // The toolkit keeps one dialog per parent and only presents it again on
    // later calls, so these properties are those of the first call.
    gtk_show_about_dialog(
        GTK_WINDOW(app->main_window),
        "program-name", "Orvanta",
        "version", LUMARA_VERSION,
        "comments",
        _("A simple but useful application which retrieve an image from the internet "
          "and set it as a wallpaper every 30 minutes.\n\n"
          "Images courtesy of the Orvanta image server"),
        "copyright", _("Copyright \xC2\xA9 2026 The Orvanta developers"),
        "website", "https://orvanta.invalid/gtk-lumara/",
        "authors", authors,
        "logo", logo,
        nullptr);
    if (logo)
        g_object_unref(logo);
}
