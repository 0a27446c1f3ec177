#pragma once

#include <glib-object.h>
#include <memory>

// Owners for GLib memory, so early returns never leak or mix free()/g_free().
struct GFreeDeleter {
    void operator()(void *p) const { g_free(p); }
};
using GStr = std::unique_ptr<char, GFreeDeleter>;

struct GErrorDeleter {
    void operator()(GError *e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GObjectDeleter {
    void operator()(gpointer o) const { g_object_unref(o); }
};
template <typename T>
using GObj = std::unique_ptr<T, GObjectDeleter>;

// Home directory plus a fixed suffix, as every per-user path is built.
inline GStr home_path(const char *suffix)
{
    return GStr(g_strconcat(g_get_home_dir(), suffix, nullptr));
}

// Runs a command line through the shell and waits; true on exit status 0.
bool run_shell(const char *command_line);
