// Cloud maps from sources that misbehave: each answer a real source has
// given (or could), served on loopback, and what the server keeps of it.
#include "cloud_fetch.h"
#include "cloud_worker.h"
#include "options.h"
#include "validators.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace lumara;
using namespace lumara_test;

namespace {

// Runs cloud rounds against a scripted HTTP server on loopback and compares four things with what
// is expected: the outcome, the log, the requests the server saw and the files left in the cache
// folder. The server must be up before the round or worker that asks it, on the fixed port in
// kBase. Tests of single rounds pass the time in as a number, so hours go by without waiting; the
// worker tests use the real clock and poll. What one round learns reaches the next through the
// cache folder, which is how a restart is played out. The last test stands apart and checks the
// parsing of the options file.
const std::string kBase = "http://127.0.0.1:18642";
constexpr double kHour = 3600;

// Builds the status text expected for a map of time t. gmtime_r keeps the machine's time zone out
// of it, and seconds are dropped, not rounded: 1e9 is 01:46:40 UTC and gives "Clouds of 01:46
// UTC".
std::string clock_of(double t)
{
    const time_t s = static_cast<time_t>(t);
    struct tm tm;
    gmtime_r(&s, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "Clouds of %H:%M UTC", &tm);
    return buf;
}

// The answers' pictures, as files the scripted server sends.
struct CloudPictures {
    // The member dir is ready before this body runs, although it is declared last, so the path
    // methods can be used here. The band's place tells the maps apart afterwards: row 100 of 256
    // and row 200 of 512 both lie at 0.39 of the height, while the old map's row 10 of 128 lies at
    // 0.08.
    CloudPictures() : dir("lumara-cloud-pictures")
    {
        JpegRecipe band{512, 256, 1};
        band.colour[0] = 20;
        band.band_top = 100;
        band.band_bottom = 140;
        band.band[0] = 240;
        write_file(good_jpeg(), encode_jpeg(band));
        write_file(alpha_png(), band_png(512, 256, true, 100, 140, 0, 255));
        write_file(wms_png(), band_png(1024, 512, false, 200, 280, 10, 230));
        // Blank and grey each get the same value inside and outside the band, so the whole picture
        // is uniform. They differ in that value, 0 or 128, and the log must give a different
        // reason for each.
        write_file(blank_png(), band_png(512, 256, true, 0, 0, 0, 0));
        write_file(grey_png(), band_png(512, 256, false, 0, 0, 128, 128));
        // The band and its contrast would pass; the square shape is what must get this picture
        // refused.
        write_file(square_png(), band_png(512, 512, false, 100, 140, 20, 240));
        write_file(old_map(), band_png(256, 128, false, 10, 20, 30, 200));
    }
    std::string good_jpeg() const { return dir.path + "/good.jpg"; }
    std::string alpha_png() const { return dir.path + "/alpha.png"; }
    std::string wms_png() const { return dir.path + "/wms.png"; }
    std::string blank_png() const { return dir.path + "/blank.png"; }
    std::string grey_png() const { return dir.path + "/grey.png"; }
    std::string square_png() const { return dir.path + "/square.png"; }
    std::string old_map() const { return dir.path + "/old.png"; }
    TempDir dir;
};

const CloudPictures &pictures()
{
    // Built on the first call and kept until the program ends, so the paths handed to a server
    // stay valid through all the tests.
    static const CloudPictures p;
    return p;
}

// Makes one answer object; the caller adds the brackets of the list. The extra text goes in as it
// is and must bring its own leading comma: `, "etag": "\"v1\""` after a path gives `{"image":
// "/x/good.jpg", "etag": "\"v1\""}`. The path is not escaped either.
std::string image_answer(const std::string &path, const std::string &extra = "")
{
    return "{\"image\": \"" + path + "\"" + extra + "}";
}

// A cache folder that already holds a good map, fetched 4 hours ago from
// `source` (with that ETag), so that every bad answer has something to keep.
void hold_old_map(const std::string &dir, double now, const std::string &source, const std::string &etag)
{
    // Copied byte for byte, so that a test can later prove the file was left alone by comparing
    // bytes.
    write_file(dir + "/clouds.map", read_file(pictures().old_map()));
    // Four hours is past the three-hour gap between fetches, so a round is due, yet under the 24
    // hours after which a map is no longer shown. The cast to a whole number matters, since
    // to_string on a double would add six decimals: for now = 1e9 the line reads "map-time
    // 999985600". No status line is written, so one found later came from the round.
    write_file(dir + "/clouds.state", "map-time " + std::to_string(static_cast<long long>(now - 4 * kHour))
                                          + "\nfetched " + std::to_string(static_cast<long long>(now - 4 * kHour))
                                          + "\nsource " + source + "\netag " + etag + "\n");
}

bool no_partial_file(const std::string &dir)
{
    for (const std::string &name : list_dir(dir))
        if (name.find(".part") != std::string::npos)
            return false;
    return true;
}

// Returns what follows the first "status " at the start of a line, 7 being the length of that
// prefix. Without such a line the result is empty, which matches none of the expected texts.
std::string status_line(const std::string &dir)
{
    for (const std::string &line : read_lines(dir + "/clouds.state"))
        if (line.rfind("status ", 0) == 0)
            return line.substr(7);
    return "";
}

// Kept apart from the outcome because two outcomes, unchanged and all_failed, both leave the old
// map in place.
enum class Kept { new_map, old_map };

// The table fills these fields by position, so a new field must go in at the same place in each
// row. Script and status are functions of now because dates and clock texts depend on when the
// test runs.
struct AnswerCase {
    const char *name;
    std::vector<std::string> sources;  // paths on the test server
    std::function<std::string(double now)> script;
    CloudOutcome outcome;
    Kept kept;
    // Where the band of cloud lies in the map kept, as a share of its height.
    double band_at;
    // The text expected both in the state file and from cloud_status.
    std::function<std::string(double now)> status;
    const char *asked;  // what the requests must hold, "" for nothing
    const char *said;   // what the log must say, "" for nothing
};

// The source brings a WIDTH of its own. The request must still carry 4096x2048 and the whole-world
// box after FORMAT, with latitude first, as WMS 1.3.0 orders the axes of EPSG:4326.
const std::string kWms = "/clouds/wms?SERVICE=WMS&REQUEST=GetMap&VERSION=1.3.0&LAYERS=clouds&CRS=EPSG:4326"
                         "&WIDTH=10&FORMAT=image/png";

// The script functions run after this function has returned. Their [&] must therefore not come to
// use a local variable from here; pictures() and image_answer are free functions and need no
// capture.
std::vector<AnswerCase> answer_cases()
{
    const auto now_status = [](double now) { return clock_of(now); };
    const auto old_status = [](double now) { return clock_of(now - 4 * kHour); };
    const auto p = [](const std::string &s) { return s; };
    // Answers in a script are listed in the order the sources are tried, so the 404 row needs two
    // sources and two answers. The row named 304 offers the same ETag, "v1", that hold_old_map
    // recorded, and so must end as unchanged.
    return {
        {"good JPEG", {"/clouds/a.jpg"}, [&](double) { return "[" + image_answer(pictures().good_jpeg()) + "]"; },
         CloudOutcome::new_map, Kept::new_map, 100.0 / 256, now_status, "GET /clouds/a.jpg", ": a good map"},
        {"good alpha PNG", {"/clouds/a.png"},
         [&](double) { return "[" + image_answer(pictures().alpha_png()) + "]"; }, CloudOutcome::new_map,
         Kept::new_map, 100.0 / 256, now_status, "", ""},
        {"WMS PNG", {kWms}, [&](double) { return "[" + image_answer(pictures().wms_png()) + "]"; },
         CloudOutcome::new_map, Kept::new_map, 200.0 / 512, now_status,
         "FORMAT=image/png&WIDTH=4096&HEIGHT=2048&BBOX=-90,-180,90,180", ""},
        {"304", {"/clouds/same.jpg"},
         [&](double) { return "[" + image_answer(pictures().good_jpeg(), ", \"etag\": \"\\\"v1\\\"\"") + "]"; },
         CloudOutcome::unchanged, Kept::old_map, 10.0 / 128, old_status, "If-None-Match: \"v1\"", "unchanged"},
        {"HTML with 200", {"/clouds/a.jpg"}, [](double) { return std::string("[{\"html\": 6000}]"); },
         CloudOutcome::all_failed, Kept::old_map, 10.0 / 128, old_status, "", "not a picture"},
        {"cut body", {"/clouds/a.jpg"},
         [&](double) { return "[{\"truncate\": 900, \"length\": " + std::to_string(read_file(pictures().good_jpeg()).size()) + "}]"; },
         CloudOutcome::all_failed, Kept::old_map, 10.0 / 128, old_status, "", "a.jpg: "},
        {"blank map", {"/clouds/a.png"}, [&](double) { return "[" + image_answer(pictures().blank_png()) + "]"; },
         CloudOutcome::all_failed, Kept::old_map, 10.0 / 128, old_status, "", "it is blank"},
        {"uniform grey", {"/clouds/a.png"}, [&](double) { return "[" + image_answer(pictures().grey_png()) + "]"; },
         CloudOutcome::all_failed, Kept::old_map, 10.0 / 128, old_status, "", "one uniform value"},
        {"wrong aspect", {"/clouds/a.png"}, [&](double) { return "[" + image_answer(pictures().square_png()) + "]"; },
         CloudOutcome::all_failed, Kept::old_map, 10.0 / 128, old_status, "", "512x512, not a world map"},
        {"60000x30000 PNG", {"/clouds/a.png"},
         [](double) { return std::string("[{\"png_claim\": [60000, 30000], \"size\": 4096}]"); },
         CloudOutcome::all_failed, Kept::old_map, 10.0 / 128, old_status, "", "not a picture we can read"},
        {"trickle past the deadline", {"/clouds/a.jpg"},
         [&](double) { return "[" + image_answer(pictures().good_jpeg(), ", \"trickle\": [200, 0.4]") + "]"; },
         CloudOutcome::all_failed, Kept::old_map, 10.0 / 128, old_status, "", "before the deadline"},
        {"404 then a good second source", {"/clouds/gone.jpg", "/clouds/b.jpg"},
         [&](double) { return "[{\"status\": 404}, " + image_answer(pictures().good_jpeg()) + "]"; },
         CloudOutcome::new_map, Kept::new_map, 100.0 / 256, now_status, "GET /clouds/b.jpg", "answered 404"},
        {"future Last-Modified", {"/clouds/a.jpg"},
         [&](double now) {
             // A date five hours ahead must not be believed: the expected status carries the time
             // of the round instead, so a source with a wrong clock cannot make its map look fresh
             // for longer.
             return "[" + image_answer(pictures().good_jpeg(), ", \"last_modified\": \"" + http_date(static_cast<time_t>(now + 5 * kHour)) + "\"")
                    + "]";
         },
         CloudOutcome::new_map, Kept::new_map, 100.0 / 256, now_status, "", ""},
        {"map older than 24 hours", {"/clouds/a.jpg"},
         [&](double now) {
             // Thirty hours is past the 24-hour limit, yet the map is still expected to be stored
             // as new. Age decides what is shown, not what is kept.
             return "[" + image_answer(pictures().good_jpeg(), ", \"last_modified\": \"" + http_date(static_cast<time_t>(now - 30 * kHour)) + "\"")
                    + "]";
         },
         CloudOutcome::new_map, Kept::new_map, 100.0 / 256,
         [](double) { return std::string("Cloud map too old: not shown"); }, "", ""},
    };
    (void)p;
}

// The order of the paths is kept and becomes the order in which the sources are tried.
CloudSettings settings_for(const std::vector<std::string> &paths)
{
    CloudSettings s;
    s.on = true;
    for (const std::string &path : paths)
        s.sources.push_back(kBase + path);
    return s;
}

CloudTiming quick_timing()
{
    // Fields not set here keep their defaults. The short deadline lets the trickling answer fail
    // quickly, and without jitter the time of the next round does not vary between runs.
    CloudTiming t;
    t.jitter = 0;
    t.deadline = 3;
    return t;
}

// The first row of the map's thickest cloud, as a share of its height.
double band_row(const CloudMap &map)
{
    // Reads the first column alone, which is enough because the band runs across the whole width.
    // The strict comparison keeps the first of equally thick rows, and the half puts the result at
    // the row's middle: row 100 of 256 gives 0.3926, against an expected 0.3906.
    int best = 0;
    for (int y = 0; y < map.height; y++)
        if (map.cover[static_cast<size_t>(y) * map.width] > map.cover[static_cast<size_t>(best) * map.width])
            best = y;
    return (best + 0.5) / map.height;
}

}  // namespace

