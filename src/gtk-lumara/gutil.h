#pragma once

#include "glib_holders.h"

// Home directory plus a fixed suffix, as every per-user path is built.
inline GStr home_path(const char *suffix)
{
    return GStr(g_strconcat(g_get_home_dir(), suffix, nullptr));
}

// Runs a command line through the shell and waits; true on exit status 0.
bool run_shell(const char *command_line);

// The same, with the command's standard error kept off the terminal and its
// standard output handed back in *output (when output is not null).
bool run_shell_quietly(const char *command_line, char **output);
