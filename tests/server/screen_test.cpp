// lumara-server as a user runs it at the screen's size: --size auto
// against real Xvfb screens and RandR monitors, a real headless sway with
// XWayland, Mutter's recorded answers, and the changes of each while the
// server runs; the stock pictures
// unchanged without it, --longitude auto from the time zone, the options
// file (hostile ones too), and a flood asking for every size at once.
#include "http_client.h"
#include "sizes.h"
#include "server_support.h"
#include "session.h"
#include "programs.h"
#include "sway_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace lumara;

namespace {

const std::string kServer = LUMARA_SERVER_BIN;
const char *const kInstant = "2024-06-20T20:51:00Z";

// Sets an environment variable for one scope (servers started meanwhile
// inherit it).
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        const char *old = std::getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

std::string log_of(const std::string &dir)
{
    std::vector<unsigned char> data;
    read_file(dir + "/log", &data);
    return std::string(data.begin(), data.end());
}

void stop(pid_t pid)
{
    kill(pid, SIGTERM);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The size of the picture at path, from its JPEG; 0 x 0 when there is none.
std::pair<int, int> size_at(int port, const std::string &path)
{
    HttpReply r = http_request(port, "GET", path);
    Image img;
    if (r.status != 200 || !decode_jpeg(std::vector<unsigned char>(r.body.begin(), r.body.end()), &img))
        return {0, 0};
    return {img.width, img.height};
}

std::string md5_of(const std::string &bytes, const std::string &dir)
{
    const std::string file = dir + "/body";
    FILE *f = std::fopen(file.c_str(), "wb");
    if (!f)
        return "";
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    std::string out;
    run_command("md5sum < '" + file + "'", &out);
    return out.substr(0, 32);
}

// The width the classic Mercator path answers at, once it is w: waits
// for a change to reach the server (the first frame at a size is drawn
// when first asked for, so the wait is generous).
bool classic_reaches(int port, int w)
{
    return lumara_test::wait_until([&] { return size_at(port, "/earth/mercator/1600.jpg").first == w; }, 60, 200);
}

// An X session alone (no Wayland, no sway): an Xvfb screen, as the
// environment says for the servers started meanwhile.
struct OnXAlone {
    OnXAlone(int width, int height)
        : x(width, height), display("DISPLAY", x.display().c_str()), no_wayland("WAYLAND_DISPLAY", nullptr),
          no_sway("SWAYSOCK", nullptr)
    {
    }
    lumara_test::XServer x;
    ScopedEnv display, no_wayland, no_sway;
};

// A server at the screen's size, its pictures of one instant kept all day.
pid_t start_size_auto(const std::string &dir, int *port)
{
    return start_server(dir, {"--size", "auto", "--time", kInstant, "--period", "86400"}, port);
}

// The server's start-up line, once it is there.
std::string start_line(const std::string &dir)
{
    std::string log;
    lumara_test::wait_until([&] { return (log = log_of(dir)).find("serving on") != std::string::npos; }, 30);
    return log.substr(0, log.find('\n'));
}

} // namespace

// The largest monitor decides: one screen of 2560 x 1440; two monitors,
// 1920 x 1080 and 3840 x 2160, side by side on a 5760 x 2160 screen (whose
// width alone would give 7680); no display at all, the stock sizes.
TEST(Screen, SizeAutoTakesTheLargestMonitor)
{
    struct Case {
        const char *screen;
        std::vector<std::string> monitors;  // xrandr --setmonitor arguments
        int width, moon;
    } cases[] = {
        {"2560x1440", {}, 2560, 1440},
        {"5760x2160", {"A 1920/508x1080/286+0+0 none", "B 3840/1016x2160/572+1920+0 screen"}, 3840, 2160},
    };
    for (const Case &c : cases) {
        std::unique_ptr<lumara_test::XServer> x;
        ASSERT_NO_THROW(x = std::make_unique<lumara_test::XServer>(
                            std::atoi(c.screen), std::atoi(std::strchr(c.screen, 'x') + 1)))
            << "Xvfb did not start";
        for (const std::string &m : c.monitors) {
            std::string out;
            ASSERT_EQ(run_command("DISPLAY=" + x->display() + " xrandr --setmonitor " + m + " 2>&1", &out), 0) << out;
        }
        ScopedEnv display("DISPLAY", x->display().c_str());
        std::string dir = make_temp_dir();
        int port = 0;
        pid_t pid = start_server(dir, {"--size", "auto", "--time", kInstant, "--period", "86400"}, &port);
        ASSERT_GT(port, 0) << log_of(dir);
        const std::pair<int, int> mercator = size_at(port, "/earth/mercator/1600.jpg");
        EXPECT_EQ(mercator.first, c.width) << c.screen;
        EXPECT_EQ(mercator.second, c.width * 3 / 4) << c.screen;
        EXPECT_EQ(size_at(port, "/earth/hemisphere/1600.jpg").first, c.width) << c.screen;
        EXPECT_EQ(size_at(port, "/moon/800.jpg").first, c.moon) << c.screen;
        // The classic path and the sized one are the same picture.
        HttpReply classic = http_request(port, "GET", "/earth/mercator/1600.jpg");
        HttpReply sized = http_request(port, "GET", "/earth/mercator/" + std::to_string(c.width) + ".jpg");
        EXPECT_EQ(classic.headers["etag"], sized.headers["etag"]);
        stop(pid);
        remove_tree(dir);
    }
    ScopedEnv no_display("DISPLAY", nullptr);
    std::string dir = make_temp_dir();
    int port = 0;
    pid_t pid = start_server(dir, {"--size", "auto", "--time", kInstant}, &port);
    ASSERT_GT(port, 0);
    EXPECT_EQ(size_at(port, "/earth/mercator/1600.jpg").first, 1600);
    stop(pid);
    remove_tree(dir);
}

// Without --size the six paths give the same pictures, byte for byte: the
// hashes are those of the renderer every size shares, for the stock
// textures at that instant (how close these pictures stay to the ones the
// six had before they shared it: Picture.ClassicPicturesLookAsTheyDid).
// Sized paths answer beside them; others are 404.
TEST(Screen, StockPicturesUnchangedAndOtherWidthsNotFound)
{
    std::string dir = make_temp_dir();
    int port = 0;
    pid_t pid = start_server(dir, {"--time", kInstant, "--period", "86400"}, &port);
    ASSERT_GT(port, 0);
    std::string textures;
    run_command("md5sum /usr/share/marble/data/maps/earth/bluemarble/bluemarble.jpg "
                "/usr/share/marble/data/maps/earth/citylights/citylights.jpg "
                "/usr/share/marble/data/maps/moon/clementine/clementine.jpg | cut -c1-32 | tr '\\n' ' '",
                &textures);
    const bool stock = textures == "82301b64be4f2d73e3b9649b473a7b6e 1cb99793c2fb35e811da08ccf7f19c6c "
                                   "3cf484ac902ede1305b63b29c5bebbc0 ";
    const std::map<std::string, std::string> hashes = {
        {"/earth/mercator/1600.jpg", "2723072f4b22833e63c130250dbfd684"},
        {"/earth/peters/1600.jpg", "4cf59195c53bc6f07676e4b07132b3ca"},
        {"/earth/mollweide/1600.jpg", "9f1536261c14b6378475556efad9fd9b"},
        {"/earth/rectangular/1600.jpg", "c0c198568b4b088b8fdd5942ca0243d6"},
        {"/earth/hemisphere/1600.jpg", "c05ac0bf0e852efc03ac7875cb3af892"},
        {"/moon/800.jpg", "694a77b2725a61c6e0fd83d01f1fcb35"},
    };
    for (const auto &p : hashes) {
        HttpReply r = http_request(port, "GET", p.first);
        ASSERT_EQ(r.status, 200) << p.first;
        if (stock) {
            EXPECT_EQ(md5_of(r.body, dir), p.second) << p.first;
        }
    }
    if (!stock)
        std::printf("textures other than the stock ones: hashes not compared\n");
    const std::map<std::string, int> answers = {
        {"/earth/mercator/3840.jpg", 200},  {"/earth/rectangular/1024.jpg", 200}, {"/moon/2160.jpg", 200},
        {"/earth/mercator/3841.jpg", 404},  {"/earth/mercator/1000.jpg", 404},    {"/moon/1920.jpg", 404},
        {"/earth/peters/08000.jpg", 404},   {"/earth/hemisphere/16000.jpg", 404}, {"/moon/800.png", 404},
    };
    for (const auto &a : answers)
        EXPECT_EQ(http_request(port, "HEAD", a.first).status, a.second) << a.first;
    EXPECT_EQ(size_at(port, "/earth/mercator/3840.jpg"), std::make_pair(3840, 2880));
    EXPECT_EQ(size_at(port, "/moon/2160.jpg"), std::make_pair(2160, 2160));
    stop(pid);
    remove_tree(dir);
}

// --longitude auto takes the zone's place from the time-zone database: the
// pictures are those of --longitude with the place's longitude.
TEST(Screen, LongitudeAutoFromTheTimeZone)
{
    struct Case {
        const char *tz;
        const char *longitude;   // zone1970.tab's, as --longitude takes it
        const char *says;        // the line that refuses the zone; null: none may
    } cases[] = {
        {"Australia/Sydney", "151.216666666667", nullptr},
        {"America/Los_Angeles", "-118.242777777778", nullptr},
        {"Europe/Berlin", "13.3666666666667", nullptr},
        {"UTC", "0", nullptr},
        // Links to Europe/Kyiv and Asia/Kolkata in Debian's tzdata.
        {"Europe/Kiev", "30.5166666666667", nullptr},
        {"Asia/Calcutta", "88.3666666666667", nullptr},
        {"Etc/GMT+99", "0", "the time zone database gives no place for the zone 'Etc/GMT+99'; centring on Greenwich"},
        {"Etc/GMT-15", "0", "the time zone database gives no place for the zone 'Etc/GMT-15'; centring on Greenwich"},
    };
    // Centred on Greenwich, to tell that a centre reaches the pictures.
    std::string greenwich = make_temp_dir(), said_there;
    ASSERT_EQ(run_command("TZ=UTC " + kServer + " --longitude 0 --size 1024 --time " + std::string(kInstant)
                              + " --output-dir " + greenwich + " 2>&1",
                          &said_there),
              0)
        << said_there;
    std::vector<unsigned char> at_greenwich;
    ASSERT_TRUE(read_file(greenwich + "/earth/rectangular/1600.jpg", &at_greenwich));
    remove_tree(greenwich);
    for (const Case &c : cases) {
        std::string dir = make_temp_dir(), out;
        const std::string common = " --size 1024 --time " + std::string(kInstant) + " --output-dir " + dir;
        ASSERT_EQ(run_command("TZ=" + std::string(c.tz) + " " + kServer + " --longitude auto" + common + "/auto 2>&1",
                              &out),
                  0)
            << out;
        char said[64];
        std::snprintf(said, sizeof said, "centred on longitude %.2f", std::atof(c.longitude));
        EXPECT_NE(out.find(said), std::string::npos) << c.tz << ": " << out;
        EXPECT_NE(out.find(c.says ? c.says : "centred on"), std::string::npos) << c.tz << ": " << out;
        if (!c.says) {
            EXPECT_EQ(out.find("centring on Greenwich"), std::string::npos) << c.tz << ": " << out;
        }
        ASSERT_EQ(run_command("TZ=UTC " + kServer + " --longitude " + c.longitude + common + "/given 2>&1", &out), 0)
            << out;
        for (const char *pic : {"/earth/rectangular/1600.jpg", "/earth/hemisphere/1600.jpg"}) {
            std::vector<unsigned char> a, b;
            ASSERT_TRUE(read_file(dir + "/auto" + pic, &a));
            ASSERT_TRUE(read_file(dir + "/given" + pic, &b));
            EXPECT_TRUE(a == b) << c.tz << " " << pic;
            if (std::string(pic) == "/earth/rectangular/1600.jpg") {
                EXPECT_EQ(a == at_greenwich, std::atof(c.longitude) == 0) << c.tz << ": centred where?";
            }
        }
        remove_tree(dir);
    }
}

// TZ naming a file is read as /etc/localtime is, and TZDIR names the
// database the zone is looked up in. The textures are never loaded: the
// centre is said before they are.
TEST(Screen, LongitudeAutoFromTheZoneFiles)
{
    const std::string dir = make_temp_dir(), tree = dir + "/tzdb";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/Europe").c_str(), 0755), 0);
    {
        std::ofstream(tree + "/zone1970.tab") << "UA\t+5026+03031\tEurope/Kyiv\tmost of Ukraine\n";
        std::ofstream(tree + "/Europe/Kyiv") << "TZif";
    }
    ASSERT_EQ(symlink("Kyiv", (tree + "/Europe/Kiev").c_str()), 0);
    ASSERT_EQ(symlink((tree + "/Europe/Kiev").c_str(), (dir + "/localtime").c_str()), 0);
    const std::string run = " " + kServer + " --longitude auto --day-map " + dir + "/none.jpg 2>&1";
    auto centre = [&](const std::string &env) {
        std::string out;
        run_command(env + run, &out);
        const size_t at = out.find("centred on longitude ");
        EXPECT_EQ(out.find("centring on Greenwich"), std::string::npos) << env << ": " << out;
        return at == std::string::npos ? "none: " + out : out.substr(at, out.find('\n', at) - at);
    };
    EXPECT_EQ(centre("TZDIR=" + tree + " TZ=Europe/Kiev"), "centred on longitude 30.52");
    EXPECT_EQ(centre("TZDIR=" + tree + " TZ=:" + dir + "/localtime"), "centred on longitude 30.52");
    char target[4096];
    const ssize_t n = readlink("/etc/localtime", target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)).find("zoneinfo/") != std::string::npos)
        EXPECT_EQ(centre("TZ=:/etc/localtime"), centre("env -u TZ")) << "as without TZ";
    else
        std::printf("/etc/localtime is no link into the database: TZ=:/etc/localtime not compared\n");
    remove_tree(dir);
}

