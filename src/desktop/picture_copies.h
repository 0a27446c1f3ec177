#pragma once

#include "picture_names.h"

#include <string>
#include <vector>

// The fresh names the bridge gives desktops for a picture, so that desktops
// that cache pictures by name (MATE's ~/.cache/mate/background, pcmanfm-qt,
// KDE) load it anew. They live in a folder of the bridge's own, which must
// be a real folder owned by the user: created 0700 where missing, refused
// when it is a symbolic link, anything but a folder, or someone else's, so
// that nothing is ever written into or deleted from a folder of the user's.
// Every name made is a fresh_picture_name; only such names are ever pruned.

// Whether source can be given to a desktop at all: a regular file (a
// symbolic link to one is fine). False with *error naming it.
bool picture_source_usable(const std::string &source, std::string *error);

// A fresh name in folder for the picture at source: a hard link, or a copy
// of at most 50 MB where none can be made. Never reuses a name. False with
// *error when source is no regular file or folder is not usable; the
// caller may then pass source on by its own name.
bool make_fresh_picture(const std::string &source, const std::string &folder, std::string *made,
                        std::string *error);

// Deletes the fresh pictures in folder except those named in keep (full
// paths). Leaves any other file alone, and a folder that is not ours.
void prune_pictures(const std::string &folder, const std::vector<std::string> &keep);
