// How the download script reaches the picture server, through real
// refreshes: the user's own lumara-server on its socket and a loopback
// server directly, whatever proxy the user's environment or ~/.curlrc
// names; a server elsewhere through that proxy; and the script run by bash
// from a home mounted noexec.
#include "lumara.h"
#include "bench.h"
#include "refresh_wait.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <memory>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const char *const kPictureKey = "/desktop/gnome/background/picture_filename";

// A loopback listener standing for a proxy: it notes the first line of
// every request, and answers each with the picture when it has one to give
// (a proxy fetching from a server elsewhere), else closes at once.
class Listener {
public:
    explicit Listener(std::string picture = "") : picture_(std::move(picture))
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Listener()
    {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    std::vector<std::string> requests() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
    int port = 0;

private:
    void serve()
    {
        for (;;) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            std::string in;
            char buf[4096];
            ssize_t n;
            while (in.find("\r\n\r\n") == std::string::npos && (n = read(c, buf, sizeof buf)) > 0)
                in.append(buf, n);
            {
                std::lock_guard<std::mutex> g(lock_);
                requests_.push_back(in.empty() ? "(connected, nothing sent)" : in.substr(0, in.find("\r\n")));
            }
            if (!picture_.empty()) {
                std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                     std::to_string(picture_.size()) + "\r\nConnection: close\r\n\r\n" +
                                     picture_;
                size_t sent = 0;
                while (sent < answer.size() && (n = write(c, answer.data() + sent, answer.size() - sent)) > 0)
                    sent += n;
            }
            close(c);
        }
    }
    std::string picture_;
    int fd_ = -1;
    std::thread thread_;
    mutable std::mutex lock_;
    std::vector<std::string> requests_;
};

// The built lumara-server on its socket in the runtime folder, at a fixed
// instant.
struct OwnServer {
    explicit OwnServer(const std::string &runtime)
        : folder(runtime),
          process({LUMARA_SERVER_BIN, "--time", "2024-03-20T12:00:00Z"}, {{"XDG_RUNTIME_DIR", runtime}})
    {
        if (!bench::wait_for([&] { return process.out().find("serving on") != std::string::npos; }, 60))
            throw std::runtime_error("lumara-server did not start: " + process.err());
    }
    std::string socket() const { return folder + "/lumara-server.sock"; }
    std::string folder;
    bench::Process process;
};

