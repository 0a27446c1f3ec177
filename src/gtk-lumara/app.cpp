#include "config.h"
#include "lumara.h"
#include "gutil.h"
#include "i18n.h"

#include <cerrno>
#include <clocale>
#include <glib/gstdio.h>

gboolean make_dir(const char *suffix)
{
    GStr path = home_path(suffix);
    if (g_file_test(path.get(), G_FILE_TEST_IS_DIR))
        return TRUE;
    return g_mkdir(path.get(), 0750) == 0;
}

// Without ~/.gnome2 the program was never meant to run here and says
// nothing; anything else that keeps a folder from being made is worth one
// line, in words that point at what is in the way.
static void tell_why_no_dir(const char *suffix)
{
    GStr path = home_path(suffix);
    GStr parent = home_path("/.gnome2");
    GStatBuf st;
    if (g_lstat(parent.get(), &st) != 0)
        return;
    const char *reason;
    if (g_lstat(path.get(), &st) != 0)
        reason = g_strerror(errno);
    else if (S_ISLNK(st.st_mode) && !g_file_test(path.get(), G_FILE_TEST_EXISTS))
        reason = _("it is a link to something that does not exist");
    else
        reason = _("something that is not a folder is in its place");
    g_printerr(_("gtk-lumara: cannot use the folder %s: %s\n"), path.get(), reason);
}

// A missing ID leaves its field empty; an object of the wrong class draws
// the toolkit's cast warning and is stored anyway.
void bind_widgets(AppState *app, GtkBuilder *builder)
{
    auto get = [builder](const char *id) { return gtk_builder_get_object(builder, id); };
    app->main_window = GTK_WIDGET(get("main_window"));
    app->lumara_image = GTK_IMAGE(get("lumara_image"));
    app->rd1_worldmap = GTK_TOGGLE_BUTTON(get("rd1_worldmap"));
    app->rd2_mercator = GTK_TOGGLE_BUTTON(get("rd2_mercator"));
    app->rd2_peters = GTK_TOGGLE_BUTTON(get("rd2_peters"));
    app->rd2_mollweide = GTK_TOGGLE_BUTTON(get("rd2_mollweide"));
    app->rd2_equirectangular = GTK_TOGGLE_BUTTON(get("rd2_equirectangular"));
    app->rd1_realistic = GTK_TOGGLE_BUTTON(get("rd1_realistic"));
    app->rd1_moon = GTK_TOGGLE_BUTTON(get("rd1_moon"));
    app->chk_startup = GTK_TOGGLE_BUTTON(get("chk_startup"));
    app->cmb_style = GTK_COMBO_BOX(get("cmb_style"));
    app->cmb_colors = GTK_COMBO_BOX(get("cmb_colors"));
    app->hbox4 = GTK_WIDGET(get("hbox4"));
    app->colorbutton1 = GTK_COLOR_BUTTON(get("colorbutton1"));
    app->colorbutton2 = GTK_COLOR_BUTTON(get("colorbutton2"));
    app->status_label = GTK_LABEL(get("status_label"));
    app->status_spinner = GTK_WIDGET(get("status_spinner"));
    app->cmd_apply = GTK_WIDGET(get("cmd_apply"));
    app->chk_clouds = GTK_TOGGLE_BUTTON(get("chk_clouds"));
    app->clouds_label = GTK_LABEL(get("clouds_label"));
}

// Only this user's instances: as root, another user's wallpaper is not ours
// to stop. Finding none is the usual case, not worth a line on the terminal.
static void end_older_instances(void)
{
    GStr user(g_shell_quote(g_get_user_name()));
    GStr command(g_strconcat("killall -u ", user.get(), " -o 5s gtk-lumara 2>/dev/null",
                             nullptr));
    run_shell(command.get());
}

static gboolean parse_command_line(int *argc, char ***argv, gboolean *nodisplay)
{
    const GOptionEntry entries[] = {
        {"nodisplay", 0, 0, G_OPTION_ARG_NONE, nodisplay, "Do not show main window", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    GOptionContext *context = g_option_context_new("- Orvanta");
    g_option_context_add_main_entries(context, entries, nullptr);
    g_option_context_add_group(context, gtk_get_option_group(TRUE));

    GError *error = nullptr;
    gboolean ok = g_option_context_parse(context, argc, argv, &error);
    if (!ok) {
        g_print("Failed to initialize: %s\n", error->message);
        g_error_free(error);
    }
    g_option_context_free(context);
    return ok;
}

// The catalogs hold only the window's and dialogs' texts; the messages on
// standard output stay in English for whoever reads them from scripts.
static void load_translations(void)
{
    setlocale(LC_ALL, "");
    bindtextdomain(GETTEXT_PACKAGE, lumara_locale_dir());
    bind_textdomain_codeset(GETTEXT_PACKAGE, "UTF-8");
    textdomain(GETTEXT_PACKAGE);
}

int lumara_main(int argc, char **argv)
{
    load_translations();
    GStr options_path = home_path(LUMARA_OPTIONS_SUFFIX);

#if !GLIB_CHECK_VERSION(2, 32, 0)
    if (!g_thread_supported())
        g_thread_init(nullptr);
#endif

    gboolean nodisplay = FALSE;
    if (!parse_command_line(&argc, &argv, &nodisplay))
        return 1;
    gtk_init(&argc, &argv);

    AppState *app = g_slice_new0(AppState);
    struct SliceFree {
        AppState *app;
        ~SliceFree()
        {
            // A refresh still running at quit finishes or stops on its own.
            g_free(app->refresh_picture);
            g_slice_free(AppState, app);
        }
    } app_owner{app};

    static const char *const dirs[] = {LUMARA_CONF_SUFFIX, LUMARA_STORE_SUFFIX};
    for (const char *dir : dirs) {
        if (!make_dir(dir)) {
            tell_why_no_dir(dir);
            return 1;
        }
    }

    load_options(app, options_path.get());
    options_path.reset();

    {
        GObj<GtkBuilder> builder(gtk_builder_new());
        gtk_builder_set_translation_domain(builder.get(), GETTEXT_PACKAGE);
        GError *error = nullptr;
        if (!gtk_builder_add_from_file(builder.get(), lumara_ui_file(), &error)) {
            g_warning("%s", error->message);
            g_error_free(error);
            return 1;
        }
        bind_widgets(app, builder.get());
        gtk_builder_connect_signals(builder.get(), app);
    }

    end_older_instances();

    if (nodisplay) {
        change_wallpaper(app);
        start_refresh_timer(app);
    } else {
        gtk_widget_show(app->main_window);
    }

    gtk_main();
    return 0;
}