// A server out of room for a render (here: no address space left for a
// thread's stack) answers 503 and goes on serving once there is room; it
// neither ends nor keeps trying the failed render.
TEST(Screen, NoRoomForARenderIsA503)
{
    std::string dir = make_temp_dir();
    int port = 0;
    pid_t pid = start_server(dir, {"--period", "86400", "--time", kInstant}, &port);
    ASSERT_GT(port, 0);
    auto vm_size = [pid] {
        std::vector<unsigned char> data;
        read_file("/proc/" + std::to_string(pid) + "/status", &data);
        std::string text(data.begin(), data.end());
        size_t p = text.find("VmSize:");
        return p == std::string::npos ? 0UL : std::strtoul(text.c_str() + p + 7, nullptr, 10) * 1024;
    };
    auto squeeze = [&](bool on) {
        struct rlimit lim;
        lim.rlim_cur = on ? vm_size() + (1UL << 20) : RLIM_INFINITY;
        lim.rlim_max = RLIM_INFINITY;
        ASSERT_EQ(prlimit(pid, RLIMIT_AS, &lim, nullptr), 0);
    };
    // CPU time so far, in clock ticks: a render tried again and again
    // would keep a core busy.
    auto cpu_ticks = [pid] {
        std::vector<unsigned char> data;
        read_file("/proc/" + std::to_string(pid) + "/stat", &data);
        std::string text(data.begin(), data.end());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; i++)
            if (i >= 14)
                ticks += std::atol(field.c_str());
        return ticks;
    };
    // No render has run yet, so the store's render thread is still to be
    // started, and there is no room for its stack.
    squeeze(true);
    EXPECT_EQ(http_request(port, "GET", "/earth/mercator/3840.jpg").status, 503);
    EXPECT_EQ(http_request(port, "GET", "/earth/mercator/3840.jpg").status, 503);
    const long before = cpu_ticks();
    // Two idle seconds: the CPU used meanwhile is what is tested.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LT(cpu_ticks() - before, sysconf(_SC_CLK_TCK) / 2) << "busy after a failed render";
    squeeze(false);
    EXPECT_EQ(http_request(port, "GET", "/earth/mercator/3840.jpg").status, 200);
    EXPECT_EQ(http_request(port, "GET", "/moon/800.jpg").status, 200);
    stop(pid);
    remove_tree(dir);
}