TEST(CloudSources, EveryAnswerKeepsOnlyAGoodMapAndSaysSo)
{
    for (const AnswerCase &c : answer_cases()) {
        SCOPED_TRACE(c.name);
        TempDir cache("lumara-clouds");
        // Read once and used for the old map, the script, the round and the expected status. A
        // second reading could fall in the next minute and change the clock text.
        const double now = static_cast<double>(std::time(nullptr));
        hold_old_map(cache.path, now, kBase + c.sources.front(), "\"v1\"");
        // Lives for one pass of the loop, so the port is free again for the next case and no
        // request is counted twice.
        ScriptedImageServer server(c.script(now), pictures().good_jpeg());
        CloudMap fresh;
        std::string log;
        const CloudOutcome outcome = cloud_round(settings_for(c.sources), cache.path, now, quick_timing(), &fresh, &log);
        EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(c.outcome)) << log;
        CloudMap held;
        // Loads from the folder, as a restarted server would. It must stop the test on failure,
        // because band_row needs a map with rows.
        ASSERT_TRUE(load_cloud_map(cache.path, &held)) << log;
        // An old map must be the same file to the byte. For a new one, the map handed back and the
        // map stored must agree, or a restart would change the picture.
        if (c.kept == Kept::old_map)
            EXPECT_EQ(read_file(cache.path + "/clouds.map"), read_file(pictures().old_map()));
        else
            EXPECT_EQ(fresh.cover, held.cover);
        // The tolerance of 0.02 is about 5 rows of 256, far less than the 0.31 between the old
        // band and the new ones.
        EXPECT_NEAR(band_row(held), c.band_at, 0.02);
        EXPECT_EQ(status_line(cache.path), c.status(now));
        EXPECT_EQ(cloud_status(load_cloud_state(cache.path), now), c.status(now));
        EXPECT_TRUE(no_partial_file(cache.path)) << testing::PrintToString(list_dir(cache.path));
        std::string asked;
        for (const std::string &line : server.requests())
            asked += line + "\n";
        // Finding an empty text succeeds at position 0, so rows that expect nothing pass this
        // check and the next.
        EXPECT_NE(asked.find(c.asked), std::string::npos) << asked;
        EXPECT_NE(log.find(c.said), std::string::npos) << log;
        // One request per source: a failed source is not retried within the round, and the second
        // source of the 404 row really is asked.
        EXPECT_EQ(server.requests().size(), c.sources.size()) << asked;
    }
}

