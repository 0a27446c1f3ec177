// One refresh against the scripted loopback server, through the generated
// script, the real curl and the real GConf daemon on a private bus.
#include "lumara.h"
#include "test_support.h"
#include "window_harness.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <functional>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#define LUMARA_TEST_SMALL_JPG LUMARA_TEST_SOURCE_DIR "/tests/fixtures/small.jpg"

namespace {

const char *const kPictureKey = "picture_filename";

class Refresh : public testing::Test {
protected:
    void SetUp() override
    {
        lumara_test::ProcessHome::reset();
        g_mkdir(lumara_test::ProcessHome::conf_dir().c_str(), 0750);
        g_mkdir(lumara_test::ProcessHome::store_dir().c_str(), 0750);
        old_path = getenv("PATH");
        setenv("PATH", fake_sleep.path_env().c_str(), 1);
        app.image_type = 1;
        app.projection = 1;
    }
    void TearDown() override
    {
        setenv("PATH", old_path.c_str(), 1);
        // A retry after a full disk must not outlive the record it names.
        if (app.room_retry)
            g_source_remove(app.room_retry);
    }

    // Runs one refresh to its end and returns what it printed on standard
    // output; standard error goes to last_err.
    std::string refresh()
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_TRUE(change_wallpaper(&app));
        EXPECT_TRUE(window_test::finish_refresh(&app)) << "the refresh never ended";
        last_err = testing::internal::GetCapturedStderr();
        return testing::internal::GetCapturedStdout();
    }
    std::string last_err;
    std::vector<std::string> store() const { return lumara_test::list_dir(lumara_test::ProcessHome::store_dir()); }
    // An earlier refresh's picture, named by the desktop key.
    std::string plant_old_picture()
    {
        std::string old = lumara_test::ProcessHome::store_dir() + "/lumara_wallpaper1000.jpg";
        lumara_test::write_file(old, "old picture");
        EXPECT_TRUE(lumara_test::set_background_key(kPictureKey, old));
        return old;
    }

    lumara_test::SessionBus bus;
    lumara_test::FakeSleepDir fake_sleep;
    std::string old_path;
    AppState app{};
};

struct UrlCase {
    gint32 image_type, projection;
    const char *path;
};

TEST_F(Refresh, AsksForThePathOfEachChoice)
{
    const UrlCase cases[] = {
        {1, 1, "/earth/mercator/1600.jpg"},  {1, 2, "/earth/peters/1600.jpg"},
        {1, 3, "/earth/mollweide/1600.jpg"}, {1, 4, "/earth/rectangular/1600.jpg"},
        {2, 1, "/earth/hemisphere/1600.jpg"}, {2, 4, "/earth/hemisphere/1600.jpg"},
        {3, 2, "/moon/800.jpg"},             {3, 77, "/moon/800.jpg"},
        // Outside the known values: the world map, Mercator unless the
        // projection is a known one.
        {1, 0, "/earth/mercator/1600.jpg"},  {1, 5, "/earth/mercator/1600.jpg"},
        {0, 3, "/earth/mollweide/1600.jpg"}, {-7, -7, "/earth/mercator/1600.jpg"},
        {4, 2, "/earth/peters/1600.jpg"},
    };
    lumara_test::ScriptedImageServer server;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.image_type << "," << c.projection);
        app.image_type = c.image_type;
        app.projection = c.projection;
        size_t before = server.requests().size();
        refresh();
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back(), std::string("GET ") + c.path);
        EXPECT_EQ(image_path_for(c.image_type, c.projection), std::string(c.path));
    }
}

TEST_F(Refresh, SuccessLeavesOnlyTheNewPictureAndSetsTheKey)
{
    std::string old = plant_old_picture();
    lumara_test::write_file(lumara_test::ProcessHome::store_dir() + "/notes.txt", "not a picture");
    lumara_test::write_file(lumara_test::ProcessHome::store_dir() + "/holiday.jpg", "the user's own picture");
    lumara_test::ScriptedImageServer server;
    time_t before = time(nullptr);

    EXPECT_EQ(refresh(), "");
    EXPECT_EQ(last_err, "");

    // Only the program's own pictures go; the user's files stay.
    auto files = store();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0], "holiday.jpg");
    EXPECT_EQ(lumara_test::read_file(lumara_test::ProcessHome::store_dir() + "/holiday.jpg"), "the user's own picture");
    EXPECT_EQ(files[2], "notes.txt");
    files.erase(files.begin());
    long stamp = 0;
    ASSERT_EQ(sscanf(files[0].c_str(), "lumara_wallpaper%ld.jpg", &stamp), 1) << files[0];
    EXPECT_GE(stamp, (long)before);
    EXPECT_LE(stamp, (long)time(nullptr));
    EXPECT_EQ(lumara_test::read_file(lumara_test::ProcessHome::store_dir() + "/" + files[0]),
              lumara_test::read_file(lumara_test::fixture("picture.jpg")));
    EXPECT_EQ(lumara_test::background_key(kPictureKey), lumara_test::ProcessHome::store_dir() + "/" + files[0]);
    EXPECT_TRUE(fake_sleep.calls().empty());
    EXPECT_FALSE(lumara_test::exists(lumara_test::ProcessHome::conf_dir() + "/world.jpg"));
}

struct AttemptCase {
    const char *name;
    const char *script;        // answers before the default picture
    size_t pauses;             // failed attempts before success
};