// The options file: read at start, the command line winning; a bad value
// is one line naming the file and line, and its option keeps its default;
// a file that is no file is refused at once, whatever it is.
TEST(Screen, OptionsFile)
{
    std::string home = make_temp_dir();
    ScopedEnv xdg("XDG_CONFIG_HOME", (home + "/config").c_str());
    const std::string folder = home + "/config/lumara-server", file = folder + "/options";
    ASSERT_EQ(mkdir((home + "/config").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    auto write = [&](const std::string &text) {
        std::string out;
        run_command("rm -rf '" + file + "'", &out);
        FILE *f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    };
    struct Case {
        const char *text;
        std::vector<std::string> args;
        const char *said;      // on standard output or error
        int width;             // of /earth/mercator/1600.jpg
    } cases[] = {
        {"# my screen\nsize 1920\n", {}, "answer at 1920 px", 1920},
        {"size=2560\nlongitude 135 # Japan\n", {}, "centred on longitude 135.00", 2560},
        {"size 1920\n", {"--size", "3840"}, "answer at 3840 px", 3840},
        {"size huge\nlongitude 135\n", {}, "options:1: invalid size 'huge'", 1600},
        {"longitude 200\n", {}, "options:1: invalid longitude '200'", 1600},
        {"output-dir /tmp\n", {}, "options:1: unknown option 'output-dir'", 1600},
    };
    for (const Case &c : cases) {
        write(c.text);
        std::string dir = make_temp_dir();
        int port = 0;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--time", kInstant});
        pid_t pid = start_server(dir, args, &port);
        ASSERT_GT(port, 0) << c.text;
        stop(pid);
        std::string out;
        // What it says on standard error, by a run that only shows help.
        run_command(kServer + " --help 2>&1 >/dev/null", &out);
        const std::string said = log_of(dir) + out;
        EXPECT_NE(said.find(c.said), std::string::npos) << c.text << ": " << said;
        std::string again = make_temp_dir();
        pid = start_server(again, args, &port);
        ASSERT_GT(port, 0);
        EXPECT_EQ(size_at(port, "/earth/mercator/1600.jpg").first, c.width) << c.text;
        stop(pid);
        remove_tree(dir);
        remove_tree(again);
    }
    // Not files: each refused in one line, quickly, and the server starts
    // with its defaults.
    struct Hostile {
        const char *what;
        const char *make;
        const char *said;
    } hostile[] = {
        {"FIFO", "mkfifo '%s'", "not a regular file"},
        {"link to /dev/zero", "ln -s /dev/zero '%s'", "not a regular file"},
        {"directory", "mkdir '%s'", "not a regular file"},
        {"1 MB file", "head -c 1000000 /dev/zero | tr '\\0' 'x' > '%s'", "larger than 64 KiB"},
        {"link to itself", "ln -s '%s' '%s'", "cannot read options file"},
    };
    for (const Hostile &h : hostile) {
        std::string out;
        run_command("rm -rf '" + file + "'", &out);
        char cmd[512];
        std::snprintf(cmd, sizeof cmd, h.make, file.c_str(), file.c_str());
        ASSERT_EQ(run_command(cmd, &out), 0) << h.what << ": " << out;
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(run_command("timeout 20 " + kServer + " --help 2>&1 >/dev/null", &out), 0) << h.what;
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(took, 10.0) << h.what;
        EXPECT_NE(out.find(h.said), std::string::npos) << h.what << ": " << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << h.what << ": " << out;
    }
    std::string out;
    run_command("rm -rf '" + file + "'", &out);
    remove_tree(home);
}

// Clients from eight addresses ask, over and over, for every picture at
// every size of the set. Renders are made one at a time, each picture and
// size once (its frame number stays 1), the server's memory stays within
// its cache and a few frames' worth, and a client asking for a picture
// already made is answered within a second all the while.
TEST(Screen, FloodOfEverySize)
{
    std::vector<std::string> paths;
    for (int i = 0; i < static_cast<int>(standard_pictures().size()); i++)
        for (int s : standard_pictures()[i].kind == PictureKind::moon ? moon_sides() : map_widths())
            paths.push_back(picture_path({i, s}));
    std::string dir = make_temp_dir();
    int port = 0;
    pid_t pid = start_server(dir, {"--period", "86400", "--time", "2024-03-20T12:00:00Z"}, &port);
    ASSERT_GT(port, 0);
    ASSERT_EQ(http_request(port, "GET", "/moon/800.jpg").status, 200);
    auto rss_kib = [pid] {
        std::vector<unsigned char> data;
        read_file("/proc/" + std::to_string(pid) + "/status", &data);
        std::string s(data.begin(), data.end());
        size_t p = s.find("VmRSS:");
        return p == std::string::npos ? -1L : std::atol(s.c_str() + p + 6);
    };
    const long rss_before = rss_kib();
    std::atomic<bool> stop_flood{false};
    std::mutex seen_lock;
    std::map<std::string, std::set<std::string>> frames;   // path -> X-Lumara-Frame numbers seen
    std::atomic<long> answers{0}, failures{0};
    std::vector<std::thread> clients;
    for (int k = 0; k < 16; k++)
        clients.emplace_back([&, k] {
            const std::string source = "127.0.0." + std::to_string(2 + k % 8);
            size_t next = static_cast<size_t>(k) * 5;
            while (!stop_flood) {
                HttpConnection c("127.0.0.1", port, source);
                for (int i = 0; i < 4 && !stop_flood && c.is_open(); i++) {
                    const std::string &path = paths[next++ % paths.size()];
                    if (!c.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
                        break;
                    HttpReply r = c.next_reply(false, 30000);
                    if (r.status != 200) {
                        failures++;
                        break;
                    }
                    answers++;
                    std::lock_guard<std::mutex> g(seen_lock);
                    const std::string &label = r.headers["x-lumara-frame"];
                    frames[path].insert(label.substr(0, label.find(' ')));
                }
            }
        });
    int prompt = 0, probes = 0;
    long rss_peak = rss_before;
    std::string slow;
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < 12) {
        auto t0 = std::chrono::steady_clock::now();
        HttpConnection c("127.0.0.1", port, "127.0.0.42");
        c.send("GET /moon/800.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        HttpReply r = c.next_reply(false, 3000);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        probes++;
        if (r.status == 200 && took <= 1.0)
            prompt++;
        else
            slow += " " + std::to_string(r.status) + " after " + std::to_string(took) + " s;";
        rss_peak = std::max(rss_peak, rss_kib());
        usleep(300000);  // probes spread over the flood
    }
    stop_flood = true;
    for (std::thread &t : clients)
        t.join();
    std::printf("flood: %ld answers, %ld failures, %zu of %zu pictures made; prompt client %d of %d within 1 s; "
                "%ld KiB resident before, %ld at most\n",
                answers.load(), failures.load(), frames.size(), paths.size(), prompt, probes, rss_before, rss_peak);
    EXPECT_GE(prompt, probes - 1) << slow;
    EXPECT_GT(frames.size(), 10u) << "the flood made too few pictures to mean anything";
    for (const auto &f : frames)
        EXPECT_EQ(f.second, std::set<std::string>{"1"}) << f.first << " rendered more than once";
    // The decoded textures (33 MiB), the frame cache (48 MiB) and the
    // frames under way: a whole 7680-wide frame alone would be 130 MiB.
    EXPECT_LE(rss_peak, rss_before + 112 * 1024);
    stop(pid);
    remove_tree(dir);
}

// Monitors set and deleted while the server runs (xrandr --setmonitor,
// --delmonitor): the classic paths follow without a restart, and a frame
// made for the earlier size stays what it was.
TEST(Screen, SizeAutoFollowsRandRMonitors)
{
    std::unique_ptr<OnXAlone> x;
    ASSERT_NO_THROW(x = std::make_unique<OnXAlone>(2560, 1440)) << "Xvfb did not start";
    std::string dir = make_temp_dir();
    int port = 0;
    pid_t pid = start_size_auto(dir, &port);
    ASSERT_GT(port, 0) << log_of(dir);
    EXPECT_NE(start_line(dir).find("as X11 RandR"), std::string::npos) << log_of(dir);
    EXPECT_TRUE(classic_reaches(port, 2560)) << log_of(dir);
    const std::string before = http_request(port, "GET", "/earth/mercator/1600.jpg").headers["etag"];
    const std::string xrandr = "DISPLAY=" + x->x.display() + " xrandr ";
    const struct {
        std::string command;
        int width, moon;
    } steps[] = {
        {"--setmonitor BIG 3840/1016x2160/572+0+0 none", 3840, 2160},
        {"--setmonitor SMALL 1280/338x720/190+0+0 none", 3840, 2160},
        {"--delmonitor BIG", 2560, 1440},
        // Standing on its side: 2160 wide, which the maps' sizes round up.
        {"--setmonitor PORTRAIT 2160/572x3840/1016+0+0 none", 2560, 4320},
    };
    for (const auto &step : steps) {
        std::string out;
        ASSERT_EQ(run_command(xrandr + step.command + " 2>&1", &out), 0) << out;
        EXPECT_TRUE(lumara_test::wait_until([&] { return size_at(port, "/moon/800.jpg").first == step.moon; }, 60,
                                            200))
            << step.command << "\n" << log_of(dir);
        EXPECT_EQ(size_at(port, "/earth/mercator/1600.jpg").first, step.width) << step.command;
    }
    // Back at 2560 the frame made at the start still answers.
    std::string out;
    ASSERT_EQ(run_command(xrandr + "--delmonitor PORTRAIT 2>&1", &out), 0) << out;
    EXPECT_TRUE(classic_reaches(port, 2560)) << log_of(dir);
    EXPECT_EQ(http_request(port, "GET", "/earth/mercator/1600.jpg").headers["etag"], before);
    stop(pid);
    remove_tree(dir);
}

// GNOME: Mutter's answer wins over the X display's, and MonitorsChanged is
// followed. The service is a stand-in replaying replies recorded from a
// real gnome-shell (--headless --virtual-monitor), on a private bus.
TEST(Screen, SizeAutoAsksMutterAndFollowsMonitorsChanged)
{
    std::unique_ptr<lumara_test::SessionBus> bus;
    ASSERT_NO_THROW(bus = std::make_unique<lumara_test::SessionBus>());
    lumara_test::Process mutter({lumara_test::source_dir() + "/tests/server/stand_in_mutter_display_config.py",
                                 lumara_test::fixture("mutter/get_current_state_3840x2160.txt"),
                                 lumara_test::fixture("mutter/get_current_state_1920x1080_2560x1440.txt")});
    ASSERT_TRUE(lumara_test::wait_until([&] { return mutter.out().find("ready") != std::string::npos; }, 20))
        << mutter.err();
    std::unique_ptr<OnXAlone> x;
    ASSERT_NO_THROW(x = std::make_unique<OnXAlone>(1280, 1024)) << "Xvfb did not start";
    std::string dir = make_temp_dir();
    int port = 0;
    pid_t pid = start_size_auto(dir, &port);
    ASSERT_GT(port, 0) << log_of(dir);
    EXPECT_NE(start_line(dir).find("at 3840 px (the moon 2160 px), the largest monitor as GNOME's Mutter"),
              std::string::npos)
        << log_of(dir);
    EXPECT_TRUE(classic_reaches(port, 3840)) << log_of(dir);
    kill(mutter.pid, SIGUSR1);
    EXPECT_TRUE(classic_reaches(port, 2560)) << log_of(dir);
    // Mutter gone: the last size stays.
    kill(mutter.pid, SIGTERM);
    EXPECT_EQ(mutter.wait_exit(10), 0);
    EXPECT_EQ(size_at(port, "/earth/mercator/1600.jpg").first, 2560);
    stop(pid);
    remove_tree(dir);
}

// sway with one 3840x2160 panel at scale 2 and XWayland on, whose RandR
// shows X programs the desktop's logical 1920x1080. Each row is what the
// server finds in its environment; the rows that can follow changes then
// see a new mode and scale, an output added, and one taken away.
TEST(Screen, SizeAutoOnSwayCountsPhysicalPixels)
{
    const struct {
        const char *source;
        bool swaysock, wayland;
        int width;
        bool follows;
    } rows[] = {
        {"as sway's IPC", true, true, 3840, true},
        {"as the Wayland compositor's outputs", false, true, 3840, true},
        // A Wayland display that answers nothing: XWayland is the last resort.
        {"as XWayland's RandR (the desktop's logical size)", false, false, 1920, false},
    };
    for (const auto &row : rows) {
        std::unique_ptr<lumara_test::HeadlessSway> sway;
        ASSERT_NO_THROW(sway = std::make_unique<lumara_test::HeadlessSway>(
                            "output HEADLESS-1 resolution 3840x2160 scale 2\nxwayland enable\n"));
        ScopedEnv display("DISPLAY", sway->x_display().c_str());
        ScopedEnv runtime("XDG_RUNTIME_DIR", sway->runtime_dir().c_str());
        ScopedEnv wayland("WAYLAND_DISPLAY", row.wayland ? sway->wayland_display().c_str() : "wayland-none");
        ScopedEnv swaysock("SWAYSOCK", row.swaysock ? sway->socket().c_str() : nullptr);
        std::string dir = make_temp_dir();
        int port = 0;
        pid_t pid = start_size_auto(dir, &port);
        ASSERT_GT(port, 0) << log_of(dir);
        EXPECT_NE(start_line(dir).find(row.source), std::string::npos) << log_of(dir);
        EXPECT_TRUE(classic_reaches(port, row.width)) << row.source << "\n" << log_of(dir);
        if (row.follows) {
            std::string out;
            EXPECT_EQ(sway->msg({"output", "HEADLESS-1", "resolution", "2560x1440", "scale", "1"}, &out), 0) << out;
            EXPECT_TRUE(classic_reaches(port, 2560)) << row.source << "\n" << log_of(dir);
            EXPECT_EQ(sway->msg({"create_output"}, &out), 0) << out;
            EXPECT_EQ(sway->msg({"output", "HEADLESS-2", "resolution", "5120x2880"}, &out), 0) << out;
            EXPECT_TRUE(classic_reaches(port, 5120)) << row.source << "\n" << log_of(dir);
            EXPECT_EQ(sway->msg({"output", "HEADLESS-2", "disable"}, &out), 0) << out;
            sway->msg({"-t", "get_outputs", "-r"}, &out);
            // sway 1.7 cannot switch a headless output off ("Failed to
            // commit output"): it stays, and so does the size it gives.
            const size_t second = out.find("\"HEADLESS-2\"");
            const bool gone = second == std::string::npos
                           || out.find("\"active\": false", second) < out.find("\"HEADLESS-", second + 1);
            if (gone) {
                EXPECT_TRUE(classic_reaches(port, 2560)) << row.source << "\n" << log_of(dir);
            } else {
                std::printf("this sway cannot switch a headless output off; output removal not checked\n");
            }
        }
        stop(pid);
        remove_tree(dir);
    }
}
