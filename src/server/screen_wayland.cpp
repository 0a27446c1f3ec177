// Any Wayland compositor tells its clients each output's current mode in
// physical pixels, and again whenever it changes (wl_output's mode and
// done events); an output plugged in or out is a global added or removed.
#include "screen_parts.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace lumara {

struct WaylandOutput {
    WaylandOutputs *owner = nullptr;
    uint32_t name = 0;
    wl_output *output = nullptr;
    ScreenSize mode;          // the current mode, as the panel has it
    bool turned = false;      // shown on its side
    ScreenSize shown;         // as of the last done event
};

struct WaylandOutputs {
    ScreenWatch *watch = nullptr;
    bool as_source = false;
    wl_display *display = nullptr;
    wl_registry *registry = nullptr;
    std::vector<std::unique_ptr<WaylandOutput>> outputs;
    GSource *events = nullptr;
    bool changed = false;
};

extern "C" {
static void on_geometry(void *data, wl_output *, int32_t, int32_t, int32_t, int32_t, int32_t, const char *,
                        const char *, int32_t transform)
{
    // The odd transforms are the quarter turns, flipped or not.
    static_cast<WaylandOutput *>(data)->turned = (transform & 1) != 0;
}

static void on_mode(void *data, wl_output *, uint32_t flags, int32_t width, int32_t height, int32_t)
{
    if (flags & WL_OUTPUT_MODE_CURRENT)
        static_cast<WaylandOutput *>(data)->mode = {width, height};
}

static void on_done(void *data, wl_output *)
{
    auto *out = static_cast<WaylandOutput *>(data);
    out->shown = out->turned ? ScreenSize{out->mode.height, out->mode.width} : out->mode;
    out->owner->changed = true;
}

static void on_scale(void *, wl_output *, int32_t)
{
}

// name and description come only with version 4, which is not asked for.
static const wl_output_listener output_listener = {on_geometry, on_mode, on_done, on_scale, nullptr, nullptr};

static void on_global(void *data, wl_registry *registry, uint32_t name, const char *interface, uint32_t version)
{
    auto *outs = static_cast<WaylandOutputs *>(data);
    if (std::string(interface) != wl_output_interface.name || version < 2)
        return;
    auto out = std::make_unique<WaylandOutput>();
    out->owner = outs;
    out->name = name;
    // Version 2 has done and scale; later ones add only names.
    out->output = static_cast<wl_output *>(wl_registry_bind(registry, name, &wl_output_interface, 2));
    wl_output_add_listener(out->output, &output_listener, out.get());
    outs->outputs.push_back(std::move(out));
}

static void on_global_remove(void *data, wl_registry *, uint32_t name)
{
    auto *outs = static_cast<WaylandOutputs *>(data);
    auto gone = std::find_if(outs->outputs.begin(), outs->outputs.end(),
                             [name](const std::unique_ptr<WaylandOutput> &o) { return o->name == name; });
    if (gone == outs->outputs.end())
        return;
    wl_output_destroy((*gone)->output);
    outs->outputs.erase(gone);
    outs->changed = true;
}

static const wl_registry_listener registry_listener = {on_global, on_global_remove};
}

static void let_go(WaylandOutputs *outs)
{
    if (outs->events) {
        g_source_destroy(outs->events);
        g_source_unref(outs->events);
    }
    for (auto &o : outs->outputs)
        wl_output_destroy(o->output);
    if (outs->registry)
        wl_registry_destroy(outs->registry);
    if (outs->display)
        wl_display_disconnect(outs->display);
    delete outs;
}

static gboolean wayland_readable(gint, GIOCondition cond, gpointer data)
{
    auto *watch = static_cast<ScreenWatch *>(data);
    WaylandOutputs *outs = watch->wayland;
    if ((cond & (G_IO_HUP | G_IO_ERR)) || wl_display_dispatch(outs->display) < 0) {
        // The compositor has ended: the last size stays.
        g_source_unref(outs->events);
        outs->events = nullptr;
        return G_SOURCE_REMOVE;
    }
    wl_display_flush(outs->display);
    if (outs->changed) {
        outs->changed = false;
        screen_watch_reread(watch);
    }
    return G_SOURCE_CONTINUE;
}

bool wayland_read(ScreenWatch *watch, ScreenSize *size, std::string *error)
{
    ScreenSize best;
    for (const auto &o : watch->wayland->outputs)
        best = larger_screen(best, o->shown);
    if (best.width <= 0) {
        *error = "the Wayland compositor shows no output";
        return false;
    }
    *size = best;
    return true;
}

bool wayland_open(ScreenWatch *watch, bool as_source, ScreenSize *size, std::string *error)
{
    auto *outs = new WaylandOutputs;
    outs->watch = watch;
    outs->as_source = as_source;
    outs->display = wl_display_connect(nullptr);
    if (!outs->display) {
        *error = "cannot reach the Wayland compositor";
        let_go(outs);
        return false;
    }
    outs->registry = wl_display_get_registry(outs->display);
    wl_registry_add_listener(outs->registry, &registry_listener, outs);
    // The first round trip lists the outputs, the second their modes.
    if (wl_display_roundtrip(outs->display) < 0 || wl_display_roundtrip(outs->display) < 0) {
        *error = "the Wayland compositor did not answer";
        let_go(outs);
        return false;
    }
    outs->changed = false;
    watch->wayland = outs;
    if (as_source && !wayland_read(watch, size, error)) {
        watch->wayland = nullptr;
        let_go(outs);
        return false;
    }
    outs->events = g_unix_fd_source_new(wl_display_get_fd(outs->display),
                                        static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_callback(outs->events, G_SOURCE_FUNC(wayland_readable), watch, nullptr);
    g_source_attach(outs->events, watch->context);
    return true;
}

void wayland_close(ScreenWatch *watch)
{
    if (watch->wayland)
        let_go(watch->wayland);
    watch->wayland = nullptr;
}

} // namespace lumara
