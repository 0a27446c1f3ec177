#include "config.h"
#include "lumara.h"
#include "gutil.h"

#include "check_picture.h"
#include "picture_names.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#define MAX_ATTEMPTS G_STRINGIFY(REFRESH_ATTEMPTS)
#define MIN_IMAGE_BYTES "1000"

// Pairs outside the known values fall back to the world map (Mercator), the
// same picture a fresh install shows.
int picture_choice(gint32 image_type, gint32 projection)
{
    if (image_type == 2)
        return LUMARA_PICTURE_GLOBE;
    if (image_type == 3)
        return LUMARA_PICTURE_MOON;
    if (projection >= 1 && projection <= 4)
        return projection - 1;
    return LUMARA_PICTURE_MERCATOR;
}

const char *image_path_for(gint32 image_type, gint32 projection)
{
    static const char *const paths[LUMARA_PICTURE_COUNT] = {
        "/earth/mercator/1600.jpg",    "/earth/peters/1600.jpg",
        "/earth/mollweide/1600.jpg",   "/earth/rectangular/1600.jpg",
        "/earth/hemisphere/1600.jpg",  "/moon/800.jpg",
    };
    return paths[picture_choice(image_type, projection)];
}

// The script's exit status names the kind of its last failed attempt, so the
// window can say why nothing changed (the REFRESH_ values in lumara.h). While
// it runs, it reports each failed attempt after which it tries again as one
// line "retry <next attempt> <kind>" on its standard output, so the window
// can say what is going on long before the last attempt; nothing else of it
// or of its tools reaches that pipe or the terminal.
// The user's own server and one on this machine are asked directly: their
// answers must not pass through a proxy (a picture, and when it is asked,
// would go to whoever runs it, or the proxy fail the refresh), nor a
// ~/.curlrc change what reaches the size test. A server elsewhere is asked
// as the user's curl asks, through the user's proxy. The URL is taken as
// it is, without curl's globbing of brackets and braces.
static char *curl_reach(const char *url, const char *own_socket)
{
    if (own_socket) {
        GStr q_socket(g_shell_quote(own_socket));
        return g_strconcat("curl -q --noproxy '*' --unix-socket ", q_socket.get(), " --globoff",
                           nullptr);
    }
    if (server_is_loopback(url))
        return g_strdup("curl -q --noproxy '*' --globoff");
    return g_strdup("curl --globoff");
}

