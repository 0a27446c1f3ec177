#pragma once

#include "detect.h"
#include "mirror_map.h"

#include <string>
#include <vector>

// What the bridge last passed on to one desktop, kept across logins so that
// only what changed in the keys since is passed on again: a picture the user
// later picks in the desktop's own settings stays until the keys change.
struct MirrorState {
    BackgroundValues mirrored;       // the keys as they were when passed on
    // The name the desktop was given for the picture: a fresh one, or the
    // picture's own path where none could be made.
    std::string picture_copy;
    std::string previous_copy;  // the one before, which the desktop may still be reading
};

// $XDG_STATE_HOME/lumara-desktop; ~/.local/state/lumara-desktop when
// XDG_STATE_HOME is unset, empty or not an absolute path.
std::string bridge_state_dir();
// The state file in it, one group per desktop.
std::string bridge_state_file();
// Where the fresh names for pictures are made.
std::string bridge_picture_dir();

// The state file is the bridge's own and small: it is read only when it is
// a regular file of at most this size, opened without blocking and without
// following a link; anything else is taken as no state at all and replaced
// at the next save.
constexpr long kMirrorStateMaxBytes = 256 * 1024;

// A missing file is an empty state (true); an unreadable or unfit one is
// false with *error, and *state is left empty.
bool load_mirror_state(const std::string &file, DesktopKind kind, MirrorState *state,
                       std::string *error);
// Replaces kind's group, keeping the other desktops' groups and dropping
// comments; creates the directory; written atomically, readable by the user
// only.
bool save_mirror_state(const std::string &file, DesktopKind kind, const MirrorState &state,
                       std::string *error);
// Every picture name any desktop's group holds, the one before included,
// added to *names. False with *error when the file cannot be read; a
// missing file names none.
bool recorded_copies(const std::string &file, std::vector<std::string> *names,
                     std::string *error);

// After now was passed on: remembers each key that has a value now and
// forgets each key that has none, so that setting it again later, even to
// the same value, is passed on.
void record_mirrored(const BackgroundValues &now, MirrorState *state);
// After the desktop was given picture: it becomes the one the desktop
// shows, and the one it showed before is kept as the previous one.
void record_picture_given(const std::string &picture, MirrorState *state);

// Held while a pass reads and writes the state and the pictures, so that
// every bridge of the user (two logins, or the login's and one started by
// hand) takes its turn and never prunes a picture another has just given a
// desktop.
struct StateLock {
    int fd = -1;
    StateLock() = default;
    ~StateLock();
    StateLock(const StateLock &) = delete;
    StateLock &operator=(const StateLock &) = delete;
};
// Locks $XDG_RUNTIME_DIR/lumara-desktop.lock (where it is set and absolute),
// else a file in the state directory, waiting at most wait_seconds for
// another bridge. False with *error when it cannot.
bool lock_bridge_state(StateLock *lock, double wait_seconds, std::string *error);
