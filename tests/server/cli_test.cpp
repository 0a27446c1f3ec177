// The lumara-server program as a user runs it.
#include "http.h"
#include "http_client.h"
#include "render.h"
#include "server_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace lumara;

static const std::string kServer = LUMARA_SERVER_BIN;
static const std::string kDayMap = "/usr/share/marble/data/maps/earth/bluemarble/bluemarble.jpg";

TEST(Cli, RejectsBadOptionsClearly)
{
    struct Case {
        const char *args;
        const char *message;
    } cases[] = {
        {"--bogus", "unknown option '--bogus'"},
        {"--port 70000", "invalid port '70000'"},
        {"--port 80x", "invalid port '80x'"},
        {"--period 0", "invalid period '0'"},
        {"--period", "option '--period' needs a value"},
        {"--time 2024-13-01T00:00Z", "invalid time '2024-13-01T00:00Z'"},
        {"--time 2024-03-20T12:00", "invalid time"},
        {"--time=tomorrow", "invalid time 'tomorrow'"},
        {"--repeat", "'--repeat' needs '--output-dir'"},
        {"--output-dir=", "needs a directory"},
        {"--size 0", "invalid size '0'"},
        {"--size=wide", "invalid size 'wide'"},
        {"--longitude 181", "invalid longitude '181'"},
        {"--longitude east", "invalid longitude 'east'"},
        {"--longitude nan", "invalid longitude 'nan'"},
        {"--widths 1920", "'--widths' needs '--output-dir'"},
        {"--output-dir /proc/lumara-none --widths 1000", "invalid widths '1000'"},
        {"--output-dir /proc/lumara-none --widths 1920,", "invalid widths"},
        {"--output-dir /proc/lumara-none --widths 1920,,3840", "invalid widths"},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(run_command(kServer + " " + c.args + " 2>&1", &out), 1) << c.args;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.args << ": " << out;
    }
    std::string out;
    EXPECT_EQ(run_command(kServer + " --help", &out), 0);
    EXPECT_NE(out.find("--output-dir DIR"), std::string::npos);
}

