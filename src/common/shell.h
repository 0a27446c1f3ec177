#pragma once
// Command lines run through the system shell, as the programs' outside work
// and the GConf store's tool are.

// Runs a command line through the shell and waits; true on exit status 0.
// The command's output reaches the terminal.
bool run_shell(const char *command_line);

// The same, with the command's standard error kept off the terminal and its
// standard output handed back in *output (when output is not null, else
// thrown away).
bool run_shell_quietly(const char *command_line, char **output);
