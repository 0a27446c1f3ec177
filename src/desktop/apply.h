#pragma once

#include "compose.h"
#include "keys.h"
#include "picture.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

// Everything one drawing needs from the keys and the X server, so that the
// slow part can run away from both.
struct Scene {
    Look look;
    int width = 0, height = 0;  // of the root window
    std::vector<Area> monitors;
};

// Quick: parses the keys and asks display_name (null: the DISPLAY variable)
// for its size and monitors.
bool read_scene(const char *display_name, const BackgroundKeys &keys, Scene *scene,
                std::string *error);

// Slow: decodes the picture and draws the whole background. Safe on any
// thread. Null with *error on failure; null with *error empty when cancel was
// cancelled. Caller owns the result. *picture is the picture drawn before
// (or null), drawn again without decoding while its file and the part and
// size of it needed stay the same (a colour changing, say); on success it is
// the picture drawn now, or null for colours only.
GdkPixbuf *render_scene(const Scene &scene, std::shared_ptr<const DecodedPicture> *picture,
                        GCancellable *cancel, std::string *error);

// Makes canvas the root window's background on display_name.
bool publish_background(const char *display_name, const GdkPixbuf *canvas, std::string *error);

// All three in a row. On failure the previous background stays and *error
// says what went wrong.
bool apply_background(const char *display_name, const BackgroundKeys &keys, std::string *error);