TEST(Cli, MissingOrDamagedTextureNamesTheFile)
{
    std::string dir = make_temp_dir();
    std::vector<unsigned char> good;
    ASSERT_TRUE(read_file(kDayMap, &good));
    FILE *f = std::fopen((dir + "/half.jpg").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(good.data(), 1, good.size() / 2, f);
    std::fclose(f);
    f = std::fopen((dir + "/text.jpg").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not a picture\n", f);
    std::fclose(f);
    struct Case {
        std::string option, file;
    } cases[] = {
        {"--day-map", dir + "/missing.jpg"},
        {"--night-map", dir + "/text.jpg"},
        {"--moon-map", dir + "/half.jpg"},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(run_command(kServer + " --output-dir " + dir + "/out " + c.option + " " + c.file + " 2>&1", &out), 1)
            << c.option;
        EXPECT_NE(out.find("'" + c.file + "'"), std::string::npos) << out;
    }
    DIR *d = opendir((dir + "/out").c_str());
    EXPECT_EQ(d, nullptr) << "nothing may be written when a texture fails";
    if (d)
        closedir(d);
    remove_tree(dir);
}

static std::vector<std::string> list_tree(const std::string &dir)
{
    std::string out;
    run_command("cd '" + dir + "' && find . -type f | sort", &out);
    std::vector<std::string> files;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        files.push_back(out.substr(pos + 1, nl - pos - 1));
        pos = nl + 1;
    }
    return files;
}

// The whole set at full size from the real textures: what nginx or a CDN
// would serve.
TEST(Cli, OutputDirHoldsTheSixPictures)
{
    std::string dir = make_temp_dir();
    std::string out;
    ASSERT_EQ(run_command(kServer + " --time 2024-03-20T12:00:00Z --output-dir " + dir + "/ 2>&1", &out), 0) << out;
    std::vector<std::string> files = list_tree(dir);
    ASSERT_EQ(files.size(), standard_pictures().size()) << "no temporary files left behind";
    for (const PictureDef &pic : standard_pictures()) {
        std::vector<unsigned char> data;
        ASSERT_TRUE(read_file(dir + pic.path, &data)) << pic.path;
        EXPECT_GT(data.size(), 1000u) << pic.path;
        Image img;
        ASSERT_TRUE(decode_jpeg(data, &img)) << pic.path;
        EXPECT_EQ(img.width, pic.width) << pic.path;
        EXPECT_EQ(img.height, pic.height) << pic.path;
    }
    // Mercator at noon UTC on the equinox: Africa (the middle) lit, the
    // Pacific edges in night.
    std::vector<unsigned char> data;
    read_file(dir + "/earth/mercator/1600.jpg", &data);
    Image merc;
    ASSERT_TRUE(decode_jpeg(data, &merc));
    auto luma = [&](int x0, int x1) {
        double sum = 0;
        int n = 0;
        for (int y = 400; y < 800; y++)
            for (int x = x0; x < x1; x++, n++)
                for (int c = 0; c < 3; c++)
                    sum += merc.rgb[(static_cast<size_t>(y) * merc.width + x) * 3 + c];
        return sum / n / 3;
    };
    EXPECT_GT(luma(700, 900), 4 * luma(0, 200));
    EXPECT_GT(luma(700, 900), 4 * luma(1400, 1600));
    remove_tree(dir);
}

// The program as a server: it says where it listens, serves a full-size
// picture, renders again every period, and stops cleanly on SIGTERM.
TEST(Cli, ServesUntilTerminated)
{
    std::string dir = make_temp_dir();
    int port = 0;
    pid_t pid = start_server(dir, {"--period", "1", "--time", "2024-03-20T12:00:00Z"}, &port);
    ASSERT_GE(pid, 0);
    ASSERT_GT(port, 0);
    std::string out;
    std::string cmd = "curl -sS --fail --max-time 10 -o '" + dir + "/globe.jpg' http://127.0.0.1:"
                      + std::to_string(port) + "/earth/hemisphere/1600.jpg";
    EXPECT_EQ(run_command(cmd, &out), 0) << out;
    std::vector<unsigned char> data;
    Image img;
    EXPECT_TRUE(read_file(dir + "/globe.jpg", &data) && decode_jpeg(data, &img));
    EXPECT_EQ(img.width, 1600);
    EXPECT_EQ(img.height, 1200);
    // With a one-second period the frame set is replaced: same instant, so
    // the same picture and tag, but a newer Last-Modified.
    auto last_modified = [&] {
        std::string head;
        run_command("curl -sSI --max-time 10 http://127.0.0.1:" + std::to_string(port) + "/moon/800.jpg", &head);
        size_t p = head.find("Last-Modified: ");
        return p == std::string::npos ? std::string() : head.substr(p, head.find('\r', p) - p);
    };
    std::string first = last_modified();
    EXPECT_FALSE(first.empty());
    // More than two periods of the server's own clock pass.
    usleep(2500000);
    std::string second = last_modified();
    EXPECT_FALSE(second.empty());
    EXPECT_NE(first, second) << "frames were not re-rendered";
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    remove_tree(dir);
}

static double wall_now()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

// Context switches of all the process's threads so far: a thread that wakes
// up, for a timer or anything else, adds at least one.
static long context_switches(pid_t pid)
{
    std::string out;
    run_command("cat /proc/" + std::to_string(pid) + "/task/*/status", &out);
    long total = 0;
    size_t pos = 0;
    while ((pos = out.find("ctxt_switches:", pos)) != std::string::npos) {
        pos += 14;
        total += std::atol(out.c_str() + pos);
    }
    return total;
}

struct FrameSeen {
    int status = 0;
    unsigned long number = 0;
    double instant = 0;
};

// GETs path and reads X-Lumara-Frame: which frame of the picture it got and
// the instant that frame shows.
static FrameSeen fetch(int port, const std::string &path)
{
    FrameSeen seen;
    HttpReply r = http_request(port, "GET", path);
    seen.status = r.status;
    const std::string label = r.headers["x-lumara-frame"];
    size_t space = label.find(' ');
    if (space != std::string::npos) {
        seen.number = std::strtoul(label.c_str(), nullptr, 10);
        lumara::parse_iso8601(label.substr(space + 1), &seen.instant);
    }
    return seen;
}

// Requests sent at once for a picture that is out of date all get the one
// frame a single render made.
static std::vector<FrameSeen> fetch_together(int port, const std::string &path, int clients)
{
    std::vector<FrameSeen> seen(static_cast<size_t>(clients));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++) {
        threads.emplace_back([&, i] {
            ready++;
            while (ready < clients) {
            }
            seen[static_cast<size_t>(i)] = fetch(port, path);
        });
    }
    for (std::thread &t : threads)
        t.join();
    return seen;
}

// Serving renders a picture only when it is asked for and its frame is older
// than the period, then for the time of the request; nobody asking, the
// process does nothing at all, not even wake up.
TEST(Cli, RendersOnlyWhenAsked)
{
    std::string dir = make_temp_dir();
    int port = 0;
    pid_t pid = start_server(dir, {"--period", "2"}, &port);
    ASSERT_GT(pid, 0);
    ASSERT_GT(port, 0);

    double before = wall_now();
    FrameSeen first = fetch(port, "/moon/800.jpg");
    double after = wall_now();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.number, 1u) << "nothing is rendered before it is asked for";
    EXPECT_GE(first.instant, std::floor(before) - 1);
    EXPECT_LE(first.instant, after + 1);

    // Idle for more than a period: the time passing is what is tested.
    usleep(1000000);
    long switches = context_switches(pid);
    usleep(2500000);
    EXPECT_LE(context_switches(pid) - switches, 2) << "the idle server woke up";

    before = wall_now();
    FrameSeen second = fetch(port, "/moon/800.jpg");
    after = wall_now();
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.number, 2u) << "frames were rendered while nobody asked";
    EXPECT_GE(second.instant, std::floor(before)) << "the frame is not of the time it was asked for";
    EXPECT_LE(second.instant, after + 1);
    // Within the period the same frame is served again.
    EXPECT_EQ(fetch(port, "/moon/800.jpg").number, 2u);

    for (unsigned long round = 1; round <= 2; round++) {
        if (round == 2)
            usleep(2200000);  // into a later period, which must give a new frame
        std::vector<FrameSeen> seen = fetch_together(port, "/earth/mercator/1600.jpg", 8);
        for (const FrameSeen &s : seen) {
            EXPECT_EQ(s.status, 200);
            EXPECT_EQ(s.number, round) << "one render per picture at a time";
            EXPECT_EQ(s.instant, seen[0].instant);
        }
    }
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    remove_tree(dir);
}
