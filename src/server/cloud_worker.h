// The thread that keeps the cloud map: it follows the options file (clouds
// on or off, the sources) without a restart, runs a fetch round whenever one
// is due, after a random delay, and publishes each good map for the
// renderer. Rendering and answering never wait for it: they take the
// published map, or none, as it stands.
#pragma once

#include "cloud_composite.h"
#include "cloud_fetch.h"

#include <memory>
#include <string>

namespace lumara {

struct CloudWorker;

// Starts the thread; options_path is the server's options file, dir the
// cache folder (cloud_cache_dir()). Nothing is fetched unless the file
// says "clouds on".
CloudWorker *start_cloud_worker(const std::string &options_path, const std::string &dir,
                                const CloudTiming &timing = CloudTiming{});
// Ends a round under way at once and joins the thread.
void stop_cloud_worker(CloudWorker *worker);

// The map to draw and how much of it (cloud_fade of its age at now), or
// null when clouds are off, there is no map yet, or it is too old.
std::shared_ptr<const CloudSky> current_cloud_map(double now, float *fade);

// Hands a good map (or none) to the renderer in its drawing form, as the
// worker does with each it holds; the benchmark publishes its own. The
// map itself is not kept.
void publish_cloud_map(std::shared_ptr<const CloudMap> map);

// Counts the maps published (and their taking away), so that a frame made
// before the latest knows it shows other clouds.
unsigned long cloud_map_generation();

// Publishes the map held in the cache folder dir as it is, fetching
// nothing: for the one-shot runs, which end before any fetch would. False
// when the folder holds no good map.
bool use_cached_cloud_map(const std::string &dir);

// Rounds the worker has run since it started, for tests that wait on one.
int cloud_rounds_run();

} // namespace lumara
