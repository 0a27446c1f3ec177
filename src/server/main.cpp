// lumara-server: renders the day/night pictures and serves them to its user
// (or over TCP when told where), or writes them to a directory for another
// web server.
#include "account.h"
#include "cloud_files.h"
#include "cloud_worker.h"
#include "frames.h"
#include "http.h"
#include "options.h"
#include "own_listen.h"
#include "screen_watch.h"
#include "outdir.h"
#include "sizes.h"
#include "store.h"
#include "zone.h"

#include <cerrno>
#include <csignal>
#include <exception>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace lumara;

// Blocks the stop signals in every thread; the main thread takes them
// with sigtimedwait between renders.
static sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// Sleeps for the period; false when a stop signal arrived.
static bool wait_period(const sigset_t &set, int period)
{
    struct timespec ts = {period, 0};
    for (;;) {
        int sig = sigtimedwait(&set, nullptr, &ts);
        if (sig >= 0)
            return false;
        if (errno == EAGAIN)
            return true;
        if (errno != EINTR)
            return true;
    }
}

static void size_catalogue(Catalogue *c, const std::vector<PictureRef> &refs)
{
    c->map_width = c->moon_width = 0;
    c->smallest_earth = c->smallest_moon = 1 << 30;
    for (const PictureRef &r : refs) {
        const PictureDef def = picture_def(r);
        const int need = texture_width_needed(def);
        if (def.kind == PictureKind::moon) {
            c->moon_width = std::max(c->moon_width, need);
            c->smallest_moon = std::min(c->smallest_moon, need);
        } else {
            c->map_width = std::max(c->map_width, def.width);
            c->smallest_earth = std::min(c->smallest_earth, need);
        }
    }
    // A 21600 px map for an 8K globe would take gigabytes: nothing is
    // decoded finer than the widest picture.
    const int cap = std::max(c->map_width, 1024);
    c->moon_width = std::min(c->moon_width, cap);
}

static bool make_layout(Catalogue *c, const PictureDef &pic, std::shared_ptr<const Layout> *out, std::string *error)
{
    std::shared_ptr<const EarthSource> earth;
    std::shared_ptr<const MoonSource> moon;
    {
        std::lock_guard<std::mutex> g(c->lock);
        if (pic.kind == PictureKind::moon ? !ensure_moon(c, error) : !ensure_earth(c, error))
            return false;
        earth = c->earth;
        moon = c->moon;
        if (!c->keep_files && c->earth && c->moon)
            c->files = Textures{};
    }
    auto layout = std::make_shared<Layout>();
    if (!build_sampled_layout(pic, earth, moon, c->fixed_center, c->center, layout.get(), error))
        return false;
    *out = std::move(layout);
    return true;
}

static bool render_now(const std::vector<Layout> &layouts, const Options &opt, FrameSet *frames)
{
    std::string error;
    if (!render_frame_set(layouts, opt.fixed_time ? opt.time : wall_seconds(), frames, &error)) {
        std::fprintf(stderr, "lumara-server: %s\n", error.c_str());
        return false;
    }
    return true;
}

// With --repeat a failed round is not the end: the files of the last good
// round stay in place (each is replaced only by a complete new one) and the
// next period tries again, so a web server serving the directory recovers
// by itself once the disk has room or is writable again.
// Says how a round of writing went; false when the run must end with 1.
static bool told_written(bool written, const std::string &error, const Options &opt, bool *failing)
{
    if (!written) {
        if (!opt.repeat) {
            std::fprintf(stderr, "lumara-server: %s\n", error.c_str());
            return false;
        }
        std::fprintf(stderr, "lumara-server: %s; keeping the earlier pictures, trying again in %d s\n",
                     error.c_str(), opt.period);
        *failing = true;
    } else if (*failing) {
        std::fprintf(stderr, "lumara-server: writing '%s' again\n", opt.output_dir.c_str());
        *failing = false;
    }
    return true;
}

static int run_output_dir(const std::vector<Layout> &layouts, const Options &opt, const sigset_t &set)
{
    bool failing = false;
    do {
        FrameSet frames;
        std::string error;
        if (!render_now(layouts, opt, &frames)) {
            if (!opt.repeat)
                return 1;
            continue;
        }
        if (!told_written(write_frame_files(opt.output_dir, frames, &error), error, opt, &failing))
            return 1;
    } while (opt.repeat && wait_period(set, opt.period));
    return 0;
}