TEST_F(Refresh, FailedAttemptsPauseAndRetryUntilAGoodPicture)
{
    const AttemptCase cases[] = {
        {"small answer", R"([{"status":200,"size":500}])", 1},
        {"whole picture of exactly 1000 bytes", R"([{"image":")" LUMARA_TEST_SMALL_JPG R"(","size":1000}])", 1},
        {"error page larger than 1000 bytes", R"([{"status":500,"size":5000}])", 1},
        {"not found page", R"([{"status":404,"size":3000}])", 1},
        {"stalled server", R"([{"stall":30}])", 1},
        {"transfer cut short", R"([{"truncate":2000,"length":9000}])", 1},
        {"three bad in a row",
         R"([{"status":200,"size":10},{"status":503,"size":4000},{"truncate":1500,"length":4000}])", 3},
        {"redirect is followed", R"([{"redirect":"/earth/mercator/1600.jpg"}])", 0},
        // Answers that are not whole pictures, however large.
        {"HTML page with status 200", R"([{"html":6626}])", 1},
        {"random bytes", R"([{"random":5000000}])", 1},
        {"picture cut off, no length announced", R"([{"truncate":2000,"no_length":true}])", 1},
        {"picture missing its last bytes, no length announced",
         R"([{"truncate":4227,"no_length":true}])", 1},
        {"PNG claiming 60000 x 60000", R"([{"png_claim":[60000,60000],"size":2048}])", 1},
        {"PNG one pixel wider than allowed", R"([{"png_claim":[16385,1],"size":2048}])", 1},
        {"60 MB of zeros, length announced", R"([{"zeros":60000000}])", 1},
        {"60 MB of zeros, no length", R"([{"zeros":60000000,"no_length":true}])", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        lumara_test::ProcessHome::reset();
        g_mkdir(lumara_test::ProcessHome::conf_dir().c_str(), 0750);
        g_mkdir(lumara_test::ProcessHome::store_dir().c_str(), 0750);
        lumara_test::write_file(fake_sleep.dir.path + "/calls.log", "");
        lumara_test::ScriptedImageServer server(c.script);

        refresh();

        EXPECT_EQ(fake_sleep.calls(), std::vector<std::string>(c.pauses, "5"));
        auto files = store();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(lumara_test::read_file(lumara_test::ProcessHome::store_dir() + "/" + files[0]),
                  lumara_test::read_file(lumara_test::fixture("picture.jpg")));
        EXPECT_EQ(lumara_test::background_key(kPictureKey), lumara_test::ProcessHome::store_dir() + "/" + files[0]);
        // Nothing of a refused answer is left behind, however big it was.
        EXPECT_FALSE(lumara_test::exists(lumara_test::ProcessHome::conf_dir() + "/world.jpg"));
        EXPECT_EQ(last_err, "");
    }
}

TEST_F(Refresh, OneByteMoreThanTheLimitIsAPicture)
{
    // A whole picture padded after its end: it decodes, and it is 1001 bytes.
    lumara_test::ScriptedImageServer server(R"([{"image":")" LUMARA_TEST_SMALL_JPG R"(","size":1001}])");
    refresh();
    auto files = store();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(lumara_test::read_file(lumara_test::ProcessHome::store_dir() + "/" + files[0]).size(), 1001u);
    EXPECT_TRUE(fake_sleep.calls().empty());
}

TEST_F(Refresh, TwelveFailuresKeepTheOldPictureAndKey)
{
    std::string old = plant_old_picture();
    std::string answers = "[";
    for (int i = 0; i < 12; i++)
        answers += std::string(i ? "," : "") + R"({"status":500,"size":2000})";
    answers += "]";
    lumara_test::ScriptedImageServer server(answers);

    EXPECT_EQ(refresh(), "");

    EXPECT_EQ(server.requests().size(), 12u);
    EXPECT_EQ(fake_sleep.calls(), std::vector<std::string>(12, "5"));
    EXPECT_EQ(store(), std::vector<std::string>{"lumara_wallpaper1000.jpg"});
    EXPECT_EQ(lumara_test::read_file(old), "old picture");
    EXPECT_EQ(lumara_test::background_key(kPictureKey), old);
    // No window to show it: one line on standard error, and nothing else.
    EXPECT_EQ(last_err, "gtk-lumara: Wallpaper not updated: the picture server answered with "
                        "an error. The current wallpaper was kept.\n");
}

struct ReasonCase {
    const char *name;
    const char *last_answer;  // after eleven error pages
    const char *reason;
};

// The line names the last attempt's kind of failure, in words a user can act on.
TEST_F(Refresh, AFailedRefreshSaysWhyInOneLine)
{
    const ReasonCase cases[] = {
        {"error page", R"({"status":503,"size":3000})", "the picture server answered with an error"},
        {"HTML page", R"({"html":6626})", "the answer was not a whole picture"},
        {"too large", R"({"zeros":60000000,"no_length":true})", "the answer was not a whole picture"},
        {"transfer cut short", R"({"truncate":2000,"length":9000})", "the download broke off"},
        {"stalled server", R"({"stall":30})", "the picture server took too long to answer"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string old = plant_old_picture();
        std::string answers = "[";
        for (int i = 0; i < 11; i++)
            answers += R"({"status":500,"size":2000},)";
        answers += std::string(c.last_answer) + "]";
        lumara_test::ScriptedImageServer server(answers);

        refresh();

        EXPECT_EQ(server.requests().size(), 12u);
        EXPECT_EQ(store(), std::vector<std::string>{"lumara_wallpaper1000.jpg"});
        EXPECT_EQ(lumara_test::background_key(kPictureKey), old);
        EXPECT_EQ(last_err, std::string("gtk-lumara: Wallpaper not updated: ") + c.reason +
                                ". The current wallpaper was kept.\n");
    }
}

TEST_F(Refresh, UnreachableServerKeepsTheOldPicture)
{
    std::string old = plant_old_picture();
    // Hold the port without listening: connections are refused, and no
    // other server can take the port meanwhile.
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(18642);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_TRUE(lumara_test::wait_until(
        [&] { return bind(sock, (sockaddr *)&addr, sizeof addr) == 0; }, 20));
    refresh();
    close(sock);
    EXPECT_EQ(fake_sleep.calls().size(), 12u);
    EXPECT_EQ(store(), std::vector<std::string>{"lumara_wallpaper1000.jpg"});
    EXPECT_EQ(lumara_test::background_key(kPictureKey), old);
    EXPECT_EQ(last_err, "gtk-lumara: Wallpaper not updated: the picture server could not be "
                        "reached. The current wallpaper was kept.\n");
}

using window_test::checked_in_own_mount_namespace;

// Run once more in a private mount namespace, with the configuration
// directory on a tmpfs too small for the download.
TEST_F(Refresh, FullDiskKeepsTheOldPictureAndSaysSo)
{
    if (checked_in_own_mount_namespace())
        return;

    // Room for the script and the old picture, and one page of the download.
    std::string conf = lumara_test::ProcessHome::conf_dir();
    ASSERT_EQ(system(("mount -t tmpfs -o size=12k tmpfs " + lumara_test::shell_quote(conf)).c_str()), 0);
    g_mkdir(lumara_test::ProcessHome::store_dir().c_str(), 0750);
    std::string old = plant_old_picture();
    lumara_test::ScriptedImageServer server;

    refresh();

    EXPECT_EQ(server.requests().size(), 12u);
    EXPECT_EQ(store(), std::vector<std::string>{"lumara_wallpaper1000.jpg"});
    EXPECT_EQ(lumara_test::read_file(old), "old picture");
    EXPECT_EQ(lumara_test::background_key(kPictureKey), old);
    EXPECT_EQ(last_err, "gtk-lumara: Wallpaper not updated: the picture could not be saved; the "
                        "disk may be full. The current wallpaper was kept.\n");
    // Tried again in two minutes, not only at the next half-hour.
    ASSERT_NE(app.room_retry, 0u);
    GSource *retry = g_main_context_find_source_by_id(nullptr, app.room_retry);
    ASSERT_NE(retry, nullptr);
    gint64 in = g_source_get_ready_time(retry) - g_get_monotonic_time();
    EXPECT_GT(in, G_GINT64_CONSTANT(100) * G_USEC_PER_SEC);
    EXPECT_LE(in, G_GINT64_CONSTANT(121) * G_USEC_PER_SEC);
    EXPECT_EQ(system(("umount " + lumara_test::shell_quote(conf)).c_str()), 0);
}

// A store that is a link into a folder of the user's: the new picture goes
// there as before, and of that folder's files only the program's own old
// pictures go.
TEST_F(Refresh, StoreLinkedToTheUsersFolderKeepsTheirFiles)
{
    lumara_test::TempDir pictures("lumara-pictures");
    lumara_test::TempDir elsewhere("lumara-elsewhere");
    lumara_test::write_file(pictures.path + "/holiday.jpg", "holiday");
    lumara_test::write_file(pictures.path + "/lumara_wallpaper1000.jpg", "old picture");
    lumara_test::write_file(elsewhere.path + "/precious.jpg", "precious");
    ASSERT_EQ(symlink((elsewhere.path + "/precious.jpg").c_str(),
                      (pictures.path + "/lumara_wallpaper2000.jpg").c_str()), 0);
    ASSERT_EQ(rmdir(lumara_test::ProcessHome::store_dir().c_str()), 0);
    ASSERT_EQ(symlink(pictures.path.c_str(), lumara_test::ProcessHome::store_dir().c_str()), 0);
    lumara_test::ScriptedImageServer server;

    refresh();

    auto files = lumara_test::list_dir(pictures.path);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0], "holiday.jpg");
    EXPECT_EQ(lumara_test::read_file(pictures.path + "/holiday.jpg"), "holiday");
    EXPECT_EQ(files[2], "lumara_wallpaper2000.jpg") << "a link is not one of our pictures";
    EXPECT_EQ(lumara_test::read_file(elsewhere.path + "/precious.jpg"), "precious");
    EXPECT_EQ(lumara_test::read_file(pictures.path + "/" + files[1]),
              lumara_test::read_file(lumara_test::fixture("picture.jpg")));
    EXPECT_EQ(lumara_test::background_key(kPictureKey), lumara_test::ProcessHome::store_dir() + "/" + files[1]);
    EXPECT_TRUE(g_file_test(lumara_test::ProcessHome::store_dir().c_str(), G_FILE_TEST_IS_SYMLINK));
}

