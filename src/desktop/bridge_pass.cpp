/*
 * Works out what one pass gives the desktop and what state to keep afterwards. decide_pass
 * compares the current keys with those mirrored before and picks a picture action. The caller
 * turns that action into a name for pass_writes, then hands record_pass the outcome, which becomes
 * the state the next decide_pass compares against.
 */
#include "bridge_pass.h"

#include <glib.h>

PassDecision decide_pass(const PassFacts &facts)
{
    PassDecision decision;
    decision.passed = facts.now;
    if (!facts.forget_mirrored)
        decision.last = facts.state.mirrored;
    const auto &source = facts.now[BackgroundKey::PictureFilename];
    bool changed = key_changed(facts.now, decision.last, BackgroundKey::PictureFilename);
    // The order matters: a name already given or made is reused before source_usable is looked at,
    // so an unusable source is refused only when a new name would be needed.
    if (!picture_needed(facts.kind, facts.now, decision.last) || !source || source->empty() ||
        !g_path_is_absolute(source->c_str()))
        decision.picture = PictureAction::NoPicture;
    else if (!changed && facts.given_exists)
        decision.picture = PictureAction::KeepGiven;
    else if (facts.unsent_source == *source && facts.unsent_exists)
        decision.picture = PictureAction::KeepUnsent;
    else if (!facts.source_usable)
        decision.picture = PictureAction::Refuse;
    else
        decision.picture = facts.may_copy ? PictureAction::MakeFresh : PictureAction::OwnName;
    // record_pass stores passed as mirrored, so putting the old value back keeps a refused path
    // out of the state.
    if (decision.picture == PictureAction::Refuse)
        decision.passed[BackgroundKey::PictureFilename] =
            decision.last[BackgroundKey::PictureFilename];
    return decision;
}

std::vector<DesktopWrite> pass_writes(DesktopKind kind, const PassDecision &decision,
                                      const std::string &picture,
                                      std::vector<std::string> *problems)
{
    return map_background(kind, decision.passed, decision.last, picture, problems);
}

bool desktop_takes_all_or_nothing(DesktopKind kind)
{
    return kind == DesktopKind::Kde || kind == DesktopKind::Lxqt;
}

void record_pass(DesktopKind kind, const BackgroundValues &passed, const std::string &picture,
                 bool written, MirrorState *state)
{
    if (written)
        record_mirrored(passed, state);
    else
        state->mirrored = BackgroundValues();
    // After a failed write, Kde keeps its earlier picture record, while Bare still records the new
    // name, since it may already be in use.
    if (written || !desktop_takes_all_or_nothing(kind))
        record_picture_given(picture, state);
}

bool same_state(const MirrorState &a, const MirrorState &b)
{
    bool same = a.picture_copy == b.picture_copy && a.previous_copy == b.previous_copy;
    for (BackgroundKey key : kAllBackgroundKeys)
        same = same && a.mirrored[key] == b.mirrored[key];
    return same;
}

std::vector<std::string> pictures_in_use(const MirrorState &state, const std::string &unsent)
{
    return {state.picture_copy, state.previous_copy, unsent};
}
