// Fetching cloud maps politely, and keeping the last good one.
//
// One round tries the sources in order until one gives a good map or the
// round's single deadline passes. Each source is asked at most once a
// period, conditionally (ETag, Last-Modified) when the map we hold came
// from it. Answers are written beside the map in the cache folder and
// only a map that passed every check of read_cloud_map replaces it, by
// rename, so the folder never holds a partial map. What the rounds learnt
// is kept in a small state file there, so that a restart within the
// period fetches nothing.
//
// Nothing here runs by itself: cloud_worker calls a round when one is due,
// on its own thread, never on one that renders or answers.
#pragma once

#include "cloud_files.h"
#include "cloud_map.h"

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace lumara {

struct CloudSettings {
    bool on = false;
    bool metered_allowed = false;
    std::vector<std::string> sources;  // empty: the built-in list
};

struct CloudTiming {
    double period = 3 * 3600;    // the sources publish every 3 hours
    double jitter = 15 * 60;     // random delay before a round, at most
    double deadline = 120;       // for a whole round, every source in it
    long max_bytes = 32L << 20;  // of one answer
};

// The held map, checked again as if fetched; false when there is none.
bool load_cloud_map(const std::string &dir, CloudMap *out);

// True when NetworkManager, on the system bus, says the connection is
// metered (or guesses so). No bus or no NetworkManager: not metered.
bool connection_is_metered();

enum class CloudOutcome {
    not_due,     // the map is younger than a period, or every source was asked within one
    metered,     // skipped: the connection is metered and that was not allowed
    new_map,     // a source gave a good map, now held
    unchanged,   // the source said the held map is still its latest
    all_failed,  // no source gave a good map; the last good one stays
};

// One round at time now (Unix seconds). A new map is also put in *fresh,
// with its time. Each step goes to *log, one line each. stop, when set,
// ends a transfer at once.
CloudOutcome cloud_round(const CloudSettings &settings, const std::string &dir, double now,
                         const CloudTiming &timing, CloudMap *fresh, std::string *log,
                         const std::atomic<bool> *stop = nullptr);

// When the next round is due: a period after the map was fetched, or
// after the earliest source was last asked, whichever is later; now when
// nothing is held and some source is free to ask.
double cloud_next_round(const CloudState &state, const CloudSettings &settings, double now,
                        const CloudTiming &timing);

// The line the window shows: "Clouds of 09:00 UTC", "No cloud map yet" or
// "Cloud map too old: not shown".
std::string cloud_status(const CloudState &state, double now);

} // namespace lumara
