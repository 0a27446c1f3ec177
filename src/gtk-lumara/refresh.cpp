#include "config.h"
#include "lumara.h"
#include "gutil.h"

#include "check_picture.h"

#include <glib/gstdio.h>

#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

#define MAX_ATTEMPTS "12"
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
// window can say why nothing changed (the REFRESH_ values in lumara.h).
static char *build_get_image_script(const char *url, const char *conf_dir,
                                    const char *store_dir, const char *image_name,
                                    long owner_pid)
{
    GStr owner_alive(g_strdup_printf("kill -0 %ld 2>/dev/null || exit 1", owner_pid));
    GStr download(g_build_filename(conf_dir, "world.jpg", nullptr));
    GStr target(g_build_filename(store_dir, image_name, nullptr));
    GStr old_pictures(g_build_filename(store_dir, "lumara_wallpaper", nullptr));
    GStr q_url(g_shell_quote(url));
    GStr q_download(g_shell_quote(download.get()));
    GStr q_old(g_shell_quote(old_pictures.get()));
    GStr q_target(g_shell_quote(target.get()));
    GStr q_check(g_shell_quote(LUMARA_CHECK_PICTURE));
    GStr statuses(g_strdup_printf(
        "        6|7) last=%d ;;\n"
        "        22) last=%d ;;\n"
        "        28) last=%d ;;\n"
        "        63) last=%d ;;\n"
        "        23) if [ \"$(stat -c%%s %s 2>/dev/null)\" -ge " LUMARA_MAX_PICTURE_TEXT
        " ] 2>/dev/null; then last=%d; else last=%d; fi ;;\n"
        "        *) last=%d ;;\n",
        REFRESH_UNREACHABLE, REFRESH_SERVER_ERROR, REFRESH_TOO_SLOW, REFRESH_NOT_PICTURE,
        q_download.get(), REFRESH_NOT_PICTURE, REFRESH_NOT_SAVED, REFRESH_BROKEN_OFF));
    GStr not_picture(g_strdup_printf("%d", REFRESH_NOT_PICTURE));

    // curl must succeed as a whole: --fail keeps error pages out, the time
    // bounds keep a stalled server from holding a refresh for long, and a
    // cut-off transfer exits non-zero so its partial file is never used.
    // The size bounds are twofold because curl only honours --max-filesize
    // when the server announces a length; ulimit stops the rest at the same
    // size, and with SIGXFSZ ignored curl fails its write (status 23, as on a
    // full disk, told apart by the size reached). What passes must still be a
    // whole picture before the old one goes.
    // The script outlives an instance that a newer one has ended; it then
    // stops before it can empty the store behind the newer instance's back.
    // Only the program's own pictures are removed, and only regular files,
    // so a store that points into a folder of the user's keeps the rest.
    return g_strconcat(
        "#!/bin/bash\n"
        "\n"
        "COUNTER=0\n"
        "last=1\n"
        "while [ \"$COUNTER\" -lt " MAX_ATTEMPTS " ]; do\n"
        "    ", owner_alive.get(), "\n"
        "    rm -f -- ", q_download.get(), "\n"
        "    (trap '' XFSZ; ulimit -f " LUMARA_MAX_PICTURE_KIB " && exec curl --fail --silent --location"
        " --max-redirs 5 --proto =http,https --proto-redir =http,https"
        " --max-filesize " LUMARA_MAX_PICTURE_TEXT
        " --connect-timeout " LUMARA_CONNECT_TIMEOUT
        " --max-time " LUMARA_DOWNLOAD_TIMEOUT " ", q_url.get(),
        ") > ", q_download.get(), " 2>/dev/null\n"
        "    case $? in\n"
        "        0)\n"
        "            temp=$(stat -c%s ", q_download.get(), " 2>/dev/null)\n"
        "            if [ \"${temp:-0}\" -gt " MIN_IMAGE_BYTES " ] && ",
        q_check.get(), " ", q_download.get(), "; then\n"
        "                ", owner_alive.get(), "\n"
        "                for old in ", q_old.get(), "*.jpg; do\n"
        "                    if [ -f \"$old\" ] && [ ! -L \"$old\" ]; then rm -f -- \"$old\"; fi\n"
        "                done\n"
        "                mv -f -- ", q_download.get(), " ", q_target.get(), " || exit 1\n"
        "                exit 0\n"
        "            fi\n"
        "            last=", not_picture.get(), " ;;\n",
        statuses.get(),
        "    esac\n"
        "    sleep 5\n"
        "    COUNTER=$((COUNTER + 1))\n"
        "done\n"
        "rm -f -- ", q_download.get(), "\n"
        "exit $last\n",
        nullptr);
}

static void refresh_ended(GPid pid, gint wait_status, gpointer data)
{
    auto *app = static_cast<AppState *>(data);
    g_spawn_close_pid(pid);
    app->refresh_pid = 0;
    GStr picture(app->refresh_picture);
    app->refresh_picture = nullptr;

    int outcome = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : REFRESH_NOT_STARTED;
    if (outcome == REFRESH_DONE) {
        GStr q_image(g_shell_quote(picture.get()));
        GStr command(g_strconcat("gconftool-2 --type string --set "
                                 "/desktop/gnome/background/picture_filename ",
                                 q_image.get(), nullptr));
        run_shell(command.get());
    }
    status_refresh_ended(app, outcome);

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
    GStr image_name(g_strdup_printf("lumara_wallpaper%ld.jpg", (long)time(nullptr)));
    GStr url(g_strconcat(LUMARA_IMAGE_BASE_URL,
                         image_path_for(app->image_type, app->projection), nullptr));

    GStr script(build_get_image_script(url.get(), conf_dir.get(), store_dir.get(),
                                       image_name.get(), (long)getpid()));
    GError *error = nullptr;
    if (!g_file_set_contents(script_path.get(), script.get(), -1, &error)) {
        g_clear_error(&error);
        g_print("no get_image.sh file created");
        status_refresh_ended(app, REFRESH_NOT_STARTED);
        return TRUE;
    }
    if (g_chmod(script_path.get(), 0750) != 0) {
        status_refresh_ended(app, REFRESH_NOT_STARTED);
        return TRUE;
    }

    // Through the shell, as every command line of the program runs.
    GStr q_script(g_shell_quote(script_path.get()));
    char sh[] = "/bin/sh", dash_c[] = "-c";
    char *argv[] = {sh, dash_c, q_script.get(), nullptr};
    GPid pid = 0;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                       &pid, &error)) {
        g_clear_error(&error);
        status_refresh_ended(app, REFRESH_NOT_STARTED);
        return TRUE;
    }
    app->refresh_pid = pid;
    app->refresh_picture = g_build_filename(store_dir.get(), image_name.get(), nullptr);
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
