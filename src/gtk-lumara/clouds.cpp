// Live clouds as the window shows them: the check box turns them on and off
// in lumara-server's options file, which the running server follows; the
// line below it says how they stand, from the state file the server keeps
// in its cache folder; About credits the source of the map in use.
#include "config.h"
#include "cloud_files.h"
#include "gutil.h"
#include "i18n.h"
#include "lumara.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Paths in messages as the user knows them: under "~" when in the home.
static char *shown_path(const char *path)
{
    const char *home = g_get_home_dir();
    const size_t n = strlen(home);
    if (n > 1 && strncmp(path, home, n) == 0 && path[n] == '/')
        return g_strconcat("~", path + n, nullptr);
    return g_strdup(path);
}

// The options file as it stands, whole, or the reason it is not ours to
// rewrite: a link (its target may be anyone's, and replacing the link
// would cut it), something that is not a regular file, more than a
// settings file holds, or a file we cannot read (its other lines would be
// lost). A missing file is an empty one.
static gboolean read_options_text(const char *path, std::string *text, gboolean *exists,
                                  char **problem)
{
    GStr name(shown_path(path));
    text->clear();
    *exists = FALSE;
    GStatBuf st;
    if (g_lstat(path, &st) != 0) {
        if (errno == ENOENT)
            return TRUE;
        *problem = g_strdup_printf(_("%s cannot be read: %s"), name.get(), g_strerror(errno));
        return FALSE;
    }
    if (S_ISLNK(st.st_mode)) {
        *problem = g_strdup_printf(_("%s is a link; change it by hand"), name.get());
        return FALSE;
    }
    if (!S_ISREG(st.st_mode)) {
        *problem = g_strdup_printf(_("%s is not a regular file"), name.get());
        return FALSE;
    }
    if (st.st_size > lumara::kMaxOptionsBytes) {
        *problem = g_strdup_printf(_("%s is larger than 64 KiB"), name.get());
        return FALSE;
    }
    // Without blocking: what takes the file's place after the look above is
    // judged again from what was opened.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *problem = g_strdup_printf(_("%s cannot be read: %s"), name.get(), g_strerror(errno));
        return FALSE;
    }
    struct stat opened;
    gboolean ok = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
    int error = ok ? 0 : EINVAL;
    char buffer[4096];
    while (ok) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = errno;
            ok = FALSE;
        } else if (got == 0) {
            break;
        } else {
            text->append(buffer, static_cast<size_t>(got));
            if (static_cast<long>(text->size()) > lumara::kMaxOptionsBytes) {
                error = EFBIG;
                ok = FALSE;
            }
        }
    }
    close(fd);
    if (!ok) {
        *problem = g_strdup_printf(_("%s cannot be read: %s"), name.get(), g_strerror(error));
        return FALSE;
    }
    *exists = TRUE;
    return TRUE;
}

// Where the line of the clouds option starts and ends (without its
// newline) in text: the last such line, since the server takes the last
// one it can use; npos when there is none.
static size_t clouds_line(const std::string &text, size_t *end, gboolean *on)
{
    size_t found = std::string::npos;
    for (size_t start = 0; start < text.size();) {
        size_t stop = text.find('\n', start);
        if (stop == std::string::npos)
            stop = text.size();
        std::string key, value;
        if (lumara::split_option_line(text.substr(start, stop - start), &key, &value) &&
            key == "clouds") {
            found = start;
            *end = stop;
            if (value == "on" || value == "off")
                *on = value == "on";
        }
        start = stop + 1;
    }
    return found;
}

gboolean clouds_option_read(const char *path, gboolean *on, char **problem)
{
    std::string text;
    gboolean exists;
    *on = FALSE;
    if (!read_options_text(path, &text, &exists, problem))
        return FALSE;
    size_t end;
    clouds_line(text, &end, on);
    return TRUE;
}

