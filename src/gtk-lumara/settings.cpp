#include "lumara.h"
#include "gutil.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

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

void load_options(AppState *app, const char *path)
{
    app->image_type = 1;
    app->projection = 1;
    if (!g_file_test(path, G_FILE_TEST_EXISTS))
        return;

    char *raw = nullptr;
    gsize length = 0;
    GError *error = nullptr;
    if (g_file_get_contents(path, &raw, &length, &error)) {
        GStr text(raw);
        get_options(text.get(), length, app);
    } else {
        // An unreadable file simply means the defaults.
        g_clear_error(&error);
    }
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
