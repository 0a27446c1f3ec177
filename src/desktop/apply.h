#pragma once

#include "keys.h"

#include <string>

// Draws what the keys describe on the root window of display_name (null: the
// DISPLAY variable). On failure the previous background stays and *error
// says what went wrong.
bool apply_background(const char *display_name, const BackgroundKeys &keys, std::string *error);
