/*
 * Runs a shell command and waits for it.
 */
#include "gutil.h"

#include <cstdlib>
#include <sys/wait.h>

bool run_shell(const char *command_line)
{
    int status = system(command_line);
    // Death by signal also counts as failure.
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