TEST_F(Refresh, OneAtATime)
{
    lumara_test::ScriptedImageServer server(R"([{"delay":2}])");
    testing::internal::CaptureStderr();
    change_wallpaper(&app);
    GPid running = app.refresh_pid;
    ASSERT_NE(running, 0);
    // A timer tick meanwhile neither waits nor starts a second download.
    EXPECT_TRUE(change_wallpaper(&app));
    EXPECT_EQ(app.refresh_pid, running);
    // OK meanwhile fetches its choice once the running refresh is done.
    app.image_type = 3;
    request_refresh(&app);
    EXPECT_EQ(app.refresh_pid, running);
    ASSERT_TRUE(window_test::finish_refresh(&app));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"GET /earth/mercator/1600.jpg", "GET /moon/800.jpg"}));
    auto files = store();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(lumara_test::background_key(kPictureKey), lumara_test::ProcessHome::store_dir() + "/" + files[0]);
}

TEST_F(Refresh, ScriptIsRewrittenEveryTimeWithMode0750)
{
    std::string script = lumara_test::ProcessHome::conf_dir() + "/get_image.sh";
    lumara_test::write_file(script, "#!/bin/sh\nexit 0\n");
    chmod(script.c_str(), 0644);
    lumara_test::ScriptedImageServer server;

    refresh();
    std::string first = lumara_test::read_file(script);
    EXPECT_EQ(lumara_test::file_mode(script), 0750u);
    EXPECT_TRUE(g_str_has_prefix(first.c_str(), "#!/bin/bash\n\n")) << first;
    EXPECT_NE(first.find("http://127.0.0.1:18642/earth/mercator/1600.jpg"), std::string::npos);

    app.image_type = 3;
    refresh();
    std::string second = lumara_test::read_file(script);
    EXPECT_NE(second.find("/moon/800.jpg"), std::string::npos);
    EXPECT_EQ(second.find("/earth/mercator/1600.jpg"), std::string::npos);
}

TEST_F(Refresh, UnwritableScriptIsReportedAndNothingIsFetched)
{
    std::string old = plant_old_picture();
    g_mkdir((lumara_test::ProcessHome::conf_dir() + "/get_image.sh").c_str(), 0750);
    lumara_test::ScriptedImageServer server;

    EXPECT_EQ(refresh(), "no get_image.sh file created");

    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(store(), std::vector<std::string>{"lumara_wallpaper1000.jpg"});
    EXPECT_EQ(lumara_test::background_key(kPictureKey), old);
}

TEST_F(Refresh, WorldJpgInTheWorkingDirectoryIsLeftAlone)
{
    lumara_test::TempDir cwd("lumara-cwd");
    lumara_test::write_file(cwd.path + "/world.jpg", "the user's own picture");
    char here[4096];
    ASSERT_TRUE(getcwd(here, sizeof here));
    ASSERT_EQ(chdir(cwd.path.c_str()), 0);
    lumara_test::ScriptedImageServer server;
    refresh();
    ASSERT_EQ(chdir(here), 0);

    EXPECT_EQ(lumara_test::read_file(cwd.path + "/world.jpg"), "the user's own picture");
    EXPECT_EQ(lumara_test::list_dir(cwd.path), std::vector<std::string>{"world.jpg"});
    EXPECT_EQ(store().size(), 1u);
}

