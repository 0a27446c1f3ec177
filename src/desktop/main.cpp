#include "account.h"
#include "bare.h"
#include "bridge.h"
#include "decoder.h"
#include "detect.h"
#include "glib_holders.h"

#include <cstdio>
#include <cstring>

namespace {

bool parse_options(int *argc, char ***argv, gboolean *once, gboolean *login,
                   char **display_name, char **desktop)
{
    const GOptionEntry entries[] = {
        {"login", 0, 0, G_OPTION_ARG_NONE, login,
         "As the login entry starts it: exit at once, doing nothing, for an account that "
         "never used gtk-lumara",
         nullptr},
        {"once", 0, 0, G_OPTION_ARG_NONE, once,
         "Draw or pass on the background once and exit, leaving it in place", nullptr},
        {"display", 0, 0, G_OPTION_ARG_STRING, display_name, "X display to use", "DISPLAY"},
        {"desktop", 0, 0, G_OPTION_ARG_STRING, desktop,
         "The desktop to pass the keys to instead of the one detected: auto, bare (draw on "
         "the root window), gnome, mate, cinnamon, xfce, lxqt, sway, kde",
         "NAME"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    GOptionContext *context = g_option_context_new(
        "- show the GNOME 2 background keys on the running desktop, or on the X root window");
    g_option_context_add_main_entries(context, entries, nullptr);
    GError *error = nullptr;
    bool ok = g_option_context_parse(context, argc, argv, &error);
    g_option_context_free(context);
    if (!ok) {
        GErrorPtr owner(error);
        fprintf(stderr, "lumara-desktop: %s\n", error->message);
    }
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    // This same program, started again to decode one picture in a process
    // that can be limited and killed.
    if (argc > 1 && strcmp(argv[1], DECODE_PICTURE_OPTION) == 0)
        return decode_picture_main(argc, argv);
    // What its messages start with, the key store's among them, whatever
    // name or place it was started by.
    g_set_prgname("lumara-desktop");
    gboolean once = FALSE, login = FALSE;
    char *display_arg = nullptr, *desktop_arg = nullptr;
    if (!parse_options(&argc, &argv, &once, &login, &display_arg, &desktop_arg))
        return 2;
    GStr display_name(display_arg), desktop_choice(desktop_arg);
    // An account that never used gtk-lumara has nothing of ours to show,
    // and its own background stays untouched.
    if (login && !lumara::account_used_gtk_lumara())
        return 0;

    // A desktop that draws its own background is given the keys; only
    // where none does are they drawn on the root window.
    DesktopKind kind = detect_desktop();
    if (desktop_choice && g_strcmp0(desktop_choice.get(), "auto") != 0 &&
        !parse_desktop_name(desktop_choice.get(), &kind)) {
        fprintf(stderr, "lumara-desktop: unknown desktop '%s'\n", desktop_choice.get());
        return 2;
    }
    if (kind != DesktopKind::Bare)
        return run_bridge(kind, once, display_name.get());
    return run_bare(once, display_name.get());
}
