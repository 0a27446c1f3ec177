// The built program driven as a user drives it: real X key events through
// xdotool on the private X server, with a private HOME, bus and image server.
#include "test_support.h"
#include "lumara.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

const char *const kTitle = "^Orvanta Preferences$";
const char *const kPictureKey = "picture_filename";

// An X server of the test's own: in-process window tests running beside it
// open windows of the same title and move the input focus.
struct OwnXServer {
    OwnXServer()
        // -noreset: the xdotool polls come and go before the program
        // connects; the server should not recycle itself between them.
        : xvfb({"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                "-noreset"})
    {
        if (!lumara_test::wait_until([&] { return !xvfb.out().empty() && xvfb.out().back() == '\n'; }, 20))
            throw std::runtime_error("Xvfb did not start: " + xvfb.err());
        display = ":" + xvfb.out().substr(0, xvfb.out().find('\n'));
    }
    lumara_test::Process xvfb;
    std::string display;
};

class UserSession : public testing::Test {
protected:
    void SetUp() override
    {
        lumara_test::ProcessHome::reset();
        x = std::make_unique<OwnXServer>();
        bus = std::make_unique<lumara_test::SessionBus>();
        server = std::make_unique<lumara_test::ScriptedImageServer>();
    }
    void TearDown() override
    {
        server.reset();
        bus.reset();
        x.reset();
    }

    std::map<std::string, std::string> env()
    {
        return {{"HOME", lumara_test::ProcessHome::path()}, {"DISPLAY", x->display}};
    }
    std::string options() { return lumara_test::ProcessHome::conf_dir() + "/lumara_options"; }

    std::string visible_window()
    {
        lumara_test::RunResult r =
            lumara_test::run({"xdotool", "search", "--onlyvisible", "--name", kTitle}, env(), 10);
        std::string id = r.out.substr(0, r.out.find('\n'));
        return r.status == 0 ? id : "";
    }

    // Keys go to whatever has the X input focus, as typed on a keyboard.
    void type_keys(const std::string &window, const std::vector<std::string> &keys)
    {
        lumara_test::RunResult f = lumara_test::run({"xdotool", "windowfocus", "--sync", window}, env(), 10);
        ASSERT_EQ(f.status, 0) << f.err;
        for (auto &k : keys) {
            lumara_test::RunResult r = lumara_test::run({"xdotool", "key", "--clearmodifiers", k}, env(), 10);
            ASSERT_EQ(r.status, 0) << k << ": " << r.err;
        }
    }


    // Starts the program with its window and waits until the window is up.
    std::unique_ptr<lumara_test::Process> start_with_window(std::string *window)
    {
        auto p = std::make_unique<lumara_test::Process>(std::vector<std::string>{lumara_test::gtk_lumara_program()},
                                                  env(), lumara_test::ProcessHome::path());
        EXPECT_TRUE(lumara_test::wait_until([&] { return !(*window = visible_window()).empty(); }, 30))
            << "no window on " << x->display << "; program " << (p->alive() ? "running" : "ended")
            << "; stdout: " << p->out() << "; stderr: " << p->err() << "; Xvfb: " << x->xvfb.err();
        return p;
    }

    std::unique_ptr<OwnXServer> x;
    std::unique_ptr<lumara_test::SessionBus> bus;
    std::unique_ptr<lumara_test::ScriptedImageServer> server;
};

TEST_F(UserSession, PickTheMoonPressOkKeepsRefreshingUntilANewerStart)
{
    auto started = std::chrono::steady_clock::now();
    std::string window;
    auto first = start_with_window(&window);
    ASSERT_FALSE(window.empty());

    // Alt+M picks the moon, Alt+O presses OK.
    type_keys(window, {"alt+m", "alt+o"});

    ASSERT_TRUE(lumara_test::wait_until([&] { return lumara_test::exists(options()); }, 30)) << first->out() << first->err();
    EXPECT_EQ(lumara_test::read_file(options()), "3 1");
    std::string picture;
    ASSERT_TRUE(lumara_test::wait_until([&] { return !(picture = lumara_test::background_key(kPictureKey)).empty(); }, 30));
    auto files = lumara_test::list_dir(lumara_test::ProcessHome::store_dir());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(picture, lumara_test::ProcessHome::store_dir() + "/" + files[0]);
    EXPECT_EQ(server->requests(), (std::vector<std::string>{"GET /moon/800.jpg"}));
    EXPECT_EQ(first->out(), "lumara_options created");

    EXPECT_TRUE(lumara_test::wait_until([&] { return visible_window().empty(); }, 10));
    EXPECT_TRUE(first->alive()) << "stays in the background";

    // Only instances older than five seconds are ended by a new start.
    std::this_thread::sleep_until(started + std::chrono::seconds(6));
    ASSERT_TRUE(first->alive());
    lumara_test::Process second({lumara_test::gtk_lumara_program(), "--nodisplay"}, env(), lumara_test::ProcessHome::path());
    EXPECT_EQ(first->wait_exit(30), -1) << "ended by a signal from the newer start";
    EXPECT_TRUE(second.alive());
}

struct EndCase {
    const char *name;
    const char *key;
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class EndFromWindow : public UserSession, public testing::WithParamInterface<EndCase> {};

TEST_P(EndFromWindow, ExitsWithStatusZeroAndSavesNothing)
{
    std::string window;
    auto p = start_with_window(&window);
    ASSERT_FALSE(window.empty());
    type_keys(window, {"alt+w", "alt+l", GetParam().key});  // a change, then leave

    EXPECT_EQ(p->wait_exit(30), 0) << p->err();
    EXPECT_FALSE(lumara_test::exists(options()));
    EXPECT_TRUE(server->requests().empty());
    EXPECT_TRUE(lumara_test::list_dir(lumara_test::ProcessHome::store_dir()).empty());
    EXPECT_EQ(lumara_test::background_key(kPictureKey), "");
}

INSTANTIATE_TEST_SUITE_P(Ending, EndFromWindow,
                         testing::Values(EndCase{"cancel", "alt+c"}, EndCase{"quit", "ctrl+q"}),
                         [](const testing::TestParamInfo<EndCase> &i) {
                             return std::string(i.param.name);
                         });

}  // namespace
