#pragma once

#include "detect.h"
#include "mirror_map.h"
#include "mirror_state.h"

#include <string>
#include <vector>

// The pure steps of one bridge pass. A pass reads the keys, the state and
// the files it names; decides what the desktop is to be given; writes it;
// records what the desktop now holds; and prunes the pictures nothing names
// any more. Reading, writing and pruning touch the world and live in
// bridge.cpp; deciding and recording are here, where they can be tried
// alone.

// What is done about the picture key in one pass.
enum class PictureAction {
    NoPicture,   // no picture to give: none needed, none set, or no absolute path
    KeepGiven,   // the name the desktop was given before, still there
    KeepUnsent,  // the name made for a picture that has not reached the desktop yet
    Refuse,      // the picture cannot be given at all; tried again at the next change
    OwnName,     // given by its own path, since no fresh name may be made now
    MakeFresh,   // a fresh name is to be made for it
};

// Everything read that the decision needs.
struct PassFacts {
    DesktopKind kind = DesktopKind::Bare;
    BackgroundValues now;          // the keys as set now
    MirrorState state;             // the state as loaded
    bool forget_mirrored = false;  // the desktop may have lost what it was given
    bool given_exists = false;     // state.picture_copy is still a file
    // The picture tried before that has not reached the desktop yet, and
    // whether the name made for it is still a file.
    std::string unsent_source;
    bool unsent_exists = false;
    bool source_usable = true;  // the picture now set is a regular file
    bool may_copy = true;       // a fresh name may be made (lock held, state known)
};

struct PassDecision {
    PictureAction picture = PictureAction::NoPicture;
    // The keys passed on: now, but for a refused picture, which keeps the
    // value mirrored before so that it is tried again at the next change.
    BackgroundValues passed;
    // What the desktop is taken to hold: nothing, when forgotten.
    BackgroundValues last;
};

PassDecision decide_pass(const PassFacts &facts);

// The settings to write for a decision, once the picture's name is known.
std::vector<DesktopWrite> pass_writes(DesktopKind kind, const PassDecision &decision,
                                      const std::string &picture,
                                      std::vector<std::string> *problems);

// Plasma and pcmanfm-qt take a write whole or not at all; the others
// piece by piece, so a failed write may still have given the picture.
bool desktop_takes_all_or_nothing(DesktopKind kind);

// The state after a pass that gave picture (empty: none) and was taken
// (written) or not. A write not taken leaves what the desktop holds unknown,
// so the next pass gives it everything.
void record_pass(DesktopKind kind, const BackgroundValues &passed, const std::string &picture,
                 bool written, MirrorState *state);

bool same_state(const MirrorState &a, const MirrorState &b);

// The pictures of ours a pass must not prune beyond what the state file
// records: the one given, the one before, and a name made for a desktop
// that has not taken it yet.
std::vector<std::string> pictures_in_use(const MirrorState &state, const std::string &unsent);
