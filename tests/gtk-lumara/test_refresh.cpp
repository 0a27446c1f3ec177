// One refresh against the scripted loopback server, through the generated
// script, the real curl and the real GConf daemon on a private bus.
#include "lumara.h"
#include "bench.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

const char *const kPictureKey = "/desktop/gnome/background/picture_filename";

class Refresh : public testing::Test {
protected:
    void SetUp() override
    {
        bench::Home::reset();
        g_mkdir(bench::Home::conf_dir().c_str(), 0750);
        g_mkdir(bench::Home::store_dir().c_str(), 0750);
        old_path = getenv("PATH");
        setenv("PATH", fake_sleep.path_env().c_str(), 1);
        app.image_type = 1;
        app.projection = 1;
    }
    void TearDown() override { setenv("PATH", old_path.c_str(), 1); }

    // Runs one refresh and returns what it printed.
    std::string refresh()
    {
        testing::internal::CaptureStdout();
        EXPECT_TRUE(change_wallpaper(&app));
        return testing::internal::GetCapturedStdout();
    }
    std::vector<std::string> store() const { return bench::list_dir(bench::Home::store_dir()); }
    // An earlier refresh's picture, named by the desktop key.
    std::string plant_old_picture()
    {
        std::string old = bench::Home::store_dir() + "/lumara_wallpaper1000.jpg";
        bench::write_file(old, "old picture");
        bench::gconf_set(kPictureKey, old);
        return old;
    }

    bench::PrivateBus bus;
    bench::FakeSleepDir fake_sleep;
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
    bench::ImageServer server;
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
    bench::write_file(bench::Home::store_dir() + "/notes.txt", "not a picture");
    bench::ImageServer server;
    time_t before = time(nullptr);

    EXPECT_EQ(refresh(), "");

    auto files = store();
    ASSERT_EQ(files.size(), 2u);  // the picture and the unrelated file
    EXPECT_EQ(files[1], "notes.txt");
    long stamp = 0;
    ASSERT_EQ(sscanf(files[0].c_str(), "lumara_wallpaper%ld.jpg", &stamp), 1) << files[0];
    EXPECT_GE(stamp, (long)before);
    EXPECT_LE(stamp, (long)time(nullptr));
    EXPECT_EQ(bench::read_file(bench::Home::store_dir() + "/" + files[0]),
              bench::read_file(bench::fixture("picture.jpg")));
    EXPECT_EQ(bench::gconf_get(kPictureKey), bench::Home::store_dir() + "/" + files[0]);
    EXPECT_TRUE(fake_sleep.calls().empty());
    EXPECT_FALSE(bench::exists(bench::Home::conf_dir() + "/world.jpg"));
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
        {"exactly 1000 bytes", R"([{"status":200,"size":1000}])", 1},
        {"error page larger than 1000 bytes", R"([{"status":500,"size":5000}])", 1},
        {"not found page", R"([{"status":404,"size":3000}])", 1},
        {"stalled server", R"([{"stall":30}])", 1},
        {"transfer cut short", R"([{"truncate":2000,"length":9000}])", 1},
        {"three bad in a row",
         R"([{"status":200,"size":10},{"status":503,"size":4000},{"truncate":1500,"length":4000}])", 3},
        {"redirect is followed", R"([{"redirect":"/earth/mercator/1600.jpg"}])", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bench::Home::reset();
        g_mkdir(bench::Home::conf_dir().c_str(), 0750);
        g_mkdir(bench::Home::store_dir().c_str(), 0750);
        bench::write_file(fake_sleep.dir.path + "/calls.log", "");
        bench::ImageServer server(c.script);

        refresh();

        EXPECT_EQ(fake_sleep.calls(), std::vector<std::string>(c.pauses, "5"));
        auto files = store();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(bench::read_file(bench::Home::store_dir() + "/" + files[0]),
                  bench::read_file(bench::fixture("picture.jpg")));
        EXPECT_EQ(bench::gconf_get(kPictureKey), bench::Home::store_dir() + "/" + files[0]);
    }
}

TEST_F(Refresh, OneByteMoreThanTheLimitIsAPicture)
{
    bench::ImageServer server(R"([{"status":200,"size":1001}])");
    refresh();
    auto files = store();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(bench::read_file(bench::Home::store_dir() + "/" + files[0]).size(), 1001u);
    EXPECT_TRUE(fake_sleep.calls().empty());
}