static char *build_get_image_script(const char *url, const char *own_socket,
                                    const char *conf_dir, const char *store_dir,
                                    const char *image_name, long owner_pid)
{
    GStr curl(curl_reach(url, own_socket));
    GStr owner_alive(g_strdup_printf("kill -0 %ld || exit 1", owner_pid));
    GStr download(g_build_filename(conf_dir, "world.jpg", nullptr));
    GStr target(g_build_filename(store_dir, image_name, nullptr));
    GStr partial_name(g_strdup(window_partial_name(image_name).c_str()));
    GStr partial(g_build_filename(store_dir, partial_name.get(), nullptr));
    GStr q_url(g_shell_quote(url));
    GStr q_download(g_shell_quote(download.get()));
    GStr q_store(g_shell_quote(store_dir));
    GStr q_partial(g_shell_quote(partial.get()));
    GStr q_target(g_shell_quote(target.get()));
    GStr q_check(g_shell_quote(lumara_check_picture()));
    int connect_seconds = lumara_connect_timeout();
    int download_seconds = lumara_download_timeout();
    GStr time_bounds(g_strdup_printf(" --connect-timeout %d --max-time %d ", connect_seconds,
                                     download_seconds));
    GStr statuses(g_strdup_printf(
        "        6|7) last=%d ;;\n"
        "        22) last=%d ;;\n"
        "        28) last=%d ;;\n"
        "        63) last=%d ;;\n"
        "        23) if [ \"$(stat -c%%s %s)\" -ge " LUMARA_MAX_PICTURE_TEXT
        " ]; then last=%d; else last=%d; fi ;;\n"
        "        *) last=%d ;;\n",
        REFRESH_UNREACHABLE, REFRESH_SERVER_ERROR, REFRESH_TOO_SLOW, REFRESH_NOT_PICTURE,
        q_download.get(), REFRESH_NOT_PICTURE, REFRESH_NOT_SAVED, REFRESH_BROKEN_OFF));
    GStr placing(g_strdup_printf(
        "                if [ ! -d %s ] || [ ! -w %s ]; then rm -f -- %s; exit %d; fi\n"
        "                rm -f -- %s\n"
        "                if mv -fT -- %s %s && mv -fT -- %s %s; then exit 0; fi\n"
        "                rm -f -- %s %s\n"
        "                exit %d\n",
        q_store.get(), q_store.get(), q_download.get(), REFRESH_STORE_UNUSABLE,
        q_partial.get(),
        q_download.get(), q_partial.get(), q_partial.get(), q_target.get(),
        q_partial.get(), q_download.get(),
        REFRESH_NOT_SAVED));
    GStr blocked(g_strdup_printf("%d", REFRESH_DOWNLOAD_BLOCKED));
    GStr not_picture(g_strdup_printf("%d", REFRESH_NOT_PICTURE));

    // curl must succeed as a whole: --fail keeps error pages out, the time
    // bounds keep a stalled server from holding a refresh for long, and a
    // cut-off transfer exits non-zero so its partial file is never used.
    // The size bounds are twofold because curl only honours --max-filesize
    // when the server announces a length; ulimit stops the rest at the same
    // size, and with SIGXFSZ ignored curl fails its write (status 23, as on a
    // full disk, told apart by the size reached). What passes must still be a
    // whole picture.
    // Where no file can be made for the download (a folder in the way, say),
    // no later attempt will do better, so the refresh fails at once.
    // The picture reaches the store under a hidden name first and takes its
    // own name by a rename within the store: a move across file systems that
    // runs out of room leaves no cut picture under a wallpaper's name. The
    // old pictures stay: the program removes them once the desktop's key
    // names the new one.
    // The script outlives an instance that a newer one has ended; it then
    // stops before it can touch the store behind the newer instance's back.
    return g_strconcat(
        "#!/bin/bash\n"
        "\n"
        "exec 3>&1 >/dev/null 2>&1\n"
        "trap '' PIPE\n"
        "COUNTER=0\n"
        "last=1\n"
        "while [ \"$COUNTER\" -lt " MAX_ATTEMPTS " ]; do\n"
        "    ", owner_alive.get(), "\n"
        "    rm -f -- ", q_download.get(), "\n"
        "    : > ", q_download.get(), " || exit ", blocked.get(), "\n"
        "    (trap '' XFSZ; ulimit -f " LUMARA_MAX_PICTURE_KIB " && exec ", curl.get(), " --fail --silent --location"
        " --max-redirs 5 --proto =http,https --proto-redir =http,https"
        " --max-filesize " LUMARA_MAX_PICTURE_TEXT, time_bounds.get(), q_url.get(),
        ") > ", q_download.get(), "\n"
        "    case $? in\n"
        "        0)\n"
        "            temp=$(stat -c%s ", q_download.get(), ")\n"
        "            if [ \"${temp:-0}\" -gt " MIN_IMAGE_BYTES " ] && ",
        q_check.get(), " ", q_download.get(), "; then\n"
        "                ", owner_alive.get(), "\n",
        placing.get(),
        "            fi\n"
        "            last=", not_picture.get(), " ;;\n",
        statuses.get(),
        "    esac\n"
        "    COUNTER=$((COUNTER + 1))\n"
        "    if [ \"$COUNTER\" -lt " MAX_ATTEMPTS " ]; then\n"
        "        echo \"retry $((COUNTER + 1)) $last\" >&3\n"
        "    fi\n"
        "    sleep 5\n"
        "done\n"
        "rm -f -- ", q_download.get(), "\n"
        "exit $last\n",
        nullptr);
}

// Only the program's own pictures, and only regular files: a store that
// points into a folder of the user's keeps everything else, links included.
static void remove_old_pictures(const char *picture)
{
    GStr dir_path(g_path_get_dirname(picture));
    GStr keep(g_path_get_basename(picture));
    GDir *dir = g_dir_open(dir_path.get(), 0, nullptr);
    if (!dir)
        return;
    std::vector<std::string> names;
    while (const char *name = g_dir_read_name(dir))
        names.push_back(name);
    g_dir_close(dir);
    std::string folder = dir_path.get();
    for (const auto &name : pictures_to_prune(OwnPictures::WindowStore, folder, names,
                                              {folder + "/" + keep.get()})) {
        GStr path(g_build_filename(dir_path.get(), name.c_str(), nullptr));
        GStatBuf st;
        if (g_lstat(path.get(), &st) == 0 && S_ISREG(st.st_mode))
            g_unlink(path.get());
    }
}

