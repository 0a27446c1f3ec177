// lumara-server: renders the day/night pictures and serves them on loopback,
// or writes them to a directory for another web server.
#include "frames.h"
#include "http.h"
#include "options.h"
#include "outdir.h"
#include "store.h"

#include <cerrno>
#include <csignal>
#include <exception>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <malloc.h>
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
        if (!write_frame_files(opt.output_dir, frames, &error)) {
            if (!opt.repeat) {
                std::fprintf(stderr, "lumara-server: %s\n", error.c_str());
                return 1;
            }
            std::fprintf(stderr, "lumara-server: %s; keeping the earlier pictures, trying again in %d s\n",
                         error.c_str(), opt.period);
            failing = true;
        } else if (failing) {
            std::fprintf(stderr, "lumara-server: writing '%s' again\n", opt.output_dir.c_str());
            failing = false;
        }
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
static int run_server(const std::vector<Layout> &layouts, const Options &opt, const sigset_t &set)
{
    FrameStore store;
    store_init(&store, layouts, opt.period, opt.fixed_time, opt.time);
    raise_open_file_limit();
    std::string error;
    HttpServer *server = http_start(opt.address, opt.port, &store, &error);
    if (!server) {
        std::fprintf(stderr, "lumara-server: %s\n", error.c_str());
        return 1;
    }
    bool v6 = opt.address.find(':') != std::string::npos && opt.address.front() != '[';
    std::printf("lumara-server: serving on http://%s%s%s:%d/\n", v6 ? "[" : "", opt.address.c_str(),
                v6 ? "]" : "", http_port(server));
    std::fflush(stdout);
    int sig;
    while (sigwait(&set, &sig) != 0) {
    }
    http_stop(server);
    return 0;
}

static bool used_gtk_lumara()
{
    const char *home = std::getenv("HOME");
    if (!home || !*home) {
        const passwd *entry = getpwuid(getuid());
        home = entry ? entry->pw_dir : nullptr;
    }
    if (!home)
        return false;
    struct stat st;
    std::string folder = std::string(home) + "/.gnome2/Orvanta";
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

static int run(int argc, char **argv)
{
    Options opt;
    std::string error;
    switch (parse_options(argc, argv, &opt, &error)) {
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
    if (opt.login && !used_gtk_lumara())
        return 0;
    sigset_t set = stop_signals();
    Textures tex;
    if (!load_textures(opt.day_map, opt.night_map, opt.moon_map, &tex, &error)) {
        std::fprintf(stderr, "lumara-server: %s\n", error.c_str());
        return 1;
    }
    std::vector<Layout> layouts;
    if (!build_layouts(standard_pictures(), &tex, &layouts, &error)) {
        std::fprintf(stderr, "lumara-server: %s\n", error.c_str());
        return 1;
    }
    tex = Textures{};  // the layouts hold all they need
    return opt.output_dir.empty() ? run_server(layouts, opt, set) : run_output_dir(layouts, opt, set);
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
