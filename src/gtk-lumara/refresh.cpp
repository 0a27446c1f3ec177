#include "config.h"
#include "lumara.h"
#include "gutil.h"

#include <glib/gstdio.h>

#include <ctime>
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

static char *build_get_image_script(const char *url, const char *conf_dir,
                                    const char *store_dir, const char *image_name,
                                    long owner_pid)
{
    GStr owner_alive(g_strdup_printf("kill -0 %ld 2>/dev/null || exit 1", owner_pid));
    GStr download(g_build_filename(conf_dir, "world.jpg", nullptr));
    GStr target(g_build_filename(store_dir, image_name, nullptr));
    GStr q_url(g_shell_quote(url));
    GStr q_download(g_shell_quote(download.get()));
    GStr q_store(g_shell_quote(store_dir));
    GStr q_target(g_shell_quote(target.get()));

    // curl must succeed as a whole: --fail keeps error pages out, the time
    // bounds keep a stalled server from holding the caller's main loop, and a
    // cut-off transfer exits non-zero so its partial file is never used.
    // The script outlives an instance that a newer one has ended; it then
    // stops before it can empty the store behind the newer instance's back.
    return g_strconcat(
        "#!/bin/bash\n"
        "\n"
        "COUNTER=0\n"
        "while [ \"$COUNTER\" -lt " MAX_ATTEMPTS " ]; do\n"
        "    ", owner_alive.get(), "\n"
        "    rm -f -- ", q_download.get(), "\n"
        "    if curl --fail --silent --show-error --location --max-redirs 5"
        " --proto =http,https --proto-redir =http,https"
        " --connect-timeout " LUMARA_CONNECT_TIMEOUT
        " --max-time " LUMARA_DOWNLOAD_TIMEOUT " ", q_url.get(),
        " > ", q_download.get(), "; then\n"
        "        temp=$(stat -c%s ", q_download.get(), " 2>/dev/null)\n"
        "        if [ \"${temp:-0}\" -gt " MIN_IMAGE_BYTES " ]; then\n"
        "            ", owner_alive.get(), "\n"
        "            rm -f -- ", q_store.get(), "/*.jpg\n"
        "            mv -f -- ", q_download.get(), " ", q_target.get(), " || exit 1\n"
        "            exit 0\n"
        "        fi\n"
        "    fi\n"
        "    sleep 5\n"
        "    COUNTER=$((COUNTER + 1))\n"
        "done\n"
        "exit 1\n",
        nullptr);
}

gboolean change_wallpaper(gpointer data)
{
    auto *app = static_cast<AppState *>(data);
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
        return TRUE;
    }
    if (g_chmod(script_path.get(), 0750) != 0)
        return TRUE;

    GStr q_script(g_shell_quote(script_path.get()));
    if (!run_shell(q_script.get()))
        return TRUE;

    GStr image_path(g_build_filename(store_dir.get(), image_name.get(), nullptr));
    GStr q_image(g_shell_quote(image_path.get()));
    GStr command(g_strconcat("gconftool-2 --type string --set "
                             "/desktop/gnome/background/picture_filename ",
                             q_image.get(), nullptr));
    run_shell(command.get());
    return TRUE;
}

void start_refresh_timer(AppState *app)
{
    g_timeout_add(LUMARA_REFRESH_PERIOD_MS, change_wallpaper, app);
}