gboolean clouds_option_write(const char *path, gboolean on, char **problem)
{
    std::string text;
    gboolean exists, was_on = FALSE;
    if (!read_options_text(path, &text, &exists, problem))
        return FALSE;

    // Every other line stays as it was, byte for byte; the option's own
    // line keeps its comment.
    std::string line = on ? "clouds on" : "clouds off";
    size_t end = 0;
    const size_t start = clouds_line(text, &end, &was_on);
    if (start != std::string::npos) {
        const std::string old = text.substr(start, end - start);
        const size_t hash = old.find('#');
        if (hash != std::string::npos)
            line += " " + old.substr(hash);
        else if (!old.empty() && old.back() == '\r')
            line += "\r";
        if (line == old)
            return TRUE;
        text.replace(start, end - start, line);
    } else {
        if (!text.empty() && text.back() != '\n')
            text += "\n";
        text += line + "\n";
    }

    GStr name(shown_path(path));
    GStr folder(g_path_get_dirname(path));
    if (g_mkdir_with_parents(folder.get(), 0700) != 0) {
        GStr shown(shown_path(folder.get()));
        *problem = g_strdup_printf(_("the folder %s cannot be made: %s"), shown.get(),
                                   g_strerror(errno));
        return FALSE;
    }
    GStatBuf st;
    const int mode = exists && g_stat(path, &st) == 0 ? (st.st_mode & 0777) : 0666;
    // Written beside it and renamed over it: the server never reads half.
    GError *error = nullptr;
    if (!g_file_set_contents_full(path, text.data(), static_cast<gssize>(text.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, mode, &error)) {
        *problem = g_strdup_printf(_("%s cannot be written: %s"), name.get(), error->message);
        g_error_free(error);
        return FALSE;
    }
    return TRUE;
}

static lumara::CloudState held_map(void)
{
    const std::string dir = lumara::cloud_cache_dir();
    if (dir.empty())
        return lumara::CloudState{};
    lumara::CloudState state = lumara::load_cloud_state(dir);
    // A state that names a map no longer there holds none.
    GStatBuf st;
    if (g_lstat(lumara::cloud_map_path(dir).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        state.map_time = 0;
    return state;
}

char *clouds_line_text(gboolean on, gint64 now)
{
    if (!on)
        return g_strdup("");
    const lumara::CloudState state = held_map();
    switch (lumara::cloud_standing(state, static_cast<double>(now))) {
    case lumara::CloudStanding::none: return g_strdup(_("No cloud map yet"));
    case lumara::CloudStanding::too_old: return g_strdup(_("Cloud map too old: not shown"));
    case lumara::CloudStanding::shown: break;
    }
    GDateTime *seen = g_date_time_new_from_unix_utc(static_cast<gint64>(state.map_time));
    GStr clock(seen ? g_date_time_format(seen, "%H:%M") : g_strdup("--:--"));
    if (seen)
        g_date_time_unref(seen);
    // TRANSLATORS: the time (UTC, 24-hour clock) the clouds on the map were
    // seen, as in "Clouds of 09:00 UTC".
    return g_strdup_printf(_("Clouds of %s UTC"), clock.get());
}

char *clouds_about_credit(void)
{
    gboolean on = FALSE;
    char *unread = nullptr;
    const std::string path = lumara::options_file_path();
    if (path.empty() || !clouds_option_read(path.c_str(), &on, &unread) || !on) {
        g_free(unread);
        return nullptr;
    }
    const lumara::CloudState state = held_map();
    if (lumara::cloud_standing(state, static_cast<double>(g_get_real_time() / G_USEC_PER_SEC)) !=
        lumara::CloudStanding::shown)
        return nullptr;
    // The source's own words, as its terms ask for them.
    const std::string line = lumara::cloud_attribution(state.source);
    if (!line.empty())
        return g_strdup_printf(_("Live clouds: %s."), line.c_str());
    const std::string host = lumara::url_host(state.source);
    if (host.empty())
        return nullptr;
    return g_strdup_printf(_("Live clouds from %s."), host.c_str());
}

static gint64 now_seconds(void) { return g_get_real_time() / G_USEC_PER_SEC; }

static void show_clouds_line(AppState *app);

static gboolean clouds_turned_old(gpointer data)
{
    AppState *app = static_cast<AppState *>(data);
    app->clouds_due = 0;
    show_clouds_line(app);
    return FALSE;
}

// The line changes by itself only when the server writes its state file
// (the monitor hears it) or when the map shown turns too old: one timeout
// for that moment, no polling.
static void show_clouds_line(AppState *app)
{
    if (!app->clouds_label || !app->chk_clouds)
        return;
    const gboolean on = gtk_toggle_button_get_active(app->chk_clouds);
    const gint64 now = now_seconds();
    GStr text(clouds_line_text(on, now));
    gtk_label_set_text(app->clouds_label, text.get());
    gtk_widget_set_sensitive(GTK_WIDGET(app->clouds_label), on);

    if (app->clouds_due) {
        g_source_remove(app->clouds_due);
        app->clouds_due = 0;
    }
    const lumara::CloudState state = held_map();
    if (on && lumara::cloud_standing(state, static_cast<double>(now)) == lumara::CloudStanding::shown) {
        const double left = state.map_time + lumara::kCloudGoneAt - static_cast<double>(now);
        app->clouds_due = g_timeout_add_seconds(static_cast<guint>(CLAMP(left, 0.0, 86400.0)) + 1,
                                                clouds_turned_old, app);
    }
}

// The check box shows what the file says, without its handler writing it
// back.
static void show_option(AppState *app, gboolean on)
{
    g_signal_handlers_block_by_func(app->chk_clouds, (gpointer)chk_clouds_toggled_cb, app);
    gtk_toggle_button_set_active(app->chk_clouds, on);
    g_signal_handlers_unblock_by_func(app->chk_clouds, (gpointer)chk_clouds_toggled_cb, app);
}

// Nothing was changed: the box goes back to what the file says, and the
// line says why, as does standard error for whoever reads it later.
static void show_problem(AppState *app, gboolean was_on, const char *problem)
{
    g_printerr("gtk-lumara: %s\n", problem);
    show_option(app, was_on);
    GStr text(g_strdup_printf(_("Live clouds not changed: %s"), problem));
    gtk_label_set_text(app->clouds_label, text.get());
    gtk_widget_set_sensitive(GTK_WIDGET(app->clouds_label), TRUE);
}

static void state_file_changed(GFileMonitor *, GFile *, GFile *, GFileMonitorEvent, gpointer app)
{
    show_clouds_line(static_cast<AppState *>(app));
}

void clouds_window_shown(AppState *app)
{
    if (!app->chk_clouds || !app->clouds_label)
        return;
    const std::string path = lumara::options_file_path();
    gboolean on = FALSE;
    GStr problem;
    char *unread = nullptr;
    if (!path.empty() && !clouds_option_read(path.c_str(), &on, &unread))
        problem.reset(unread);
    show_option(app, on);
    show_clouds_line(app);
    if (problem)
        show_problem(app, on, problem.get());

    const std::string dir = lumara::cloud_cache_dir();
    if (dir.empty() || app->clouds_monitor)
        return;
    GFile *state = g_file_new_for_path(lumara::cloud_state_path(dir).c_str());
    app->clouds_monitor = g_file_monitor_file(state, G_FILE_MONITOR_NONE, nullptr, nullptr);
    g_object_unref(state);
    if (app->clouds_monitor)
        g_signal_connect(app->clouds_monitor, "changed", G_CALLBACK(state_file_changed), app);
}

void clouds_window_closed(AppState *app)
{
    if (app->clouds_monitor) {
        g_signal_handlers_disconnect_by_data(app->clouds_monitor, app);
        g_file_monitor_cancel(app->clouds_monitor);
        g_object_unref(app->clouds_monitor);
        app->clouds_monitor = nullptr;
    }
    if (app->clouds_due) {
        g_source_remove(app->clouds_due);
        app->clouds_due = 0;
    }
    app->chk_clouds = nullptr;
    app->clouds_label = nullptr;
}

extern "C" G_MODULE_EXPORT void chk_clouds_toggled_cb(GtkToggleButton *check, AppState *app)
{
    const gboolean on = gtk_toggle_button_get_active(check);
    const std::string path = lumara::options_file_path();
    char *problem = nullptr;
    if (path.empty())
        problem = g_strdup(_("there is no home folder for the server's options file"));
    else
        clouds_option_write(path.c_str(), on, &problem);
    if (problem) {
        show_problem(app, !on, problem);
        g_free(problem);
        return;
    }
    show_clouds_line(app);
}
