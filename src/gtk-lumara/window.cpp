#include "config.h"
#include "lumara.h"
#include "gutil.h"
#include "i18n.h"

#include <gdk/gdkkeysyms.h>
#include <glib/gstdio.h>

#include <cstring>

// Stored values that no radio button stands for preview the same picture the
// refresh falls back to, so the preview never lies about what the next
// refresh fetches.
const char *preview_file_for(gint32 image_type, gint32 projection)
{
    static const char *const names[LUMARA_PICTURE_COUNT] = {
        "mercator_small.jpg",   "peters_small.jpg",     "mollweide_small.jpg",
        "equirectangular_small.jpg", "dawntodusk_small.jpg", "moon_small.jpg",
    };
    static char *files[LUMARA_PICTURE_COUNT];
    int choice = picture_choice(image_type, projection);
    if (!files[choice])
        files[choice] = g_build_filename(lumara_images_dir(), names[choice], nullptr);
    return files[choice];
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

static GtkToggleButton *projection_button(AppState *app, int picture)
{
    switch (picture) {
    case LUMARA_PICTURE_PETERS: return app->rd2_peters;
    case LUMARA_PICTURE_MOLLWEIDE: return app->rd2_mollweide;
    case LUMARA_PICTURE_EQUIRECTANGULAR: return app->rd2_equirectangular;
    default: return app->rd2_mercator;
    }
}

// The projection radio shows what the preview shows and the refresh fetches.
// Setting it runs its handler only when it was not active yet, and that
// handler stores the same value again.
static void show_projection_of_record(AppState *app)
{
    gtk_toggle_button_set_active(projection_button(app, picture_choice(1, app->projection)), TRUE);
}

static void set_projection(AppState *app, gint32 projection)
{
    app->projection = projection;
    show_preview(app);
}

// Installed icons are found by name; a theme whose cache was not refreshed
// after installing does not list it, and then the file itself serves.
static gboolean theme_has_icon(void)
{
    return gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), LUMARA_ICON_NAME);
}

static void window_icon(AppState *app)
{
    if (theme_has_icon())
        gtk_window_set_icon_name(GTK_WINDOW(app->main_window), LUMARA_ICON_NAME);
    else
        gtk_window_set_icon_from_file(GTK_WINDOW(app->main_window), lumara_icon_path(), nullptr);
}

// Lines of text the status line has room for. The window is not resizable,
// so anything that changed its size request would make it jump: the longest
// thing the line says, in any language, must fit in these.
#define STATUS_LINES 3

// The status line's room is fixed once the window knows its font and
// language: as wide as the rows above and below it, as tall as STATUS_LINES,
// with the busy sign's place kept while it is hidden. What needs more lines
// is cut off at the bottom rather than moving the buttons.
static void reserve_status_room(AppState *app)
{
    if (!app->status_label || !app->status_spinner)
        return;
    GtkWidget *label = GTK_WIDGET(app->status_label);
    GtkWidget *slot = gtk_widget_get_parent(app->status_spinner);
    GtkWidget *row = gtk_widget_get_parent(gtk_widget_get_parent(label));
    GtkWidget *column = row ? gtk_widget_get_parent(row) : nullptr;
    if (!slot || !GTK_IS_BOX(row) || !GTK_IS_CONTAINER(column))
        return;

    // A hidden widget still reports the size it would take.
    GtkRequisition spinner;
    gtk_widget_size_request(app->status_spinner, &spinner);
    gtk_widget_set_size_request(slot, spinner.width, spinner.height);

    int widest = 0;
    GList *rows = gtk_container_get_children(GTK_CONTAINER(column));
    for (GList *l = rows; l; l = l->next) {
        GtkWidget *other = GTK_WIDGET(l->data);
        if (other == row || !gtk_widget_get_visible(other))
            continue;
        GtkRequisition r;
        gtk_widget_size_request(other, &r);
        widest = MAX(widest, r.width);
    }
    g_list_free(rows);

    // A wrapping label breaks its lines at its requested width.
    int width = MAX(widest - spinner.width - gtk_box_get_spacing(GTK_BOX(row)), 100);
    GString *lines = g_string_new("Xg");
    for (int i = 1; i < STATUS_LINES; i++)
        g_string_append(lines, "\nXg");
    PangoLayout *layout = gtk_widget_create_pango_layout(label, lines->str);
    g_string_free(lines, TRUE);
    int height = 0;
    pango_layout_get_pixel_size(layout, nullptr, &height);
    g_object_unref(layout);
    gtk_widget_set_size_request(label, width, MAX(height, spinner.height));
}