char *read_picture_key(void)
{
    std::optional<std::string> value = read_background_key(BackgroundKey::PictureFilename);
    return value && !value->empty() ? g_strdup(value->c_str()) : nullptr;
}

// Really set means the desktop now reads back the new name: the store's
// answer alone would not show a value that a locked source overrides. The
// store's own complaint stays off the terminal; the status line says it
// shorter.
gboolean set_picture_key(const char *picture)
{
    if (!write_background_key(BackgroundKey::PictureFilename, picture, WriteOutput::Quiet))
        return FALSE;
    GStr now(read_picture_key());
    return now && strcmp(now.get(), picture) == 0;
}

// The old picture goes only once the key names the new one, so the desktop
// never names a file that is gone. A key that keeps its old value keeps its
// picture too, and the new one goes instead (unless the key already named
// it, as after a refresh in the same second).
static int make_it_the_wallpaper(const char *picture)
{
    if (set_picture_key(picture)) {
        remove_old_pictures(picture);
        return REFRESH_DONE;
    }
    GStr named(read_picture_key());
    if (!named || strcmp(named.get(), picture) != 0)
        g_unlink(picture);
    return REFRESH_KEY_NOT_SET;
}

static void stop_report(AppState *app)
{
    if (app->refresh_report_watch)
        g_source_remove(app->refresh_report_watch);
    app->refresh_report_watch = 0;
    if (app->refresh_report)
        g_io_channel_unref(app->refresh_report);
    app->refresh_report = nullptr;
}

// Takes in what the script has said so far; false once it can say no more.
static gboolean read_reports(AppState *app, GIOChannel *channel)
{
    for (;;) {
        char *raw = nullptr;
        GIOStatus status = g_io_channel_read_line(channel, &raw, nullptr, nullptr, nullptr);
        GStr line(raw);
        if (status == G_IO_STATUS_AGAIN)
            return TRUE;
        if (status != G_IO_STATUS_NORMAL)
            return FALSE;
        int attempt = 0, kind = 0;
        char end = 0;
        if (sscanf(line.get(), "retry %d %d%c", &attempt, &kind, &end) == 3 && end == '\n' &&
            attempt > 1 && attempt <= REFRESH_ATTEMPTS)
            status_refresh_retrying(app, kind, attempt);
    }
}

static gboolean refresh_reported(GIOChannel *channel, GIOCondition, gpointer data)
{
    auto *app = static_cast<AppState *>(data);
    if (read_reports(app, channel))
        return TRUE;
    app->refresh_report_watch = 0;
    return FALSE;
}

static void watch_report(AppState *app, int fd)
{
    GIOChannel *channel = g_io_channel_unix_new(fd);
    g_io_channel_set_close_on_unref(channel, TRUE);
    g_io_channel_set_encoding(channel, nullptr, nullptr);
    g_io_channel_set_flags(channel, G_IO_FLAG_NONBLOCK, nullptr);
    app->refresh_report = channel;
    app->refresh_report_watch = g_io_add_watch(
        channel, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), refresh_reported, app);
}

static gboolean retry_after_no_room(gpointer data)
{
    auto *app = static_cast<AppState *>(data);
    app->room_retry = 0;
    change_wallpaper(app);
    return G_SOURCE_REMOVE;
}

// A disk that was full is often freed again soon, and the wallpaper would
// otherwise wait for the next half-hour: a refresh that found no room is
// tried again in a few minutes, until one finds room.
static void refresh_finished(AppState *app, int outcome)
{
    status_refresh_ended(app, outcome);
    if (outcome == REFRESH_NOT_SAVED && !app->room_retry)
        app->room_retry = g_timeout_add_seconds(LUMARA_NO_ROOM_RETRY_S, retry_after_no_room, app);
    else if (outcome == REFRESH_DONE && app->room_retry) {
        g_source_remove(app->room_retry);
        app->room_retry = 0;
    }
}

