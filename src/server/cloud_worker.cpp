#include "cloud_worker.h"

#include "cloud_composite.h"
#include "options.h"

#include <algorithm>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <poll.h>
#include <random>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace lumara {

struct CloudWorker {
    std::string options_path, dir;
    CloudTiming timing;
    std::atomic<bool> stop{false};
    int wake_fd = -1;
    std::thread thread;
};

static std::mutex published_lock;
static std::shared_ptr<const CloudSky> published;
static std::atomic<int> rounds_run{0};
static std::atomic<unsigned long> generation{0};

void publish_cloud_map(std::shared_ptr<const CloudMap> map)
{
    // Made outside the lock: frames being drawn take the map as it stands.
    std::shared_ptr<const CloudSky> sky = map ? cloud_sky(*map) : nullptr;
    map.reset();
    std::lock_guard<std::mutex> hold(published_lock);
    // Taking clouds away changes the pictures as much as a new map does;
    // publishing none again does not.
    if (!sky && !published)
        return;
    published = std::move(sky);
    generation++;
}

unsigned long cloud_map_generation() { return generation.load(); }

bool use_cached_cloud_map(const std::string &dir)
{
    CloudMap held;
    if (!load_cloud_map(dir, &held))
        return false;
    publish_cloud_map(std::make_shared<const CloudMap>(std::move(held)));
    return true;
}

std::shared_ptr<const CloudSky> current_cloud_map(double now, float *fade)
{
    std::shared_ptr<const CloudSky> map;
    {
        std::lock_guard<std::mutex> hold(published_lock);
        map = published;
    }
    *fade = map ? cloud_fade(now - map->time) : 0.0f;
    return *fade > 0 ? map : nullptr;
}

int cloud_rounds_run() { return rounds_run.load(); }

static CloudSettings read_settings(const std::string &path)
{
    Options o;
    read_options_file(path, &o);
    CloudSettings s;
    s.on = o.clouds;
    s.metered_allowed = o.clouds_metered;
    s.sources = o.cloud_sources;
    return s;
}

static bool same(const CloudSettings &a, const CloudSettings &b)
{
    return a.on == b.on && a.metered_allowed == b.metered_allowed && a.sources == b.sources;
}

// A watch on the options file's folder, so that a change wakes the thread
// at once; -1 when the folder is not there yet, and the file is then
// looked at every few seconds instead.
static int watch_options(const std::string &path, int *inotify_fd)
{
    if (*inotify_fd < 0)
        *inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (*inotify_fd < 0)
        return -1;
    std::string folder = path.substr(0, path.rfind('/'));
    int watch = inotify_add_watch(*inotify_fd, folder.c_str(),
                                  IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB);
    // Until the options folder exists (a fresh account has no
    // ~/.config/lumara-server), the nearest folder above it that does is
    // watched for the next one down appearing: the worker sleeps until
    // then instead of looking again every few seconds.
    while (watch < 0 && errno == ENOENT && folder.size() > 1) {
        const size_t slash = folder.rfind('/');
        if (slash == std::string::npos)
            break;
        folder = slash == 0 ? "/" : folder.substr(0, slash);
        watch = inotify_add_watch(*inotify_fd, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF);
    }
    return watch;
}

static void drain(int fd)
{
    char buf[4096];
    while (fd >= 0 && read(fd, buf, sizeof buf) > 0) {
    }
}

static void run_worker(CloudWorker *w)
{
    std::mt19937_64 random(std::random_device{}());
    std::uniform_real_distribution<double> jitter(0.0, w->timing.jitter);
    int inotify_fd = -1;
    int watch = -1;
    CloudSettings settings;
    bool first = true;
    bool loaded = false;
    double round_at = -1;  // wall-clock time of the next round, with its delay
    while (!w->stop.load()) {
        if (watch < 0)
            watch = watch_options(w->options_path, &inotify_fd);
        const CloudSettings now_settings = read_settings(w->options_path);
        if (first || !same(now_settings, settings)) {
            if (!first)
                std::fprintf(stderr, "lumara-server: options file changed: live clouds %s\n",
                             now_settings.on ? "on" : "off");
            if (now_settings.sources != settings.sources)
                round_at = -1;
            settings = now_settings;
            first = false;
        }
        const double now = static_cast<double>(std::time(nullptr));
        if (!settings.on) {
            publish_cloud_map(nullptr);
            loaded = false;
            round_at = -1;
        } else {
            if (!loaded) {
                CloudMap held;
                publish_cloud_map(load_cloud_map(w->dir, &held) ? std::make_shared<const CloudMap>(std::move(held)) : nullptr);
                loaded = true;
            }
            if (round_at < 0)
                round_at = cloud_next_round(load_cloud_state(w->dir), settings, now, w->timing) + jitter(random);
            if (now >= round_at) {
                CloudMap fresh;
                std::string log;
                const CloudOutcome outcome = cloud_round(settings, w->dir, now, w->timing, &fresh, &log, &w->stop);
                if (outcome == CloudOutcome::new_map)
                    publish_cloud_map(std::make_shared<const CloudMap>(std::move(fresh)));
                if (outcome != CloudOutcome::not_due || !log.empty())
                    std::fprintf(stderr, "lumara-server: clouds: %s", log.c_str());
                rounds_run++;
                // A metered connection is asked again an hour on, or at
                // the next change of the options file.
                round_at = outcome == CloudOutcome::metered
                               ? now + std::min(3600.0, w->timing.period)
                               : cloud_next_round(load_cloud_state(w->dir), settings, now + 1, w->timing)
                                     + jitter(random);
                continue;
            }
        }
        double wait = settings.on ? round_at - static_cast<double>(std::time(nullptr)) : 86400;
        if (watch < 0)
            wait = std::min(wait, 5.0);
        pollfd fds[2] = {{w->wake_fd, POLLIN, 0}, {inotify_fd, POLLIN, 0}};
        const int ms = static_cast<int>(std::ceil(std::max(0.0, std::min(wait, 86400.0)) * 1000));
        poll(fds, watch >= 0 ? 2 : 1, ms);
        drain(inotify_fd);
        // A changed file, a new folder or a deleted one: watch afresh.
        if (fds[1].revents) {
            inotify_rm_watch(inotify_fd, watch);
            watch = -1;
        }
    }
    if (inotify_fd >= 0)
        close(inotify_fd);
}

CloudWorker *start_cloud_worker(const std::string &options_path, const std::string &dir, const CloudTiming &timing)
{
    CloudWorker *w = new CloudWorker;
    w->options_path = options_path;
    w->dir = dir;
    w->timing = timing;
    w->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    w->thread = std::thread(run_worker, w);
    return w;
}

void stop_cloud_worker(CloudWorker *w)
{
    if (!w)
        return;
    w->stop = true;
    const uint64_t one = 1;
    if (write(w->wake_fd, &one, sizeof one) < 0) {
        // The thread still sees stop at its next wake.
    }
    w->thread.join();
    close(w->wake_fd);
    publish_cloud_map(nullptr);
    delete w;
}

} // namespace lumara