TEST_F(Refresh, SecondRefreshReplacesTheFirstPicture)
{
    lumara_test::ScriptedImageServer server;
    refresh();
    auto first = store();
    sleep(1);  // a new second gives a new name
    refresh();
    auto second = store();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(first[0], second[0]);
    EXPECT_EQ(lumara_test::background_key(kPictureKey), lumara_test::ProcessHome::store_dir() + "/" + second[0]);
}

TEST_F(Refresh, TimerRepeatsEveryThirtyMinutes)
{
    gint64 now = g_get_monotonic_time();
    start_refresh_timer(&app);
    GSource *source = g_main_context_find_source_by_user_data(nullptr, &app);
    ASSERT_NE(source, nullptr);
    gint64 due = g_source_get_ready_time(source);
    EXPECT_GE(due, now + G_GINT64_CONSTANT(1800) * G_USEC_PER_SEC);
    EXPECT_LE(due, g_get_monotonic_time() + G_GINT64_CONSTANT(1800) * G_USEC_PER_SEC);
    g_source_destroy(source);
}

// An administrator's lock on the key, as GConf offers it: a read-only source
// ahead of the user's own, holding the old value. gconftool-2 cannot
// overwrite it. Must be in place before the first GConf call of the test.
void lock_picture_key(const std::string &value)
{
    std::string locked = lumara_test::ProcessHome::path() + "/locked-gconf";
    lumara_test::RunResult r = lumara_test::run({"gconftool-2", "--direct", "--config-source",
                                     "xml:readwrite:" + locked, "--type", "string", "--set",
                                     lumara_test::gconf_key_path(kPictureKey), value});
    ASSERT_EQ(r.status, 0) << r.err;
    lumara_test::write_file(lumara_test::ProcessHome::path() + "/.gconf.path.mandatory",
                      "xml:readonly:" + locked + "\n");
}

TEST_F(Refresh, KeyThatCannotBeSetKeepsTheOldPictureAndSaysSo)
{
    std::string old = lumara_test::ProcessHome::store_dir() + "/lumara_wallpaper1000.jpg";
    lumara_test::write_file(old, "old picture");
    lock_picture_key(old);
    lumara_test::ScriptedImageServer server;

    EXPECT_EQ(refresh(), "");

    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(store(), std::vector<std::string>{"lumara_wallpaper1000.jpg"});
    EXPECT_EQ(lumara_test::read_file(old), "old picture");
    EXPECT_EQ(lumara_test::background_key(kPictureKey), old);
    // Our line, not the tool's paragraph about NFS locks and ORBit.
    EXPECT_EQ(last_err, "gtk-lumara: Wallpaper not updated: the desktop's picture setting could "
                        "not be changed. The current wallpaper was kept.\n");
}

struct DownloadSpotCase {
    const char *name;
    std::function<void(const std::string &spot)> prepare;
    bool fetched;
};