TEST(CloudSources, TooOldAMapIsNotDrawn)
{
    EXPECT_EQ(cloud_status(CloudState{}, 1e9), "No cloud map yet");
    CloudState state;
    state.map_time = 1e9;
    // The limit itself counts as too old: 23 hours still shows the clock, exactly 24 does not.
    EXPECT_EQ(cloud_status(state, 1e9 + 23 * kHour), clock_of(1e9));
    EXPECT_EQ(cloud_status(state, 1e9 + 24 * kHour), "Cloud map too old: not shown");
}

TEST(CloudSources, ARestartWithinThreeHoursFetchesNothingAndLaterAsksConditionally)
{
    TempDir cache("lumara-clouds");
    const double now = static_cast<double>(std::time(nullptr));
    const std::string answer = image_answer(pictures().good_jpeg(), ", \"etag\": \"\\\"e7\\\"\"");
    // The second answer is for the request after three hours and bears the same ETag.
    ScriptedImageServer server("[" + answer + ", " + answer + "]", pictures().good_jpeg());
    const CloudSettings settings = settings_for({"/clouds/a.jpg"});
    CloudMap fresh;
    std::string log;
    ASSERT_EQ(cloud_round(settings, cache.path, now, quick_timing(), &fresh, &log), CloudOutcome::new_map) << log;
    ASSERT_EQ(server.requests().size(), 1u);
    // A new process: all it knows is in the cache folder.
    CloudMap held;
    ASSERT_TRUE(load_cloud_map(cache.path, &held));
    EXPECT_EQ(held.cover, fresh.cover);
    // Just under three hours is still too early. The state is read from the folder again each
    // time, and the next round may not be planned before three hours from the first fetch.
    for (double later : {0.0, 1 * kHour, 2.9 * kHour}) {
        EXPECT_EQ(cloud_round(settings, cache.path, now + later, quick_timing(), &fresh, &log), CloudOutcome::not_due);
        EXPECT_GE(cloud_next_round(load_cloud_state(cache.path), settings, now + later, quick_timing()),
                  now + 3 * kHour);
    }
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(cloud_round(settings, cache.path, now + 3.1 * kHour, quick_timing(), &fresh, &log),
              CloudOutcome::unchanged)
        << log;
    // Must stop the test on failure, since the next line reads the second request.
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_NE(server.requests()[1].find("If-None-Match: \"e7\""), std::string::npos) << server.requests()[1];
}

