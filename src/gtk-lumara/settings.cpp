#include "lumara.h"
#include "gutil.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

// Two numbers take at most 23 bytes; the rest is room for hand editing.
#define LUMARA_OPTIONS_MAX_BYTES 4096

void get_options(const char *text, gsize length, AppState *app)
{
    (void)length;  // the text is zero-terminated; a zero byte inside it ends it
    int stored = 0;
    const char *p = text;

    for (;;) {
        while (isspace((unsigned char)*p))
            p++;
        if (*p == '\0')
            break;

        char *end = nullptr;
        errno = 0;
        long value = strtol(p, &end, 0);
        if (end == p) {
            // Nothing here can start a number: step over it so parsing ends.
            p++;
            continue;
        }
        p = end;

        if (errno == ERANGE || value < G_MININT32 || value > G_MAXINT32) {
            g_print("Overflow\n");
            continue;
        }
        if (stored == 0)
            app->image_type = (gint32)value;
        else if (stored == 1)
            app->projection = (gint32)value;
        if (stored < 2)
            stored++;
    }
}

// The program writes a few bytes here; anything that is not a small regular
// file (a FIFO that would block the start, a link to a device that never
// ends, a huge file) means the defaults, as an unreadable file does. Opening
// without blocking keeps a FIFO that takes the file's place after the check
// from holding the start.
static char *read_small_regular_file(const char *path)
{
    GStatBuf st;
    if (g_stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > LUMARA_OPTIONS_MAX_BYTES)
        return nullptr;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat opened;
    char *text = nullptr;
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
        char buffer[LUMARA_OPTIONS_MAX_BYTES + 1];
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got >= 0 && got <= LUMARA_OPTIONS_MAX_BYTES)
            text = g_strndup(buffer, got);
    }
    close(fd);
    return text;
}

void load_options(AppState *app, const char *path)
{
    app->image_type = 1;
    app->projection = 1;
    GStr text(read_small_regular_file(path));
    if (text)
        get_options(text.get(), strlen(text.get()), app);
}

gboolean save_options(const AppState *app, const char *path)
{
    GStr text(g_strdup_printf("%d %d", app->image_type, app->projection));
    GError *error = nullptr;
    if (g_file_set_contents(path, text.get(), -1, &error)) {
        g_print("lumara_options created");
        return TRUE;
    }
    g_clear_error(&error);
    g_print("no lumara_options file created");
    return FALSE;
}
