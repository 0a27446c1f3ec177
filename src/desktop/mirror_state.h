#pragma once

#include "detect.h"
#include "mirror_map.h"

#include <string>
#include <vector>

// What the bridge last passed on to one desktop, kept across logins so that
// only what changed in GConf since is passed on again: a picture the user
// later picks in the desktop's own settings stays until GConf changes.
struct MirrorState {
    GconfValues mirrored;      // the GConf values as they were when passed on
    std::string picture_copy;  // the fresh name the desktop was given for the picture
};

// $XDG_STATE_HOME/lumara-desktop (by default ~/.local/state/lumara-desktop).
std::string bridge_state_dir();
// The state file in it, one group per desktop.
std::string bridge_state_file();
// Where the fresh names for pictures are made.
std::string bridge_picture_dir();

// A missing file is an empty state (true); an unreadable one is false with
// *error, and *state is left empty.
bool load_mirror_state(const std::string &file, DesktopKind kind, MirrorState *state,
                       std::string *error);
// Replaces kind's group, keeping the other desktops' groups; creates the
// directory; written atomically.
bool save_mirror_state(const std::string &file, DesktopKind kind, const MirrorState &state,
                       std::string *error);

// After now was passed on: remembers each key that has a value now and
// forgets each key that has none, so that setting it again later, even to
// the same value, is passed on.
void record_mirrored(const GconfValues &now, MirrorState *state);

// A fresh name in folder for the picture at source, so that desktops that
// cache pictures by name (MATE's ~/.cache/mate/background, pcmanfm-qt, KDE)
// load it anew: a hard link, or a copy where none can be made. Never
// reuses a name. False with *error when source is no regular file.
bool make_fresh_picture(const std::string &source, const std::string &folder, std::string *made,
                        std::string *error);

// Deletes the pictures in folder except those named in keep.
void prune_pictures(const std::string &folder, const std::vector<std::string> &keep);