TEST(CloudSources, AFailedSourceIsNotAskedAgainWithinThreeHours)
{
    TempDir cache("lumara-clouds");
    const double now = static_cast<double>(std::time(nullptr));
    ScriptedImageServer server("[{\"status\": 500}, {\"status\": 500}]", pictures().good_jpeg());
    const CloudSettings settings = settings_for({"/clouds/a.jpg"});
    CloudMap fresh;
    std::string log;
    EXPECT_EQ(cloud_round(settings, cache.path, now, quick_timing(), &fresh, &log), CloudOutcome::all_failed);
    // The failure has to be remembered in the cache folder, as nothing else carries over between
    // the two calls. Without that, a broken source would be asked again at once.
    EXPECT_EQ(cloud_round(settings, cache.path, now + kHour, quick_timing(), &fresh, &log), CloudOutcome::not_due);
    EXPECT_EQ(server.requests().size(), 1u);
    // With no earlier map to fall back on, a failure leaves the status of a fresh start and no map
    // file.
    EXPECT_EQ(status_line(cache.path), "No cloud map yet");
    EXPECT_FALSE(exists(cache.path + "/clouds.map"));
    EXPECT_TRUE(no_partial_file(cache.path));
}

TEST(CloudSources, AMeteredConnectionFetchesNothingUntilItIsNot)
{
    // The bus must exist before the process that serves on it starts, and being declared first it
    // also outlives that process.
    PrivateSystemBus bus;
    TempDir scratch("lumara-metered");
    const std::string metered = scratch.path + "/metered";
    write_file(metered, "1");
    Process network_manager({STAND_IN_NETWORK_MANAGER, metered});
    // Asking before the process is ready could find nobody on the bus, and the result would then
    // say nothing about metering.
    ASSERT_TRUE(wait_until([&] { return network_manager.out().find("ready") != std::string::npos; }, 15))
        << network_manager.err();
    ScriptedImageServer server("[]", pictures().good_jpeg());
    const CloudSettings settings = settings_for({"/clouds/a.jpg"});
    const double now = static_cast<double>(std::time(nullptr));
    CloudMap fresh;
    std::string log;
    EXPECT_TRUE(connection_is_metered());
    EXPECT_EQ(cloud_round(settings, scratch.path + "/cache", now, quick_timing(), &fresh, &log), CloudOutcome::metered);
    EXPECT_TRUE(server.requests().empty());
    // Changes the answer while the process runs, so the next question must see the new value and
    // not a remembered one.
    write_file(metered, "2");
    EXPECT_FALSE(connection_is_metered());
    // Same time as the refused round, and still expected to fetch: a round stopped by metering
    // does not count as an attempt and starts no three-hour wait.
    EXPECT_EQ(cloud_round(settings, scratch.path + "/cache", now, quick_timing(), &fresh, &log), CloudOutcome::new_map)
        << log;
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(CloudSources, MeteredAllowedFetchesAnyway)
{
    PrivateSystemBus bus;
    TempDir scratch("lumara-metered");
    // NetworkManager reports 3 when it guesses that a connection is metered; the guess must count
    // like the certain 1.
    write_file(scratch.path + "/metered", "3");
    Process network_manager({STAND_IN_NETWORK_MANAGER, scratch.path + "/metered"});
    ASSERT_TRUE(wait_until([&] { return network_manager.out().find("ready") != std::string::npos; }, 15));
    ScriptedImageServer server("[]", pictures().good_jpeg());
    CloudSettings settings = settings_for({"/clouds/a.jpg"});
    settings.metered_allowed = true;
    CloudMap fresh;
    std::string log;
    // Shows that the connection does count as metered, so that the fetch below is owed to the
    // setting.
    EXPECT_TRUE(connection_is_metered());
    EXPECT_EQ(cloud_round(settings, scratch.path + "/cache", std::time(nullptr), quick_timing(), &fresh, &log),
              CloudOutcome::new_map);
}

TEST(CloudWorkerThread, FollowsTheOptionsFileWithoutARestart)
{
    TempDir scratch("lumara-cloud-worker");
    const std::string options = scratch.path + "/config/options", cache = scratch.path + "/cache";
    mkdir((scratch.path + "/config").c_str(), 0700);
    write_file(options, "cloud-source " + kBase + "/clouds/a.jpg\n");
    ScriptedImageServer server("[]", pictures().good_jpeg());
    CloudTiming timing = quick_timing();
    timing.jitter = 0.2;
    CloudWorker *worker = start_cloud_worker(options, cache, timing);
    float fade = 0;
    // Off by default: the worker has read the file and asks no one.
    EXPECT_FALSE(wait_until([&] { return !server.requests().empty(); }, 1));
    EXPECT_EQ(current_cloud_map(std::time(nullptr), &fade), nullptr);
    // Writing the file is the only signal given; the worker has to notice it by itself.
    write_file(options, "clouds on\ncloud-source " + kBase + "/clouds/a.jpg\n");
    EXPECT_TRUE(wait_until([&] { return current_cloud_map(std::time(nullptr), &fade) != nullptr; }, 10));
    EXPECT_EQ(fade, 1.0f);
    EXPECT_EQ(server.requests().size(), 1u);
    // Turning clouds off must hide the map at once, while the copy in the cache folder stays for
    // the next worker.
    write_file(options, "clouds off\n");
    EXPECT_TRUE(wait_until([&] { return current_cloud_map(std::time(nullptr), &fade) == nullptr; }, 10));
    stop_cloud_worker(worker);
    // A new worker, clouds on again within 3 hours: the held map, no fetch.
    write_file(options, "clouds on\ncloud-source " + kBase + "/clouds/a.jpg\n");
    // current_cloud_map takes no worker, so its result belongs to the whole process. The first
    // worker is stopped before this one starts, and the wait above for no map ensures that the
    // next one seen comes from here.
    worker = start_cloud_worker(options, cache, timing);
    EXPECT_TRUE(wait_until([&] { return current_cloud_map(std::time(nullptr), &fade) != nullptr; }, 10));
    EXPECT_FALSE(wait_until([&] { return server.requests().size() > 1; }, 1));
    stop_cloud_worker(worker);
}

// A fresh account: neither ~/.config nor its lumara-server folder yet.
// Each appears later, one after the other, and then the file.
TEST(CloudWorkerThread, FollowsAnOptionsFolderMadeAfterItStarted)
{
    TempDir scratch("lumara-cloud-worker");
    const std::string config = scratch.path + "/config", folder = config + "/lumara-server";
    const std::string options = folder + "/options", cache = scratch.path + "/cache";
    ScriptedImageServer server("[]", pictures().good_jpeg());
    CloudWorker *worker = start_cloud_worker(options, cache, quick_timing());
    float fade = 0;
    // Besides showing that no one is asked, this second gives the worker time to start while the
    // folders are still missing.
    EXPECT_FALSE(wait_until([&] { return !server.requests().empty(); }, 1));
    ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
    // Folder and file follow without a pause, so the file may be there before the worker can watch
    // its folder. It has to look for what already exists as well as wait for changes.
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    write_file(options, "clouds on\ncloud-source " + kBase + "/clouds/a.jpg\n");
    EXPECT_TRUE(wait_until([&] { return current_cloud_map(std::time(nullptr), &fade) != nullptr; }, 10));
    // Gone again, folder and all (clouds off without a file), then back
    // with clouds on: the held map returns, so the new folder was watched.
    ASSERT_EQ(unlink(options.c_str()), 0);
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    // Waits until the loss has been noticed. Otherwise folder and file could be back before the
    // worker looked, and the return would prove nothing.
    EXPECT_TRUE(wait_until([&] { return current_cloud_map(std::time(nullptr), &fade) == nullptr; }, 10));
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    write_file(options, "clouds on\ncloud-source " + kBase + "/clouds/a.jpg\n");
    EXPECT_TRUE(wait_until([&] { return current_cloud_map(std::time(nullptr), &fade) != nullptr; }, 10));
    stop_cloud_worker(worker);
}

TEST(CloudOptions, TheOptionsFileTurnsCloudsOnAndNamesSourcesAndRefusesTheRest)
{
    TempDir dir("lumara-cloud-options");
    const std::string path = dir.path + "/options";
    Options defaults;
    EXPECT_FALSE(defaults.clouds);
    EXPECT_FALSE(defaults.clouds_metered);
    EXPECT_TRUE(defaults.cloud_sources.empty());
    // For a switch given twice the last line wins, and a word other than the known ones leaves the
    // default. Sources keep their order and their query; other schemes, an address without a host
    // and one with a space are dropped.
    struct Case {
        const char *text;
        bool clouds, metered;
        std::vector<std::string> sources;
    } cases[] = {
        {"clouds on\n", true, false, {}},
        {"clouds on\nclouds off\n", false, false, {}},
        {"clouds yes\n", false, false, {}},
        {"clouds-metered allow\n", false, true, {}},
        {"clouds-metered maybe\n", false, false, {}},
        {"cloud-source http://127.0.0.1/a.jpg\ncloud-source https://h/b.png?REQUEST=GetMap\n", false, false,
         {"http://127.0.0.1/a.jpg", "https://h/b.png?REQUEST=GetMap"}},
        {"cloud-source ftp://h/a.jpg\ncloud-source http://\ncloud-source file:///etc/passwd\n", false, false, {}},
        {"cloud-source http://h/a b.jpg\n", false, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        write_file(path, c.text);
        // Fresh for each case, because reading fills in an existing object and a source from the
        // case before would otherwise remain.
        Options o;
        read_options_file(path, &o);
        EXPECT_EQ(o.clouds, c.clouds);
        EXPECT_EQ(o.clouds_metered, c.metered);
        EXPECT_EQ(o.cloud_sources, c.sources);
    }
}