// Sets an environment variable for the test's time.
struct Setting {
    Setting(const char *name, const char *value) : name_(name)
    {
        if (const char *old = getenv(name))
            old_ = old, had_ = true;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~Setting()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    std::string name_, old_;
    bool had_ = false;
};

class Reach : public testing::Test {
protected:
    void SetUp() override
    {
        bench::Home::reset();
        g_mkdir(bench::Home::conf_dir().c_str(), 0750);
        g_mkdir(bench::Home::store_dir().c_str(), 0750);
        app.image_type = 1;
        app.projection = 1;
    }
    void TearDown() override
    {
        if (app.room_retry)
            g_source_remove(app.room_retry);
    }
    // One refresh to its end; true when it made a new picture the wallpaper.
    bool refresh()
    {
        // Two refreshes in one second name their pictures alike: the key
        // is set apart first, so that only this refresh can name one.
        const std::string before = bench::Home::path() + "/before.jpg";
        bench::gconf_set(kPictureKey, before);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(change_wallpaper(&app));
        EXPECT_TRUE(harness::finish_refresh(&app)) << "the refresh never ended";
        last_err = testing::internal::GetCapturedStderr();
        const std::string now = bench::gconf_get(kPictureKey);
        return now != before && now.rfind(bench::Home::store_dir() + "/lumara_wallpaper", 0) == 0 &&
               bench::exists(now);
    }
    std::string script() const { return bench::read_file(bench::Home::conf_dir() + "/get_image.sh"); }
    std::string last_err;
    // The session's runtime folder, the bus's and dconf's too (dconf tells
    // its clients of changes through a file there).
    bench::TempDir runtime{"lumara-runtime"};
    Setting runtime_setting{"XDG_RUNTIME_DIR", runtime.path.c_str()};
    bench::PrivateBus bus;
    AppState app{};
};

struct ProxyRow {
    const char *name;
    const char *variable;  // an environment variable naming the proxy, or nullptr for ~/.curlrc
};

const ProxyRow kProxyRows[] = {
    {"http_proxy", "http_proxy"},
    {"ALL_PROXY", "ALL_PROXY"},
    {"~/.curlrc with proxy=", nullptr},
};

// Names the listener as the user's proxy in the row's way.
std::unique_ptr<Setting> name_proxy(const ProxyRow &row, const Listener &proxy)
{
    bench::run({"rm", "-f", bench::Home::path() + "/.curlrc"});
    if (row.variable)
        return std::make_unique<Setting>(row.variable, proxy.url().c_str());
    bench::write_file(bench::Home::path() + "/.curlrc", "proxy = \"" + proxy.url() + "\"\n");
    return nullptr;
}

// A loopback server (the test build's image server) is asked directly.
TEST_F(Reach, LoopbackServerIsAskedPastAnyProxy)
{
    bench::ImageServer server;
    for (const ProxyRow &row : kProxyRows) {
        SCOPED_TRACE(row.name);
        Listener proxy;
        auto setting = name_proxy(row, proxy);
        const size_t before = server.requests().size();
        EXPECT_TRUE(refresh()) << last_err;
        EXPECT_EQ(server.requests().size(), before + 1);
        EXPECT_EQ(proxy.requests(), std::vector<std::string>{});
    }
    EXPECT_NE(script().find("exec curl -q --noproxy '*' --globoff --fail"), std::string::npos) << script();
}

// The user's own server on its socket: the picture lumara-server made,
// the proxy told nothing.
TEST_F(Reach, OwnServerIsAskedOnItsSocketPastAnyProxy)
{
    OwnServer own(runtime.path);
    Setting no_test_server("GTK_LUMARA_PICTURE_SERVER", nullptr);
    const std::string expected = bench::run({"curl", "-q", "-sS", "--unix-socket", own.socket(),
                                             "http://localhost/earth/mercator/1600.jpg"})
                                     .out;
    ASSERT_GT(expected.size(), 10000u);
    for (const ProxyRow &row : kProxyRows) {
        SCOPED_TRACE(row.name);
        Listener proxy;
        auto setting = name_proxy(row, proxy);
        EXPECT_TRUE(refresh()) << last_err;
        EXPECT_TRUE(bench::read_file(bench::gconf_get(kPictureKey)) == expected) << "not the picture the own server gives";
        EXPECT_EQ(proxy.requests(), std::vector<std::string>{});
    }
    EXPECT_NE(script().find("exec curl -q --noproxy '*' --unix-socket " + bench::shell_quote(own.socket()) +
                            " --globoff --fail"),
              std::string::npos)
        << script();
    // scripts/demo-session.sh shows the URL it finds quoted in the script.
    bench::RunResult shown = bench::run(
        {"sh", "-c", "grep -o \"'http://[^']*'\" \"$0\" | tr -d \"'\"", bench::Home::conf_dir() + "/get_image.sh"});
    EXPECT_EQ(shown.out, "http://localhost/earth/mercator/1600.jpg\n");
}

// A server elsewhere (a name that is not this machine's, which only the
// proxy resolves) is asked through the user's proxy, however it is named.
TEST_F(Reach, ServerElsewhereIsAskedThroughTheUsersProxy)
{
    Setting no_test_server("GTK_LUMARA_PICTURE_SERVER", nullptr);
    bench::write_file(bench::Home::conf_dir() + "/picture_server", "http://pictures.example.invalid:8080\n");
    const std::string picture = bench::read_file(bench::fixture("picture.jpg"));
    for (const ProxyRow &row : kProxyRows) {
        SCOPED_TRACE(row.name);
        Listener proxy(picture);
        auto setting = name_proxy(row, proxy);
        EXPECT_TRUE(refresh()) << last_err;
        EXPECT_TRUE(bench::read_file(bench::gconf_get(kPictureKey)) == picture) << "not the picture the proxy gave";
        EXPECT_EQ(proxy.requests(), std::vector<std::string>{
                                        "GET http://pictures.example.invalid:8080/earth/mercator/1600.jpg HTTP/1.1"});
    }
    EXPECT_NE(script().find("exec curl --globoff --fail"), std::string::npos) << script();
}

struct LoopbackCase {
    const char *url;
    bool loopback;
};

TEST(ServerAddress, LoopbackAsCurlReadsIt)
{
    const LoopbackCase cases[] = {
        {"http://localhost", true},          {"http://LocalHost.:8642", true},
        {"http://pictures.localhost", true}, {"http://127.0.0.1:18642", true},
        {"http://127.1", true},              {"http://127.255.3.4", true},
        {"http://0x7f000001", true},         {"https://[::1]:8443", true},
        {"http://[::ffff:127.0.0.2]", true}, {"http://128.0.0.1", false},
        {"http://10.0.0.1", false},          {"http://[::2]", false},
        {"http://localhost.example", false}, {"http://example.org", false},
        {"http://[fe80::1]", false},         {"http://1.127.0.0", false},
    };
    for (const LoopbackCase &c : cases) {
        SCOPED_TRACE(c.url);
        char *taken = parse_server_address(c.url);
        ASSERT_NE(taken, nullptr);
        EXPECT_EQ(server_is_loopback(taken), c.loopback);
        g_free(taken);
    }
}

// A runtime folder another account could enter is not trusted to hold the
// user's server: one line, and the refresh ends as "could not be reached"
// without asking anything.
TEST_F(Reach, OpenRuntimeFolderIsNotAsked)
{
    ASSERT_EQ(chmod(runtime.path.c_str(), 0777), 0);
    Setting no_test_server("GTK_LUMARA_PICTURE_SERVER", nullptr);
    EXPECT_FALSE(refresh());
    EXPECT_EQ(last_err, "gtk-lumara: no picture server to ask: the runtime folder '" + runtime.path +
                            "' is open to other users (mode 0777; it must be 0700)\n"
                            "gtk-lumara: Wallpaper not updated: the picture server could not be "
                            "reached. The current wallpaper was kept.\n");
}

// The script is read by bash, so a home mounted noexec refreshes as any
// other (run once more in a private mount namespace).
TEST_F(Reach, HomeMountedNoexecStillRefreshes)
{
    if (harness::checked_in_own_mount_namespace())
        return;
    const std::string home = bench::Home::path();
    ASSERT_EQ(system(("mount -t tmpfs -o noexec,size=16m tmpfs " + bench::shell_quote(home)).c_str()), 0);
    ASSERT_EQ(g_mkdir_with_parents(bench::Home::store_dir().c_str(), 0750), 0);
    bench::ImageServer server;
    EXPECT_TRUE(refresh()) << last_err;
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(bench::read_file(bench::gconf_get(kPictureKey)), bench::read_file(bench::fixture("picture.jpg")));
    // It is noexec indeed: the script cannot be run as a program there.
    EXPECT_EQ(access((bench::Home::conf_dir() + "/get_image.sh").c_str(), X_OK), -1);
    EXPECT_EQ(errno, EACCES);
}

}  // namespace