// One picture to write: the file's path under the directory and what it
// shows, from a stock layout or the catalogue.
struct Job {
    std::string path;
    PictureRef ref;
    const Layout *stock = nullptr;
};

// Writes the pictures of the jobs, the Earth's first so that its textures
// can go before the moon's are decoded, in batches of bounded size.
static bool write_jobs(Catalogue *cat, const std::vector<Job> &jobs, const Options &opt, std::string *error)
{
    const double instant = opt.fixed_time ? opt.time : wall_seconds();
    size_t failed = 0, written = 0;
    std::string first;
    FrameSet frames;
    size_t bytes = 0;
    auto flush = [&] {
        std::string why;
        if (!frames.pictures.empty() && !write_frame_files(opt.output_dir, frames, &why) && failed++ == 0)
            first = why;
        written += frames.pictures.size();
        frames.pictures.clear();
        bytes = 0;
    };
    frames.instant = instant;
    frames.modified = time(nullptr);
    for (int moon = 0; moon < 2; moon++) {
        for (const Job &job : jobs) {
            const PictureDef def = picture_def(job.ref);
            if ((def.kind == PictureKind::moon) != (moon == 1))
                continue;
            std::shared_ptr<const Layout> made;
            if (!job.stock && !make_layout(cat, def, &made, error))
                return false;
            EncodedPicture pic;
            if (!render_picture(job.stock ? *job.stock : *made, instant, &pic, error))
                return false;
            pic.path = job.path;
            bytes += pic.jpeg.size();
            frames.pictures.push_back(std::move(pic));
            if (bytes > (64u << 20))
                flush();
        }
        std::lock_guard<std::mutex> g(cat->lock);
        cat->earth.reset();
    }
    flush();
    if (failed == 0)
        return true;
    *error = first + (failed > 1 ? " (and " + std::to_string(failed - 1) + " more batches not written)" : "");
    return false;
}

static int run_output_sizes(Catalogue *cat, const std::vector<Job> &jobs, const Options &opt, const sigset_t &set)
{
    bool failing = false;
    do {
        std::string error;
        if (!told_written(write_jobs(cat, jobs, opt, &error), error, opt, &failing))
            return 1;
        std::lock_guard<std::mutex> g(cat->lock);
        cat->moon.reset();
    } while (opt.repeat && wait_period(set, opt.period));
    return 0;
}

// Each connection takes a descriptor: allow as many as the system lets us.
static void raise_open_file_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// Serving renders nothing by itself: the HTTP threads render a picture when
// it is asked for and out of date, and this thread only waits for a signal.
static int run_server(const std::vector<Layout> &layouts, Catalogue *cat, const ScreenSize &screen,
                      ScreenWatch *watch, const Options &opt, OwnSocket *own, const sigset_t &set)
{
    FrameStore store;
    // Stopped before the store it tells of changes goes.
    std::unique_ptr<ScreenWatch, void (*)(ScreenWatch *)> following(watch, screen_watch_close);
    store_init(&store, layouts, opt.period, opt.fixed_time, opt.time);
    store_serve_sizes(&store, screen, [cat](const PictureDef &pic, std::shared_ptr<const Layout> *out,
                                            std::string *error) { return make_layout(cat, pic, out, error); });
    raise_open_file_limit();
    // Follows the options file from now on: with clouds off it only
    // watches, fetching nothing.
    std::unique_ptr<CloudWorker, void (*)(CloudWorker *)> clouds(
        start_cloud_worker(options_file_path(), cloud_cache_dir()), stop_cloud_worker);
    std::string error;
    HttpServer *server = nullptr;
    if (opt.tcp) {
        server = http_start(opt.address, opt.port, &store, &error);
    } else {
        server = http_serve_socket(own->fd, &store, &error);
        own->fd = -1;
    }
    if (!server) {
        std::fprintf(stderr, "lumara-server: %s\n", error.c_str());
        return 1;
    }
    if (opt.tcp) {
        bool v6 = opt.address.find(':') != std::string::npos && opt.address.front() != '[';
        std::printf("lumara-server: serving on http://%s%s%s:%d/\n", v6 ? "[" : "", opt.address.c_str(),
                    v6 ? "]" : "", http_port(server));
    } else {
        std::printf("lumara-server: serving on %s, for this user alone\n",
                    own->path.empty() ? "the socket the service manager passed" : own->path.c_str());
    }
    std::fflush(stdout);
    if (watch)
        screen_watch_follow(watch, [&store](const ScreenSize &now) {
            store_set_screen(&store, now);
            std::printf("lumara-server: the screen changed; the classic paths answer at %d px (the moon %d px)\n",
                        snap_map_width(now.width), snap_moon_side(now.height));
            std::fflush(stdout);
        });
    int sig;
    while (sigwait(&set, &sig) != 0) {
    }
    following.reset();
    http_stop(server);
    return 0;
}