// The radio handlers ignore whether their button went on or off: the toolkit
// notifies the button that lost the selection first and the one that won it
// last, so the winner's handler always has the final word.
extern "C" {

G_MODULE_EXPORT void rd1_worldmap_toggled_cb(GtkToggleButton *button, AppState *app)
{
    button_sensitive(app, TRUE);
    app->image_type = 1;
    // Coming back from the globe or the moon, the projection group may still
    // show the UI file's button while the record holds another projection.
    if (gtk_toggle_button_get_active(button))
        show_projection_of_record(app);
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
    // for the world map only the projection button needs setting. Image types
    // no button stands for leave the world map chosen, and then the
    // projection button shown is the one of the picture that is fetched.
    if (app->image_type == 2)
        gtk_toggle_button_set_active(app->rd1_realistic, TRUE);
    else if (app->image_type == 3)
        gtk_toggle_button_set_active(app->rd1_moon, TRUE);
    else
        show_projection_of_record(app);

    // An already active button sends no notification, so load it here too.
    show_preview(app);

    GStr entry(g_strconcat(g_get_home_dir(), LUMARA_AUTOSTART_SUFFIX LUMARA_ENTRY_NAME,
                           nullptr));
    GStatBuf st;
    if (g_lstat(entry.get(), &st) == 0)
        gtk_toggle_button_set_active(app->chk_startup, TRUE);

    get_and_set_options(app);

    window_icon(app);
    if (app->status_label)
        atk_object_set_role(gtk_widget_get_accessible(GTK_WIDGET(app->status_label)),
                            ATK_ROLE_STATUSBAR);
    status_show_current(app);
    clouds_window_shown(app);
}

// Runs while the window is first shown, before it reaches the screen, so the
// window appears at the size it keeps.
G_MODULE_EXPORT void on_main_window_realize(GtkWidget *, AppState *app)
{
    reserve_status_room(app);
}

G_MODULE_EXPORT void cmd_ok_clicked(GtkButton *, AppState *app)
{
    gtk_widget_hide(app->main_window);
    GStr options = home_path(LUMARA_OPTIONS_SUFFIX);
    save_options(app, options.get());
    request_refresh(app);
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
    // A refresh that ends later must not reach for the window's widgets.
    app->main_window = nullptr;
    app->status_label = nullptr;
    app->status_spinner = nullptr;
    app->cmd_apply = nullptr;
    clouds_window_closed(app);
    start_refresh_timer(app);
}

// Escape closes the window the way its close button does: through the
// delete event, so the toolkit's usual handling (destroy) follows.
G_MODULE_EXPORT gboolean on_main_window_key_press_event(GtkWidget *window, GdkEventKey *event,
                                                        AppState *)
{
    if (event->keyval != GDK_Escape ||
        (event->state & gtk_accelerator_get_default_mod_mask()) != 0)
        return FALSE;
    GdkEvent *close = gdk_event_new(GDK_DELETE);
    close->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    close->any.send_event = TRUE;
    gtk_main_do_event(close);
    gdk_event_free(close);
    return TRUE;
}

G_MODULE_EXPORT void menu_about_activate_cb(GtkMenuItem *, AppState *app)
{
    show_about(app, lumara_icon_path());
}

}  // extern "C"

