#pragma once

#include "mirror_map.h"

#include <string>
#include <vector>

// Whether the GSettings schema is installed. Asked before any GSettings
// object is made, since GSettings aborts the program for a missing schema.
bool gsettings_schema_installed(const char *schema);

// Writes each setting through GSettings, one batch per schema (so a desktop
// redraws once), in order, and waits until the backend has them. Settings
// of a schema that is not installed, keys the installed version lacks and
// values outside a key's range are skipped and described in *problems.
void write_gsettings(const std::vector<DesktopWrite> &writes, std::vector<std::string> *problems);