// Whether a file could not be written for lack of room: the disk is full or
// the user's quota is used up. GLib's message carries the system's reason.
static gboolean no_room_left(const GError *error)
{
    return g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOSPC) ||
           (error->domain == G_FILE_ERROR && strstr(error->message, g_strerror(EDQUOT)));
}

static void refresh_ended(GPid pid, gint wait_status, gpointer data)
{
    auto *app = static_cast<AppState *>(data);
    g_spawn_close_pid(pid);
    app->refresh_pid = 0;
    // What the script said just before it ended may still be in the pipe.
    if (app->refresh_report)
        read_reports(app, app->refresh_report);
    stop_report(app);
    GStr picture(app->refresh_picture);
    app->refresh_picture = nullptr;

    int outcome = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : REFRESH_NOT_STARTED;
    if (outcome == REFRESH_DONE)
        outcome = make_it_the_wallpaper(picture.get());
    refresh_finished(app, outcome);

    if (app->refresh_again) {
        app->refresh_again = FALSE;
        change_wallpaper(app);
    }
}

// Starts the download script and returns at once; refresh_ended() finishes
// the refresh from the main loop. A timer tick that comes while a refresh
// runs is skipped: the running one is already fetching.
gboolean change_wallpaper(gpointer data)
{
    auto *app = static_cast<AppState *>(data);
    if (app->refresh_pid)
        return TRUE;

    GStr store_dir = home_path(LUMARA_STORE_SUFFIX);
    GStr conf_dir = home_path(LUMARA_CONF_SUFFIX);
    GStr script_path = home_path(LUMARA_SCRIPT_SUFFIX);
    GStr image_name(g_strdup(window_picture_name((long)time(nullptr)).c_str()));
    char *server_text = nullptr, *own_socket_text = nullptr;
    gboolean have_server = picture_server_address(&server_text, &own_socket_text);
    GStr server(server_text), own_socket(own_socket_text);
    app->refresh_choice = picture_choice(app->image_type, app->projection);
    if (!have_server) {
        refresh_finished(app, REFRESH_UNREACHABLE);
        return TRUE;
    }
    GStr url(g_strconcat(server.get(), image_path_for(app->image_type, app->projection), nullptr));

    GStr script(build_get_image_script(url.get(), own_socket.get(), conf_dir.get(),
                                       store_dir.get(), image_name.get(), (long)getpid()));
    GError *error = nullptr;
    if (!g_file_set_contents(script_path.get(), script.get(), -1, &error)) {
        // A full disk is told like any other lack of room, and goes by
        // itself once room is made; the fixed line on standard output is
        // for the rest, which need the user's hand.
        gboolean no_room = no_room_left(error);
        g_clear_error(&error);
        if (!no_room)
            g_print("no get_image.sh file created");
        refresh_finished(app, no_room ? REFRESH_NOT_SAVED : REFRESH_NOT_STARTED);
        return TRUE;
    }
    if (g_chmod(script_path.get(), 0750) != 0) {
        refresh_finished(app, REFRESH_NOT_STARTED);
        return TRUE;
    }

    // Read by bash, not executed: a home mounted noexec runs it all the same.
    char bash[] = "/bin/bash";
    char *argv[] = {bash, script_path.get(), nullptr};
    GPid pid = 0;
    int report_fd = -1;
    if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                  nullptr, &pid, nullptr, &report_fd, nullptr, &error)) {
        g_clear_error(&error);
        refresh_finished(app, REFRESH_NOT_STARTED);
        return TRUE;
    }
    app->refresh_pid = pid;
    app->refresh_picture = g_build_filename(store_dir.get(), image_name.get(), nullptr);
    watch_report(app, report_fd);
    g_child_watch_add(pid, refresh_ended, app);
    status_refresh_started(app);
    return TRUE;
}

// OK's refresh must fetch OK's choice: when another refresh is still
// running, it follows that one instead of being dropped like a timer tick.
void request_refresh(AppState *app)
{
    if (app->refresh_pid)
        app->refresh_again = TRUE;
    else
        change_wallpaper(app);
}

void start_refresh_timer(AppState *app)
{
    g_timeout_add(LUMARA_REFRESH_PERIOD_MS, change_wallpaper, app);
}
