#include "lumara.h"
#include "gutil.h"

#include <glib/gstdio.h>

// The login instance has no window: it refreshes at once and every 30 minutes.
static const char entry_text[] =
    "[Desktop Entry]\n"
    "Encoding=UTF-8\n"
    "Icon=/usr/share/icons/hicolor/48x48/apps/gtk-lumara.png\n"
    "Name=Orvanta\n"
    "Comment=World lumara map every 30 minutes\n"
    "Exec=gtk-lumara --nodisplay\n"
    "Terminal=false\n"
    "Type=Application\n"
    "Categories=Utility;\n"
    "StartupNotify=false\n"
    "Hidden=false\n"
    "NoDisplay=false";

// A dangling link or a directory in the entry's place counts as present too:
// whatever the user put there is theirs.
static bool entry_present(const char *path)
{
    GStatBuf st;
    return g_lstat(path, &st) == 0;
}

extern "C" G_MODULE_EXPORT void chk_startup_toggled_cb(GtkToggleButton *check, AppState *)
{
    GStr dir = home_path(LUMARA_AUTOSTART_SUFFIX);
    GStr entry(g_strconcat(dir.get(), LUMARA_ENTRY_NAME, nullptr));

    if (gtk_toggle_button_get_active(check)) {
        if (entry_present(entry.get()))
            return;
        // The autostart directory is the desktop's; without it there is no
        // mechanism to register with, so it is not created here.
        if (g_file_set_contents(entry.get(), entry_text, -1, nullptr))
            g_print("lumara.desktop created");
        else
            g_print("no lumara.desktop file created");
        return;
    }

    if (entry_present(entry.get()))
        g_remove(entry.get());
}
