#pragma once

#include "glib_holders.h"
#include "shell.h"

// Home directory plus a fixed suffix, as every per-user path is built.
inline GStr home_path(const char *suffix)
{
    return GStr(g_strconcat(g_get_home_dir(), suffix, nullptr));
}
