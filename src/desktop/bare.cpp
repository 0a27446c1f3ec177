#include "bare.h"
#include "apply.h"
#include "glib_holders.h"
#include "keys.h"
#include "monitors.h"
#include "settle.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

struct Desktop {
    const char *display_name;
    Settle settle;  // a redraw shortly after the last of a row of changes
    Display *watched;  // null until watch_display
    int randr_events;  // RandR's first event number; -1 without RandR
    GCancellable *drawing;  // of the drawing under way, null if none
    std::shared_ptr<const DecodedPicture> picture;  // the one shown, for drawing it again
};

// What a drawing takes to its worker thread and brings back.
struct Drawing {
    Scene scene;
    std::shared_ptr<const DecodedPicture> picture;
    GObj<GdkPixbuf> canvas;
};

enum class KeysRead { Set, NoneSet, Failed };

// The keys to draw, only once someone has set them: a session whose keys
// nobody set keeps whatever is on the root window (its own feh, hsetroot or
// xsetroot). Failed when the store cannot be asked (said why).
KeysRead read_keys_to_draw(BackgroundKeys *keys)
{
    BackgroundValues values;
    if (!read_background_values(&values))
        return KeysRead::Failed;
    bool any_set = false;
    for (BackgroundKey key : kAllBackgroundKeys)
        any_set = any_set || values[key].has_value();
    if (!any_set)
        return KeysRead::NoneSet;
    *keys = background_keys_from(values);
    return KeysRead::Set;
}

void report_kept(const std::string &error)
{
    fprintf(stderr, "lumara-desktop: %s; keeping the previous background\n", error.c_str());
}

void delete_drawing(gpointer drawing)
{
    delete static_cast<Drawing *>(drawing);
}

void render_in_thread(GTask *task, gpointer, gpointer data, GCancellable *cancel)
{
    auto *drawing = static_cast<Drawing *>(data);
    std::string error;
    drawing->canvas.reset(render_scene(drawing->scene, &drawing->picture, cancel, &error));
    if (drawing->canvas)
        g_task_return_boolean(task, TRUE);
    else if (!g_task_return_error_if_cancelled(task))
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", error.c_str());
}

void on_drawn(GObject *, GAsyncResult *result, gpointer data)
{
    auto *desktop = static_cast<Desktop *>(data);
    GTask *task = G_TASK(result);
    // A newer drawing took this one's place; its result, if any, goes unseen.
    if (g_task_get_cancellable(task) != desktop->drawing)
        return;
    g_clear_object(&desktop->drawing);
    GError *gerror = nullptr;
    if (!g_task_propagate_boolean(task, &gerror)) {
        GErrorPtr owner(gerror);
        report_kept(gerror ? gerror->message : "cannot draw the background");
        return;
    }
    auto *drawing = static_cast<Drawing *>(g_task_get_task_data(task));
    std::string error;
    if (!publish_background(desktop->display_name, drawing->canvas.get(), &error)) {
        report_kept(error);
        return;
    }
    desktop->picture = drawing->picture;
}

// Decoding a large picture may take seconds; it runs on a worker thread so
// that key changes and the display are still heard meanwhile, and a newer
// drawing cancels an older one rather than waiting for it.
void start_drawing(Desktop *desktop)
{
    if (desktop->drawing) {
        g_cancellable_cancel(desktop->drawing);
        g_clear_object(&desktop->drawing);
    }
    BackgroundKeys keys;
    if (read_keys_to_draw(&keys) != KeysRead::Set)
        return;
    auto drawing = std::make_unique<Drawing>();
    std::string error;
    if (!read_scene(desktop->display_name, keys, &drawing->scene, &error)) {
        report_kept(error);
        return;
    }
    drawing->picture = desktop->picture;
    desktop->drawing = g_cancellable_new();
    GTask *task = g_task_new(nullptr, desktop->drawing, on_drawn, desktop);
    g_task_set_task_data(task, drawing.release(), delete_drawing);
    g_task_run_in_thread(task, render_in_thread);
    g_object_unref(task);
}

void draw_settled(void *data)
{
    start_drawing(static_cast<Desktop *>(data));
}

// The drawing's own connection only listens: for monitors coming, going or
// moving, which need the picture placed anew.
void on_display_event(XEvent *event, void *data)
{
    auto *desktop = static_cast<Desktop *>(data);
    if (desktop->randr_events >= 0 && event->type == desktop->randr_events + RRScreenChangeNotify) {
        XRRUpdateConfiguration(event);
        settle_later(&desktop->settle);
    }
    // The server announces a monitor set or deleted (xrandr --setmonitor)
    // only by configuring the root window again.
    if (event->type == ConfigureNotify && event->xconfigure.window == event->xconfigure.event)
        settle_later(&desktop->settle);
}

bool watch_display(Desktop *desktop)
{
    Display *display = end_with_display(desktop->display_name, on_display_event, desktop);
    if (!display) {
        fprintf(stderr, "lumara-desktop: cannot open display '%s'\n",
                XDisplayName(desktop->display_name));
        return false;
    }
    desktop->watched = display;
    if (!watch_monitor_layout(display, &desktop->randr_events))
        desktop->randr_events = -1;
    XSelectInput(display, DefaultRootWindow(display), StructureNotifyMask);
    XFlush(display);
    return true;
}

}  // namespace

int run_bare(bool once, const char *display_name)
{
    Desktop desktop{display_name, {}, nullptr, -1, nullptr, nullptr};
    desktop.settle = {draw_settled, &desktop, 0};
    if (once) {
        BackgroundKeys keys;
        std::string error;
        KeysRead read = read_keys_to_draw(&keys);
        if (read != KeysRead::Set)
            return read == KeysRead::NoneSet ? 0 : 1;
        if (apply_background(desktop.display_name, keys, &error))
            return 0;
        report_kept(error);
        return 1;
    }

    // Watching before the first read means no change can slip in between.
    if (!settle_on_key_changes(&desktop.settle) || !watch_display(&desktop))
        return 1;
    start_drawing(&desktop);

    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
}
