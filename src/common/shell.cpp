/*
 * Runs command lines through the shell and waits for them; only a normal exit with status 0 counts
 * as success, not a death by signal.
 */
#include "shell.h"

#include <glib.h>

#include <cstdlib>
#include <sys/wait.h>

bool run_shell(const char *command_line)
{
    int status = system(command_line);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool run_shell_quietly(const char *command_line, char **output)
{
    char sh[] = "/bin/sh", dash_c[] = "-c";
    char *argv[] = {sh, dash_c, const_cast<char *>(command_line), nullptr};
    char *out = nullptr, *err = nullptr;
    int status = 0;
    gboolean ran = g_spawn_sync(nullptr, argv, nullptr, output ? G_SPAWN_DEFAULT : G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                                output ? &out : nullptr, &err, &status, nullptr);
    g_free(err);
    // Set on failure too, then to an empty string; the caller frees it with g_free.
    if (output)
        *output = out ? out : g_strdup("");
    return ran && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