// The About dialog's texts, kept together so that what it claims can be read
// in one place. The clouds' credit goes with the map in use, so it is
// looked up each time the dialog is shown.
static char *about_comments(void)
{
    const char *pictures = _("Keeps the desktop wallpaper set to a current picture of the Earth, showing "
             "where it is day and where it is night, or of the moon, and fetches a new one "
             "every 30 minutes from an image server: by default lumara-server, on this "
             "computer.\n\n"
             "Images courtesy of NASA (the Blue Marble and the Earth's night lights) and "
             "of the Clementine mission (the moon mosaic), as shipped in Marble's data "
             "package");
    GStr clouds(clouds_about_credit());
    return clouds ? g_strconcat(pictures, "\n\n", clouds.get(), nullptr) : g_strdup(pictures);
}

static const char *about_licence(void)
{
    return _("Orvanta is free software: you may pass it on and change it under the terms "
             "of the GNU General Public License as the Free Software Foundation publishes "
             "it, either version 2 of that licence or, at your choice, any later version.\n\n"
             "It comes with no warranty at all, not even that it is fit to be sold or fit "
             "for any particular purpose. The GNU General Public License tells more.\n\n"
             "On Debian systems the licence's full text is in "
             "/usr/share/common-licenses/GPL-2.");
}

void show_about(AppState *app, const char *icon_path)
{
    // One dialog per window: later calls present it again, with the
    // properties it was made with and the credit for the clouds of now.
    GObject *parent = G_OBJECT(app->main_window);
    auto *dialog = static_cast<GtkWidget *>(g_object_get_data(parent, "lumara-about"));
    if (dialog) {
        GStr comments(about_comments());
        gtk_about_dialog_set_comments(GTK_ABOUT_DIALOG(dialog), comments.get());
        gtk_window_present(GTK_WINDOW(dialog));
        return;
    }

    dialog = gtk_about_dialog_new();
    GtkAboutDialog *about = GTK_ABOUT_DIALOG(dialog);
    // No icon, no logo: the dialog is still worth showing.
    if (theme_has_icon()) {
        gtk_about_dialog_set_logo_icon_name(about, LUMARA_ICON_NAME);
    } else if (GdkPixbuf *logo = gdk_pixbuf_new_from_file(icon_path, nullptr)) {
        gtk_about_dialog_set_logo(about, logo);
        g_object_unref(logo);
    }
    // No web page and no mail address: there is none to give, and an
    // invented one would send people nowhere.
    const char *authors[] = {"The Orvanta developers", nullptr};
    gtk_about_dialog_set_program_name(about, "Orvanta");
    gtk_about_dialog_set_version(about, LUMARA_VERSION);
    GStr comments(about_comments());
    gtk_about_dialog_set_comments(about, comments.get());
    gtk_about_dialog_set_copyright(
        about, _("Copyright \xC2\xA9 2026 The Orvanta developers\n"
                 "Free software under the GNU General Public License, version 2 or later"));
    gtk_about_dialog_set_license(about, about_licence());
    gtk_about_dialog_set_wrap_license(about, TRUE);
    gtk_about_dialog_set_authors(about, authors);
    // TRANSLATORS: your name (and, if you like, your address) as the
    // translator; it shows under Credits. Left untranslated, no credit shows.
    const char *translators = _("translator-credits");
    if (strcmp(translators, "translator-credits") != 0)
        gtk_about_dialog_set_translator_credits(about, translators);
    // The toolkit words the title as "About %s" in every language, which
    // French, with its elision, cannot take.
    gtk_window_set_title(GTK_WINDOW(dialog), _("About Orvanta"));

    gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(app->main_window));
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    g_signal_connect(dialog, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog *d, gint, gpointer) {
                         gtk_widget_hide(GTK_WIDGET(d));
                     }), nullptr);
    // Destroyed with the window; the window's reference keeps the pointer
    // valid until the window itself goes.
    g_object_set_data_full(parent, "lumara-about", g_object_ref_sink(dialog), g_object_unref);
    gtk_window_present(GTK_WINDOW(dialog));
}