// Serving on the user's own socket, it is taken before the textures are
// read: a second server of the user ends at once, and clients that come
// during start-up wait in the socket's queue instead of being refused.
// Returns -1 to go on, else the exit status.
static int claim_own_socket(const Options &opt, OwnSocket *own)
{
    if (!opt.output_dir.empty() || opt.tcp)
        return -1;
    std::string error;
    switch (own_listen(own, &error)) {
    case OwnListen::listening:
        if (own->replaced)
            std::fprintf(stderr, "lumara-server: replacing the socket '%s' left by a server that is gone\n",
                         own->path.c_str());
        return -1;
    case OwnListen::activated:
        return -1;
    case OwnListen::served:
        std::printf("lumara-server: a server of this user already answers on %s; leaving it to that one\n",
                    own->path.c_str());
        return 0;
    case OwnListen::failed:
        break;
    }
    std::fprintf(stderr, "lumara-server: %s; not serving\n", error.c_str());
    return 1;
}

// The screen the classic paths answer for; when it cannot be found they
// keep their own sizes. With --size auto, *watch follows the screen's
// changes once serving begins.
static ScreenSize screen_of(const Options &opt, ScreenWatch **watch, std::string *source)
{
    ScreenSize screen;
    *watch = nullptr;
    if (opt.size > 0)
        return {opt.size, assumed_height(opt.size)};
    if (!opt.size_auto)
        return screen;
    std::string error;
    *watch = screen_watch_open(&screen, source, &error);
    if (!*watch) {
        std::fprintf(stderr, "lumara-server: %s; serving the stock sizes\n", error.c_str());
        return ScreenSize{};
    }
    // Written pictures are made for the screen of the moment.
    if (!opt.output_dir.empty()) {
        screen_watch_close(*watch);
        *watch = nullptr;
    }
    return screen;
}

static int failed(const std::string &error)
{
    std::fprintf(stderr, "lumara-server: %s\n", error.c_str());
    return 1;
}

// Writes the six stock pictures, from layouts of their own.
static int run_write_stock(const Textures &tex, const Options &opt, const sigset_t &set)
{
    std::vector<Layout> layouts;
    std::string error;
    if (!build_layouts(standard_pictures(), tex, &layouts, &error))
        return failed(error);
    return run_output_dir(layouts, opt, set);
}

// Writes the classic paths at the screen's size and the pictures of the
// widths asked for, each drawn from the catalogue.
static int run_write_sizes(Catalogue *cat, const ScreenSize &screen, const Options &opt, const sigset_t &set)
{
    std::vector<Job> jobs;
    std::vector<PictureRef> refs;
    for (const PictureRef &r : classic_pictures(screen)) {
        jobs.push_back({standard_pictures()[r.index].path, r, nullptr});
        refs.push_back(r);
    }
    for (const PictureRef &r : pictures_at(opt.widths)) {
        jobs.push_back({picture_path(r), r, nullptr});
        refs.push_back(r);
    }
    size_catalogue(cat, refs);
    return run_output_sizes(cat, jobs, opt, set);
}

