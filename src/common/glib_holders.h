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