// What may stand where the download goes: things the script can clear away
// are cleared (a link's target untouched); a folder is not removed, and the
// refresh then fails at once with its own reason instead of twelve times.
TEST_F(Refresh, WhateverStandsWhereTheDownloadGoes)
{
    lumara_test::TempDir users("lumara-users");
    std::string users_file = users.path + "/letter.txt";
    const DownloadSpotCase cases[] = {
        {"empty folder", [](const std::string &spot) { g_mkdir(spot.c_str(), 0750); }, false},
        {"folder with a file",
         [](const std::string &spot) {
             g_mkdir(spot.c_str(), 0750);
             lumara_test::write_file(spot + "/keep.txt", "keep");
         },
         false},
        {"FIFO", [](const std::string &spot) { mkfifo(spot.c_str(), 0600); }, true},
        {"link to a file of the user's",
         [&](const std::string &spot) {
             lumara_test::write_file(users_file, "dear user");
             ASSERT_EQ(symlink(users_file.c_str(), spot.c_str()), 0);
         },
         true},
        {"dangling link",
         [](const std::string &spot) { ASSERT_EQ(symlink("/nonexistent/x", spot.c_str()), 0); },
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        lumara_test::ProcessHome::reset();
        g_mkdir(lumara_test::ProcessHome::conf_dir().c_str(), 0750);
        g_mkdir(lumara_test::ProcessHome::store_dir().c_str(), 0750);
        lumara_test::write_file(fake_sleep.dir.path + "/calls.log", "");
        std::string old = plant_old_picture();
        std::string spot = lumara_test::ProcessHome::conf_dir() + "/world.jpg";
        c.prepare(spot);
        lumara_test::ScriptedImageServer server;

        EXPECT_EQ(refresh(), "");

        if (c.fetched) {
            EXPECT_EQ(server.requests().size(), 1u);
            auto files = store();
            ASSERT_EQ(files.size(), 1u);
            EXPECT_NE(files[0], "lumara_wallpaper1000.jpg");
            EXPECT_EQ(lumara_test::background_key(kPictureKey), lumara_test::ProcessHome::store_dir() + "/" + files[0]);
            EXPECT_EQ(last_err, "");
            EXPECT_FALSE(lumara_test::exists(spot));
        } else {
            EXPECT_TRUE(server.requests().empty());
            EXPECT_TRUE(fake_sleep.calls().empty()) << "no attempt can do better than the first";
            EXPECT_EQ(store(), std::vector<std::string>{"lumara_wallpaper1000.jpg"});
            EXPECT_EQ(lumara_test::background_key(kPictureKey), old);
            EXPECT_EQ(last_err, "gtk-lumara: Wallpaper not updated: the download could not be "
                                "written to ~/.gnome2/Orvanta/world.jpg. The current wallpaper "
                                "was kept.\n");
            EXPECT_TRUE(g_file_test(spot.c_str(), G_FILE_TEST_IS_DIR));
        }
    }
    EXPECT_EQ(lumara_test::read_file(users_file), "dear user");
}

// The store taken away after start (here: replaced by a link to nowhere):
// the one download is not lost in a wrong place, and the line says where
// the trouble is.
TEST_F(Refresh, StoreGoneAfterStartIsNamed)
{
    ASSERT_EQ(g_rmdir(lumara_test::ProcessHome::store_dir().c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/store", lumara_test::ProcessHome::store_dir().c_str()), 0);
    lumara_test::ScriptedImageServer server;

    refresh();

    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(fake_sleep.calls().empty());
    EXPECT_EQ(last_err, "gtk-lumara: Wallpaper not updated: the wallpaper folder "
                        "~/.gnome2/Orvanta/gtk-lumara is missing or cannot be written to. The "
                        "current wallpaper was kept.\n");
    EXPECT_EQ(lumara_test::background_key(kPictureKey), "");
    EXPECT_FALSE(lumara_test::exists(lumara_test::ProcessHome::conf_dir() + "/world.jpg"));
}

// Run once more in a private mount namespace, with only the store on a
// tmpfs too small for the new picture: the move across file systems runs
// out of room half way.
TEST_F(Refresh, StoreOnAFullDiskGetsNoCutPicture)
{
    if (checked_in_own_mount_namespace())
        return;

    // Two pages: one for the old picture, one of the new one's two.
    std::string store_dir = lumara_test::ProcessHome::store_dir();
    ASSERT_EQ(system(("mount -t tmpfs -o size=8k tmpfs " + lumara_test::shell_quote(store_dir)).c_str()),
              0);
    time_t an_hour_ago = time(nullptr) - 3600;
    std::string old_name = "lumara_wallpaper" + std::to_string((long)an_hour_ago) + ".jpg";
    std::string old = store_dir + "/" + old_name;
    lumara_test::write_file(old, lumara_test::read_file(lumara_test::fixture("small.jpg")));
    EXPECT_TRUE(lumara_test::set_background_key(kPictureKey, old));
    lumara_test::ScriptedImageServer server;
    ASSERT_GT(lumara_test::read_file(lumara_test::fixture("picture.jpg")).size(), 4096u);

    refresh();

    EXPECT_EQ(server.requests().size(), 1u) << "a full disk is not the server's fault";
    EXPECT_EQ(lumara_test::list_dir(store_dir), std::vector<std::string>{old_name});
    EXPECT_EQ(lumara_test::read_file(old), lumara_test::read_file(lumara_test::fixture("small.jpg")));
    EXPECT_EQ(lumara_test::background_key(kPictureKey), old);
    EXPECT_FALSE(lumara_test::exists(lumara_test::ProcessHome::conf_dir() + "/world.jpg"));
    EXPECT_EQ(last_err, "gtk-lumara: Wallpaper not updated: the picture could not be saved; the "
                        "disk may be full. The current wallpaper was kept.\n");

    // The next start speaks of the old picture, the one the desktop shows.
    GtkWidget *label = g_object_ref_sink(gtk_label_new(""));
    AppState shown{};
    shown.status_label = GTK_LABEL(label);
    status_show_current(&shown);
    char at[16];
    strftime(at, sizeof at, "%H:%M", localtime(&an_hour_ago));
    std::string today = std::string("Current wallpaper fetched today at ") + at;
    std::string text = gtk_label_get_text(GTK_LABEL(label));
    if (text.rfind("Current wallpaper fetched on ", 0) != 0) {  // else just after midnight
        EXPECT_EQ(text, today);
    }
    g_object_unref(label);
    EXPECT_EQ(system(("umount " + lumara_test::shell_quote(store_dir)).c_str()), 0);
}

// Everything the status line said during one refresh, in order.
struct StatusLog {
    StatusLog()
    {
        label = g_object_ref_sink(gtk_label_new(""));
        spinner = g_object_ref_sink(gtk_spinner_new());
        g_signal_connect(label, "notify::label", G_CALLBACK(+[](GObject *o, GParamSpec *,
                                                               gpointer self) {
                             auto *log = static_cast<StatusLog *>(self);
                             std::string text = gtk_label_get_text(GTK_LABEL(o));
                             if (log->texts.empty() || log->texts.back() != text) {
                                 log->texts.push_back(text);
                                 log->busy.push_back(gtk_widget_get_visible(log->spinner));
                             }
                         }), this);
    }
    ~StatusLog()
    {
        g_object_unref(label);
        g_object_unref(spinner);
    }
    void attach(AppState *app)
    {
        app->status_label = GTK_LABEL(label);
        app->status_spinner = spinner;
    }
    GtkWidget *label, *spinner;
    std::vector<std::string> texts;
    std::vector<bool> busy;
};

struct RetryCase {
    const char *name;
    std::string answers;
    std::vector<std::string> said;   // after "Fetching …", before the outcome
    std::string outcome;             // the final line; "" for a success
};

std::string repeat_answer(const std::string &answer, int times)
{
    std::string list;
    for (int i = 0; i < times; i++)
        list += (i ? "," : "") + answer;
    return list;
}

// Each failed attempt after which another follows is told as it happens,
// busy sign on; the last one's outcome is the final line as before.
TEST_F(Refresh, EachFailedAttemptIsToldAsItHappens)
{
    const std::string error_page = R"({"status":500,"size":2000})";
    std::vector<std::string> all_errors;
    for (int next = 2; next <= 12; next++)
        all_errors.push_back("The picture server answered with an error; trying again (" +
                             std::to_string(next) + " of 12)…");
    const RetryCase cases[] = {
        {"three kinds, then a picture",
         "[" + error_page + R"(,{"html":6626},{"truncate":2000,"length":9000}])",
         {"The picture server answered with an error; trying again (2 of 12)…",
          "The answer was not a whole picture; trying again (3 of 12)…",
          "The download broke off; trying again (4 of 12)…"},
         ""},
        {"twelve error pages", "[" + repeat_answer(error_page, 12) + "]", all_errors,
         "Wallpaper not updated: the picture server answered with an error. The current "
         "wallpaper was kept."},
        {"at once", "[]", {}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StatusLog log;
        log.attach(&app);
        lumara_test::ScriptedImageServer server(c.answers);

        refresh();
        app.status_label = nullptr;
        app.status_spinner = nullptr;

        ASSERT_GE(log.texts.size(), 2u);
        EXPECT_EQ(log.texts.front(), "Fetching the world map in the Mercator projection…");
        std::vector<std::string> middle(log.texts.begin() + 1, log.texts.end() - 1);
        EXPECT_EQ(middle, c.said);
        for (size_t i = 0; i + 1 < log.busy.size(); i++)
            EXPECT_TRUE(log.busy[i]) << log.texts[i];
        EXPECT_FALSE(log.busy.back());
        if (c.outcome.empty())
            EXPECT_EQ(log.texts.back().rfind("Wallpaper updated at ", 0), 0u) << log.texts.back();
        else
            EXPECT_EQ(log.texts.back(), c.outcome);
        // Without a window, nothing but the final failure reaches the terminal.
        EXPECT_EQ(last_err, c.outcome.empty() ? "" : "gtk-lumara: " + c.outcome + "\n");
    }
}

// The real program in a HOME whose path would run commands if any of it
// reached the shell unquoted.
TEST(RefreshPaths, HostileHomePathIsNeverExecuted)
{
    lumara_test::TempDir base("lumara-hostile");
    lumara_test::TempDir cwd("lumara-cwd");
    std::string home = base.path + "/it's a \"home\" $(touch pwned1) `touch pwned2`; touch pwned3 & $HOME";
    ASSERT_EQ(g_mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(g_mkdir((home + "/.gnome2").c_str(), 0700), 0);
    // GConf's daemon cannot take this home for its own; dconf's service must.
    lumara_test::SessionBus bus(lumara_test::bus_environment_for_home(home));
    lumara_test::ScriptedImageServer server;

    lumara_test::Process p({lumara_test::gtk_lumara_program(), "--nodisplay"}, {{"HOME", home}}, cwd.path);
    std::string store_dir = home + "/.gnome2/Orvanta/gtk-lumara";
    // The database outlives earlier cases of this process: wait for our key.
    ASSERT_TRUE(lumara_test::wait_until(
        [&] { return lumara_test::background_key(kPictureKey).rfind(store_dir + "/", 0) == 0; }, 20))
        << p.err();

    auto files = lumara_test::list_dir(store_dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(lumara_test::background_key(kPictureKey), store_dir + "/" + files[0]);
    EXPECT_TRUE(lumara_test::list_dir(cwd.path).empty());
    for (const char *marker : {"pwned1", "pwned2", "pwned3"}) {
        EXPECT_FALSE(lumara_test::exists(cwd.path + "/" + marker)) << marker;
        EXPECT_FALSE(lumara_test::exists(base.path + "/" + marker)) << marker;
        EXPECT_FALSE(lumara_test::exists(home + "/.gnome2/Orvanta/" + marker)) << marker;
    }
}

}  // namespace

namespace {

// The real program without a window, against a server that always fails:
// after the twelfth attempt, exactly one line on standard error says why, and
// nothing else reaches the terminal (not curl, not killall finding no older
// instance).
TEST(RefreshHeadless, AFailedRefreshPrintsOneLineOnStandardError)
{
    lumara_test::TempDir home("lumara-headless");
    ASSERT_EQ(g_mkdir((home.path + "/.gnome2").c_str(), 0700), 0);
    lumara_test::SessionBus bus(lumara_test::bus_environment_for_home(home.path));
    lumara_test::FakeSleepDir fake_sleep;
    std::string answers = "[";
    for (int i = 0; i < 12; i++)
        answers += std::string(i ? "," : "") + R"({"status":500,"size":2000})";
    answers += "]";
    lumara_test::ScriptedImageServer server(answers);

    lumara_test::Process p({lumara_test::gtk_lumara_program(), "--nodisplay"},
                     {{"HOME", home.path}, {"PATH", fake_sleep.path_env()}});
    ASSERT_TRUE(lumara_test::wait_until([&] { return !p.err().empty(); }, 60)) << p.out();
    sleep(1);  // room for anything that would follow

    EXPECT_EQ(p.err(), "gtk-lumara: Wallpaper not updated: the picture server answered with "
                       "an error. The current wallpaper was kept.\n");
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(server.requests().size(), 12u);
    EXPECT_TRUE(p.alive()) << "it goes on with the timer";
}

// GConf cannot keep anything for a user whose home folder's name holds an
// apostrophe: the real program there, headless, with its daemon on a bus of
// its own. The refresh fails with our one line; gconftool-2's long complaint
// stays off the terminal, and the picture already in the store stays.
TEST(RefreshHeadless, KeyThatCannotBeSetIsOneLineAndTheStoreKept)
{
    lumara_test::TempDir base("lumara-apostrophe");
    std::string home = base.path + "/it's home";
    std::string store_dir = home + "/.gnome2/Orvanta/gtk-lumara";
    ASSERT_EQ(g_mkdir_with_parents(store_dir.c_str(), 0750), 0);
    lumara_test::write_file(store_dir + "/lumara_wallpaper1000.jpg", "old picture");
    lumara_test::ScriptedImageServer server;

    // The bus daemon has its own say on standard error; the program's goes
    // to a file of its own.
    std::string err = base.path + "/program.err";
    lumara_test::Process p({"dbus-run-session", "--", "sh", "-c", "exec \"$0\" --nodisplay 2>\"$1\"",
                      lumara_test::gtk_lumara_program(), err},
                     {{"HOME", home}});
    ASSERT_TRUE(lumara_test::wait_until([&] { return !lumara_test::read_file(err).empty(); }, 30)) << p.err();
    sleep(1);  // room for anything that would follow

    EXPECT_EQ(lumara_test::read_file(err), "gtk-lumara: Wallpaper not updated: the desktop's picture "
                                     "setting could not be changed. The current wallpaper was "
                                     "kept.\n");
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(lumara_test::list_dir(store_dir), std::vector<std::string>{"lumara_wallpaper1000.jpg"});
    EXPECT_EQ(lumara_test::read_file(store_dir + "/lumara_wallpaper1000.jpg"), "old picture");
}

}  // namespace

namespace {

// A full home: the real program, headless, with its clock running sixty
// times fast (thirty minutes pass in 30 s, two in 2 s), in a private mount
// namespace whose HOME is a small tmpfs filled to the last byte. No script
// can be written: the line says the disk is full, nothing else is printed,
// and once room is made the wallpaper comes within minutes of the program's
// time, long before the half-hour tick.
TEST(RefreshHeadless, FullHomeSaysSoAndTriesAgainOnceThereIsRoom)
{
    if (checked_in_own_mount_namespace())
        return;
    lumara_test::TempDir home("lumara-full-home");
    ASSERT_EQ(system(("mount -t tmpfs -o size=256k tmpfs " + lumara_test::shell_quote(home.path)).c_str()),
              0);
    std::string store = home.path + "/.gnome2/Orvanta/gtk-lumara";
    ASSERT_EQ(g_mkdir_with_parents(store.c_str(), 0750), 0);
    std::string old = store + "/lumara_wallpaper1000.jpg";
    lumara_test::write_file(old, lumara_test::read_file(lumara_test::fixture("small.jpg")));
    // The key names the old picture before the home fills up: dconf keeps it
    // there too.
    lumara_test::SessionBus bus(lumara_test::bus_environment_for_home(home.path));
    EXPECT_TRUE(lumara_test::set_background_key(kPictureKey, old));
    std::string filler = home.path + "/filler";
    lumara_test::run({"dd", "if=/dev/zero", "of=" + filler, "bs=4k"}, {}, 20);
    ASSERT_NE(system(("echo x > " + lumara_test::shell_quote(home.path + "/probe")).c_str()), 0)
        << "the home is not full";
    lumara_test::FakeSleepDir fake_sleep;
    lumara_test::ScriptedImageServer server;

    lumara_test::Process p({"faketime", "-m", "-f", "+0 x60", lumara_test::gtk_lumara_program(), "--nodisplay"},
                     {{"HOME", home.path},
                      {"PATH", fake_sleep.path_env()},
                      {"FAKETIME_SKIP_CMDS",
                       "bash,sh,curl,stat,rm,mv,sleep,gconftool-2,killall,python3,"
                       "lumara-check-picture,dbus-daemon,gconfd-2"}});
    ASSERT_TRUE(lumara_test::wait_until([&] { return !p.err().empty(); }, 20)) << p.out();
    EXPECT_EQ(p.err(), "gtk-lumara: Wallpaper not updated: the picture could not be saved; the "
                       "disk may be full. The current wallpaper was kept.\n");
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(lumara_test::background_key(kPictureKey), old);
    EXPECT_TRUE(server.requests().empty());

    ASSERT_EQ(unlink(filler.c_str()), 0);
    EXPECT_TRUE(lumara_test::wait_until(
        [&] { return lumara_test::background_key(kPictureKey).rfind(store + "/lumara_wallpaper", 0) == 0 &&
                     lumara_test::background_key(kPictureKey) != old; },
        12))
        << p.err();
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(p.out(), "");
    EXPECT_TRUE(p.alive());
    // The tmpfs goes with this run's mount namespace.
}

}  // namespace

namespace {

struct AddressCase {
    const char *text;
    const char *taken;  // nullptr: refused
};

TEST(PictureServerAddress, OnlyASchemeAHostAndAPort)
{
    const AddressCase cases[] = {
        {"http://127.0.0.1:8642", "http://127.0.0.1:8642"},
        {"http://127.0.0.1:8642\n", "http://127.0.0.1:8642"},
        {"https://pictures.example.org/", "https://pictures.example.org"},
        {"http://localhost", "http://localhost"},
        {"http://[::1]:8642", "http://[::1]:8642"},
        {"http://a-b.example:1", "http://a-b.example:1"},
        {"http://host:65535", "http://host:65535"},
        {"", nullptr},
        {"\n", nullptr},
        {"127.0.0.1:8642", nullptr},
        {"ftp://host", nullptr},
        {"file:///etc/passwd", nullptr},
        {"HTTP://host", nullptr},
        {"http://", nullptr},
        {"http://:8642", nullptr},
        {"http://host:", nullptr},
        {"http://host:0", nullptr},
        {"http://host:65536", nullptr},
        {"http://host:123456", nullptr},
        {"http://host/path", nullptr},
        {"http://host//", nullptr},
        {"http://host?x=1", nullptr},
        {"http://user@host", nullptr},
        {"http://ho st", nullptr},
        {" http://host", nullptr},
        {"http://host \n", nullptr},
        {"http://host\n\n", nullptr},
        {"http://host\r\n", nullptr},
        {"http://host\tx", nullptr},
        {"http://ho'st", nullptr},
        {"http://ho\"st", nullptr},
        {"http://host;touch pwned", nullptr},
        {"http://$(touch pwned)", nullptr},
        {"http://`id`", nullptr},
        {"http://.host", nullptr},
        {"http://-host", nullptr},
        {"http://[::1", nullptr},
        {"http://[]", nullptr},
        {"http://[::1]x", nullptr},
        {"http://host\nhttp://other", nullptr},
        // Brackets hold an IPv6 address and nothing else.
        {"http://[abc]", nullptr},
        {"http://[1.2.3.4]", nullptr},
        {"http://[:]", nullptr},
        {"http://[::1::2]", nullptr},
        {"http://[abc]:8642", nullptr},
        {"http://[fe80::1]:8080", "http://[fe80::1]:8080"},
        {"http://[::ffff:127.0.0.1]", "http://[::ffff:127.0.0.1]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
        char *taken = parse_server_address(c.text);
        if (c.taken)
            EXPECT_STREQ(taken, c.taken);
        else
            EXPECT_EQ(taken, nullptr) << taken;
        g_free(taken);
    }
    std::string long_host = "http://" + std::string(300, 'a');
    EXPECT_EQ(parse_server_address(long_host.c_str()), nullptr);
}

struct ServerFileCase {
    const char *name;
    std::function<void(const std::string &file)> prepare;
    bool used;            // the test server is asked; else the default address
    const char *reason;   // the line's reason when not used; nullptr: no line
};

// The user's file, through real refreshes: what it names is asked, and
// anything else in its place gives one line and the default, without
// holding the refresh up.
TEST_F(Refresh, PictureServerFileNamesTheServer)
{
    const std::string test_server = "http://127.0.0.1:18642";
    const ServerFileCase cases[] = {
        {"no file", [](const std::string &) {}, false, nullptr},
        {"the test server",
         [&](const std::string &f) { lumara_test::write_file(f, test_server + "\n"); }, true, nullptr},
        {"a link to a file naming it",
         [&](const std::string &f) {
             lumara_test::write_file(f + ".real", test_server);
             ASSERT_EQ(symlink((f + ".real").c_str(), f.c_str()), 0);
         },
         true, nullptr},
        {"a path after the host",
         [&](const std::string &f) { lumara_test::write_file(f, test_server + "/pictures\n"); }, false,
         "not an address of the form http://host[:port]"},
        {"a command in it",
         [&](const std::string &f) { lumara_test::write_file(f, "http://x';touch pwned;'\n"); }, false,
         "not an address of the form http://host[:port]"},
        {"a FIFO", [](const std::string &f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); }, false,
         "not a regular file"},
        {"a folder", [](const std::string &f) { ASSERT_EQ(g_mkdir(f.c_str(), 0700), 0); }, false,
         "not a regular file"},
        {"a link to /dev/zero",
         [](const std::string &f) { ASSERT_EQ(symlink("/dev/zero", f.c_str()), 0); }, false,
         "not a regular file"},
        {"a huge file",
         [&](const std::string &f) { lumara_test::write_file(f, test_server + std::string(5000, ' ')); },
         false, "too large for an address"},
        {"a link to nothing",
         [](const std::string &f) { ASSERT_EQ(symlink("/nonexistent/x", f.c_str()), 0); }, false,
         "a link to nothing"},
        {"a bracketed host that is no IPv6 address",
         [](const std::string &f) { lumara_test::write_file(f, "http://[abc]:18642\n"); }, false,
         "not an address of the form http://host[:port]"},
        {"a bracketed IPv4 address",
         [](const std::string &f) { lumara_test::write_file(f, "http://[127.0.0.1]:18642\n"); }, false,
         "not an address of the form http://host[:port]"},
        {"only a colon in brackets",
         [](const std::string &f) { lumara_test::write_file(f, "http://[:]\n"); }, false,
         "not an address of the form http://host[:port]"},
        // The address lumara-server had before it listened for its user
        // alone: the user's own server, silently.
        {"the former address of the own server",
         [](const std::string &f) { lumara_test::write_file(f, "http://127.0.0.1:8642\n"); }, false, nullptr},
        {"the former address with a slash",
         [](const std::string &f) { lumara_test::write_file(f, "http://127.0.0.1:8642/"); }, false, nullptr},
    };
    std::string given = getenv("GTK_LUMARA_PICTURE_SERVER");
    unsetenv("GTK_LUMARA_PICTURE_SERVER");
    // The user's own server is asked on its socket in the runtime folder;
    // none listens there in this test.
    lumara_test::TempDir runtime("lumara-runtime");
    const char *old_runtime = getenv("XDG_RUNTIME_DIR");
    std::string kept_runtime = old_runtime ? old_runtime : "";
    setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    // A session has one runtime folder: dconf's service tells its clients
    // of a write through a file there, so it starts anew in this one.
    lumara_test::SessionBus session_with_this_runtime;
    const std::string own_socket = "--unix-socket " + lumara_test::shell_quote(runtime.path + "/lumara-server.sock");
    lumara_test::ScriptedImageServer server;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = lumara_test::ProcessHome::conf_dir() + "/picture_server";
        remove((file + ".real").c_str());
        lumara_test::run({"rm", "-rf", file});
        c.prepare(file);
        size_t before = server.requests().size();
        lumara_test::write_file(fake_sleep.dir.path + "/calls.log", "");

        refresh();

        std::string script = lumara_test::read_file(lumara_test::ProcessHome::conf_dir() + "/get_image.sh");
        if (c.used) {
            EXPECT_EQ(server.requests().size(), before + 1);
            EXPECT_NE(script.find(test_server + "/earth/mercator/1600.jpg"), std::string::npos);
            EXPECT_EQ(last_err, "");
        } else {
            EXPECT_EQ(server.requests().size(), before);
            EXPECT_NE(script.find(own_socket + " --globoff"), std::string::npos) << script;
            EXPECT_NE(script.find("'http://localhost/earth/mercator/1600.jpg'"), std::string::npos);
            std::string line = c.reason ? std::string("gtk-lumara: ~/.gnome2/Orvanta/picture_server: ") +
                                              c.reason + "; using your own lumara-server\n"
                                        : "";
            if (c.reason)
                EXPECT_EQ(last_err.substr(0, line.size()), line);
            else
                EXPECT_EQ(last_err.find("picture_server"), std::string::npos) << last_err;
        }
        EXPECT_FALSE(lumara_test::exists(lumara_test::ProcessHome::conf_dir() + "/pwned"));
    }
    setenv("GTK_LUMARA_PICTURE_SERVER", given.c_str(), 1);
    if (old_runtime)
        setenv("XDG_RUNTIME_DIR", kept_runtime.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace

namespace {

// The testing aids for the time limits take whole seconds only: anything
// else is named once and the installed limit holds, and nothing of it
// reaches the script.
TEST(RefreshHeadless, TimeLimitsFromTheEnvironmentAreNumbersOrIgnored)
{
    lumara_test::TempDir home("lumara-limits");
    ASSERT_EQ(g_mkdir((home.path + "/.gnome2").c_str(), 0700), 0);
    lumara_test::SessionBus bus(lumara_test::bus_environment_for_home(home.path));
    lumara_test::ScriptedImageServer server;
    std::string key_prefix = home.path + "/.gnome2/Orvanta/gtk-lumara/";

    lumara_test::Process p({lumara_test::gtk_lumara_program(), "--nodisplay"},
                     {{"HOME", home.path},
                      {"GTK_LUMARA_CONNECT_TIMEOUT", "2; touch pwned"},
                      {"GTK_LUMARA_DOWNLOAD_TIMEOUT", "0"}},
                     home.path);
    ASSERT_TRUE(lumara_test::wait_until(
        [&] { return lumara_test::background_key(kPictureKey).rfind(key_prefix, 0) == 0; }, 20))
        << p.err();

    EXPECT_EQ(p.err(), "gtk-lumara: GTK_LUMARA_CONNECT_TIMEOUT is not a number of seconds from 1 "
                       "to 3600; using 20\n"
                       "gtk-lumara: GTK_LUMARA_DOWNLOAD_TIMEOUT is not a number of seconds from 1 "
                       "to 3600; using 120\n");
    std::string script = lumara_test::read_file(home.path + "/.gnome2/Orvanta/get_image.sh");
    EXPECT_NE(script.find(" --connect-timeout 20 --max-time 120 "), std::string::npos) << script;
    EXPECT_FALSE(lumara_test::exists(home.path + "/pwned"));
    EXPECT_FALSE(lumara_test::exists(home.path + "/.gnome2/Orvanta/pwned"));
}

}  // namespace