// Serves every picture of the set: the six stock ones from layouts made
// now when nothing asks for other sizes or centres, the rest from the
// catalogue when first asked for.
static int run_serve(Catalogue *cat, bool stock, const ScreenSize &screen, ScreenWatch *watch, const Options &opt,
                     OwnSocket *own, const sigset_t &set)
{
    std::vector<PictureRef> every;
    for (int i = 0; i < static_cast<int>(standard_pictures().size()); i++)
        for (int s : standard_pictures()[i].kind == PictureKind::moon ? moon_sides() : map_widths())
            every.push_back({i, s});
    size_catalogue(cat, every);
    cat->keep_files = false;
    std::vector<Layout> layouts;
    std::string error;
    if (stock) {
        if (!build_layouts(standard_pictures(), cat->files, &layouts, &error))
            return failed(error);
    } else {
        // Decoded now, so that a damaged texture ends the program at once.
        if (!ensure_earth(cat, &error) || !ensure_moon(cat, &error))
            return failed(error);
        cat->files = Textures{};
        malloc_trim(0);
    }
    return run_server(layouts, cat, screen, watch, opt, own, set);
}

// Reads the options file and the command line; -1 to go on, else the exit
// status.
static int read_options(int argc, char **argv, Options *opt)
{
    std::string error;
    read_options_file(options_file_path(), opt);
    switch (parse_options(argc, argv, opt, &error)) {
    case ParseResult::help:
        print_usage(argv[0]);
        return 0;
    case ParseResult::error:
        std::fprintf(stderr, "lumara-server: %s\nTry '%s --help'.\n", error.c_str(), argv[0]);
        return 1;
    case ParseResult::run:
        break;
    }
    // The login entry is installed for every account of the machine; only
    // those who use gtk-lumara, whose settings folder it made, need a server.
    if (opt->login && !lumara::account_used_gtk_lumara())
        return 0;
    if (opt->longitude_auto && !local_zone_longitude(system_zone_files(), &opt->longitude, &error)) {
        std::fprintf(stderr, "lumara-server: %s; centring on Greenwich\n", error.c_str());
        opt->longitude = 0;
    }
    return -1;
}

static int run(int argc, char **argv)
{
    Options opt;
    const int read = read_options(argc, argv, &opt);
    if (read >= 0)
        return read;
    ScreenWatch *watch = nullptr;
    std::string source;
    const ScreenSize screen = screen_of(opt, &watch, &source);
    // Closed on every way out of run(); run_server stops it first.
    std::unique_ptr<ScreenWatch, void (*)(ScreenWatch *)> watch_holder(watch, screen_watch_close);
    if (screen.width > 0)
        std::printf("lumara-server: the classic paths answer at %d px (the moon %d px)%s%s\n",
                    snap_map_width(screen.width), snap_moon_side(screen.height),
                    source.empty() ? "" : ", the largest monitor as ", source.c_str());
    if (opt.longitude_set)
        std::printf("lumara-server: centred on longitude %.2f\n", opt.longitude);
    std::fflush(stdout);
    sigset_t set = stop_signals();
    OwnSocket own;
    const int claimed = claim_own_socket(opt, &own);
    if (claimed >= 0)
        return claimed;
    Catalogue cat;
    std::string error;
    if (!load_textures(opt.day_map, opt.night_map, opt.moon_map, &cat.files, &error))
        return failed(error);
    cat.fixed_center = opt.longitude_set;
    cat.center = opt.longitude;
    // The six stock pictures are laid out at start-up, from textures
    // decoded for them alone, unless the screen or the centre asks for
    // others.
    const bool stock = screen.width == 0 && !opt.longitude_set;
    if (opt.output_dir.empty())
        return run_serve(&cat, stock, screen, watch_holder.release(), opt, &own, set);
    // A one-shot run ends long before a fetch would be due: it draws the
    // clouds already held, if they are on, and contacts no one.
    if (opt.clouds && !use_cached_cloud_map(cloud_cache_dir()))
        std::fprintf(stderr, "lumara-server: no cloud map held yet; drawing without clouds\n");
    if (stock && opt.widths.empty())
        return run_write_stock(cat.files, opt, set);
    return run_write_sizes(&cat, screen, opt, set);
}

int main(int argc, char **argv)
{
    // Start-up frees large blocks of every size, and frames are rendered into
    // buffers of several MiB, now in one thread, now in another. glibc would
    // raise its mmap threshold after the first large block is freed and from
    // then on keep such blocks in heaps that never shrink, resident for good;
    // a fixed threshold returns each to the system when it is freed.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // Failures are reported by return values; only running out of memory or
    // threads can throw, and that ends the program with a message.
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "lumara-server: %s\n", e.what());
        return 1;
    }
}