TEST_F(Refresh, TwelveFailuresKeepTheOldPictureAndKey)
{
    std::string old = plant_old_picture();
    std::string answers = "[";
    for (int i = 0; i < 12; i++)
        answers += std::string(i ? "," : "") + R"({"status":500,"size":2000})";
    answers += "]";
    bench::ImageServer server(answers);

    EXPECT_EQ(refresh(), "");

    EXPECT_EQ(server.requests().size(), 12u);
    EXPECT_EQ(fake_sleep.calls(), std::vector<std::string>(12, "5"));
    EXPECT_EQ(store(), std::vector<std::string>{"lumara_wallpaper1000.jpg"});
    EXPECT_EQ(bench::read_file(old), "old picture");
    EXPECT_EQ(bench::gconf_get(kPictureKey), old);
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
    ASSERT_TRUE(bench::wait_for(
        [&] { return bind(sock, (sockaddr *)&addr, sizeof addr) == 0; }, 20));
    refresh();
    close(sock);
    EXPECT_EQ(fake_sleep.calls().size(), 12u);
    EXPECT_EQ(store(), std::vector<std::string>{"lumara_wallpaper1000.jpg"});
    EXPECT_EQ(bench::gconf_get(kPictureKey), old);
}

TEST_F(Refresh, ScriptIsRewrittenEveryTimeWithMode0750)
{
    std::string script = bench::Home::conf_dir() + "/get_image.sh";
    bench::write_file(script, "#!/bin/sh\nexit 0\n");
    chmod(script.c_str(), 0644);
    bench::ImageServer server;

    refresh();
    std::string first = bench::read_file(script);
    EXPECT_EQ(bench::file_mode(script), 0750u);
    EXPECT_TRUE(g_str_has_prefix(first.c_str(), "#!/bin/bash\n\n")) << first;
    EXPECT_NE(first.find("http://127.0.0.1:18642/earth/mercator/1600.jpg"), std::string::npos);

    app.image_type = 3;
    refresh();
    std::string second = bench::read_file(script);
    EXPECT_NE(second.find("/moon/800.jpg"), std::string::npos);
    EXPECT_EQ(second.find("/earth/mercator/1600.jpg"), std::string::npos);
}

TEST_F(Refresh, UnwritableScriptIsReportedAndNothingIsFetched)
{
    std::string old = plant_old_picture();
    g_mkdir((bench::Home::conf_dir() + "/get_image.sh").c_str(), 0750);
    bench::ImageServer server;

    EXPECT_EQ(refresh(), "no get_image.sh file created");

    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(store(), std::vector<std::string>{"lumara_wallpaper1000.jpg"});
    EXPECT_EQ(bench::gconf_get(kPictureKey), old);
}

TEST_F(Refresh, WorldJpgInTheWorkingDirectoryIsLeftAlone)
{
    bench::TempDir cwd("lumara-cwd");
    bench::write_file(cwd.path + "/world.jpg", "the user's own picture");
    char here[4096];
    ASSERT_TRUE(getcwd(here, sizeof here));
    ASSERT_EQ(chdir(cwd.path.c_str()), 0);
    bench::ImageServer server;
    refresh();
    ASSERT_EQ(chdir(here), 0);

    EXPECT_EQ(bench::read_file(cwd.path + "/world.jpg"), "the user's own picture");
    EXPECT_EQ(bench::list_dir(cwd.path), std::vector<std::string>{"world.jpg"});
    EXPECT_EQ(store().size(), 1u);
}

TEST_F(Refresh, SecondRefreshReplacesTheFirstPicture)
{
    bench::ImageServer server;
    refresh();
    auto first = store();
    sleep(1);  // a new second gives a new name
    refresh();
    auto second = store();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(first[0], second[0]);
    EXPECT_EQ(bench::gconf_get(kPictureKey), bench::Home::store_dir() + "/" + second[0]);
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

// The real program in a HOME whose path would run commands if any of it
// reached the shell unquoted.
TEST(RefreshPaths, HostileHomePathIsNeverExecuted)
{
    bench::TempDir base("lumara-hostile");
    bench::TempDir cwd("lumara-cwd");
    std::string home = base.path + "/it's a \"home\" $(touch pwned1) `touch pwned2`; touch pwned3 & $HOME";
    ASSERT_EQ(g_mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(g_mkdir((home + "/.gnome2").c_str(), 0700), 0);
    bench::PrivateBus bus;
    bench::ImageServer server;

    bench::Process p({bench::program(), "--nodisplay"}, {{"HOME", home}}, cwd.path);
    std::string store_dir = home + "/.gnome2/Orvanta/gtk-lumara";
    ASSERT_TRUE(bench::wait_for([&] { return !bench::gconf_get(kPictureKey).empty(); }, 20))
        << p.err();

    auto files = bench::list_dir(store_dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(bench::gconf_get(kPictureKey), store_dir + "/" + files[0]);
    EXPECT_TRUE(bench::list_dir(cwd.path).empty());
    for (const char *marker : {"pwned1", "pwned2", "pwned3"}) {
        EXPECT_FALSE(bench::exists(cwd.path + "/" + marker)) << marker;
        EXPECT_FALSE(bench::exists(base.path + "/" + marker)) << marker;
        EXPECT_FALSE(bench::exists(home + "/.gnome2/Orvanta/" + marker)) << marker;
    }
}

}  // namespace
