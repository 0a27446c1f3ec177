#pragma once

#include "mirror_map.h"

#include <string>
#include <vector>

// The command that gives sway the picture, mode and colour of writes
// (schema "sway"), for every output: `output * bg "PATH" MODE #rrggbb`, or
// `output * bg #rrggbb solid_color`. Empty when writes hold no mode. False
// with *error for a path sway cannot be given (one with control
// characters).
bool sway_background_command(const std::vector<DesktopWrite> &writes, std::string *command,
                             std::string *error);

// The picture path as sway's `bg` takes it: sway strips one level of double
// quotes and then expands the rest as a shell word would, so every
// character but letters, digits, non-ASCII and "/._-" is escaped.
std::string sway_quote_path(const std::string &path);

// Whether sway's answer to one RUN_COMMAND says it succeeded; if not, sway's
// error message (or the answer itself) in *error.
bool sway_reply_succeeded(const std::string &reply, std::string *error);

// Runs command through sway's IPC socket (socket_path, as $SWAYSOCK names
// it). False with *error when sway cannot be reached or refuses it.
bool sway_run_command(const std::string &socket_path, const std::string &command,
                      std::string *error);

// Passes writes on to the sway listening on socket_path.
bool write_sway(const std::string &socket_path, const std::vector<DesktopWrite> &writes,
                std::string *error);

// A connection to sway's IPC socket, -1 with *error when there is none.
int sway_connect(const std::string &socket_path, std::string *error);
