// The status line: what a refresh is doing, and how the last one ended. When
// no window shows it (headless, after OK, after the window was closed) a
// refresh that fails for good says the same on standard error instead.
#include "config.h"
#include "i18n.h"
#include "lumara.h"
#include "gutil.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>

static const char *refresh_failure_reason(int outcome)
{
    switch (outcome) {
    case REFRESH_UNREACHABLE: return _("the picture server could not be reached");
    case REFRESH_SERVER_ERROR: return _("the picture server answered with an error");
    case REFRESH_NOT_PICTURE: return _("the answer was not a whole picture");
    case REFRESH_TOO_SLOW: return _("the picture server took too long to answer");
    case REFRESH_BROKEN_OFF: return _("the download broke off");
    case REFRESH_NOT_SAVED: return _("the picture could not be saved; the disk may be full");
    case REFRESH_KEY_NOT_SET:
        return _("the desktop's picture setting could not be changed");
    case REFRESH_DOWNLOAD_BLOCKED:
        return _("the download could not be written to ~/.gnome2/Orvanta/world.jpg");
    case REFRESH_STORE_UNUSABLE:
        return _("the wallpaper folder ~/.gnome2/Orvanta/gtk-lumara is missing or cannot be "
                 "written to");
    default: return _("the download could not be completed");
    }
}

static gboolean window_showing(const AppState *app)
{
    return app->main_window && gtk_widget_get_visible(app->main_window);
}

// The busy sign first, so that whoever hears of the new text (a screen
// reader) finds the sign already matching it.
static void set_status(AppState *app, const char *text, gboolean busy)
{
    if (app->status_spinner) {
        if (busy) {
            gtk_widget_show(app->status_spinner);
            gtk_spinner_start(GTK_SPINNER(app->status_spinner));
        } else {
            gtk_spinner_stop(GTK_SPINNER(app->status_spinner));
            gtk_widget_hide(app->status_spinner);
        }
    }
    if (app->cmd_apply)
        gtk_widget_set_sensitive(app->cmd_apply, !busy);
    if (app->status_label)
        gtk_label_set_text(app->status_label, text);
}

static char *local_time_text(GDateTime *when)
{
    return g_date_time_format(when, "%H:%M");
}

void status_refresh_started(AppState *app)
{
    static const char *const fetching[LUMARA_PICTURE_COUNT] = {
        N_("Fetching the world map in the Mercator projection…"),
        N_("Fetching the world map in the Peters projection…"),
        N_("Fetching the world map in the Mollweide projection…"),
        N_("Fetching the world map in the equirectangular projection…"),
        N_("Fetching the realistic globe…"),
        N_("Fetching the moon…"),
    };
    int choice = app->refresh_choice;
    if (choice < 0 || choice >= LUMARA_PICTURE_COUNT)
        choice = LUMARA_PICTURE_MERCATOR;
    set_status(app, _(fetching[choice]), TRUE);
}

// The reasons are written to follow a colon; said first, they need a capital.
static char *sentence_start(const char *text)
{
    gunichar first = g_utf8_get_char(text);
    char head[8] = {0};
    g_unichar_to_utf8(g_unichar_totitle(first), head);
    return g_strconcat(head, g_utf8_next_char(text), nullptr);
}

// Only the window hears of an attempt that failed while more are to come;
// without one, the final outcome is the only line.
void status_refresh_retrying(AppState *app, int outcome, int attempt)
{
    GStr reason(sentence_start(refresh_failure_reason(outcome)));
    // TRANSLATORS: the reason an attempt failed, then the number of the next
    // attempt and of all attempts, as in "…; trying again (3 of 12)…".
    GStr text(g_strdup_printf(_("%s; trying again (%d of %d)…"), reason.get(), attempt,
                              REFRESH_ATTEMPTS));
    set_status(app, text.get(), TRUE);
}

void status_refresh_ended(AppState *app, int outcome)
{
    GStr text;
    if (outcome == REFRESH_DONE) {
        GDateTime *now = g_date_time_new_now_local();
        GStr at(local_time_text(now));
        g_date_time_unref(now);
        text.reset(g_strdup_printf(_("Wallpaper updated at %s"), at.get()));
    } else {
        text.reset(g_strdup_printf(_("Wallpaper not updated: %s. The current wallpaper was kept."),
                                   refresh_failure_reason(outcome)));
        if (!window_showing(app))
            g_printerr("gtk-lumara: %s\n", text.get());
    }
    set_status(app, text.get(), FALSE);
}

// The fetch time is in the name the refresh gave the picture; a name that
// does not carry one falls back to the file's modification time.
static gint64 fetched_at(const char *dir, const char *name)
{
    const char *digits = name + strlen("lumara_wallpaper");
    char *end = nullptr;
    errno = 0;
    long long seconds = g_ascii_strtoll(digits, &end, 10);
    if (end != digits && g_ascii_isdigit(*digits) && errno == 0 && strcmp(end, ".jpg") == 0 &&
        seconds > 0)
        return seconds;
    GStr path(g_build_filename(dir, name, nullptr));
    GStatBuf st;
    if (g_stat(path.get(), &st) == 0)
        return st.st_mtime;
    return 0;
}

static gboolean picture_is_whole_file(const char *path)
{
    char *argv[] = {const_cast<char *>(lumara_check_picture()), const_cast<char *>(path), nullptr};
    int status = 0;
    return g_spawn_sync(nullptr, argv, nullptr,
                        GSpawnFlags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                        nullptr, nullptr, nullptr, nullptr, &status, nullptr) &&
           WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The current wallpaper is ours only when the desktop's key names one of the
// program's pictures in the store, and that is a whole picture: a file left
// by a refresh that failed, or one the desktop no longer shows, says nothing
// about what the desktop shows now.
static gint64 current_picture_fetched_at(const char *store)
{
    GStr named(read_picture_key());
    if (!named)
        return 0;
    GStr store_slash(g_strconcat(store, "/", nullptr));
    if (!g_str_has_prefix(named.get(), store_slash.get()))
        return 0;
    const char *name = named.get() + strlen(store_slash.get());
    if (strchr(name, '/') || !g_str_has_prefix(name, "lumara_wallpaper") ||
        !g_str_has_suffix(name, ".jpg"))
        return 0;
    GStatBuf st;
    if (g_lstat(named.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !picture_is_whole_file(named.get()))
        return 0;
    return fetched_at(store, name);
}

void status_show_current(AppState *app)
{
    GStr store = home_path(LUMARA_STORE_SUFFIX);
    gint64 fetched = current_picture_fetched_at(store.get());
    if (fetched == 0) {
        set_status(app, _("No wallpaper fetched yet"), FALSE);
        return;
    }

    GDateTime *when = g_date_time_new_from_unix_local(fetched);
    GDateTime *now = g_date_time_new_now_local();
    GStr text;
    if (when && g_date_time_get_year(when) == g_date_time_get_year(now) &&
        g_date_time_get_day_of_year(when) == g_date_time_get_day_of_year(now)) {
        GStr at(local_time_text(when));
        text.reset(g_strdup_printf(_("Current wallpaper fetched today at %s"), at.get()));
    } else if (when) {
        GStr at(g_date_time_format(when, "%x %H:%M"));
        text.reset(g_strdup_printf(_("Current wallpaper fetched on %s"), at.get()));
    }
    if (when)
        g_date_time_unref(when);
    g_date_time_unref(now);
    set_status(app, text ? text.get() : "", FALSE);
}
