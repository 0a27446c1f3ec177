// lumara-server under a connection flood from many loopback addresses: a
// prompt client from yet another address is still answered at once, and
// the server's memory and descriptors stay bounded and come back.
#include "http_client.h"
#include "server_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Connections from 127.0.0.FIRST up, PER_HOST from each address, every one
// reopened as soon as the server closes it. Half of them send the start of
// a request and no more (still sending headers); the other half send a
// whole HEAD request and then sit idle on the kept-alive connection.
class Flood {
public:
    Flood(int port, int first, int hosts, int per_host) : port_(port)
    {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        for (int h = 0; h < hosts; h++)
            for (int k = 0; k < per_host; k++)
                slots_.push_back(Slot{-1, "127.0.0." + std::to_string(first + h), k % 2 == 0, false});
        thread_ = std::thread([this] { run(); });
    }
    ~Flood()
    {
        stop_ = true;
        thread_.join();
        for (Slot &s : slots_)
            if (s.fd >= 0)
                close(s.fd);
        close(ep_);
    }
    long opened() const { return opened_; }
    long closed_by_server() const { return closed_by_server_; }

private:
    struct Slot {
        int fd;
        std::string source;
        bool idle;       // sends a whole request, then nothing
        bool sent;
    };

    void open_slot(size_t i)
    {
        Slot &s = slots_[i];
        s.sent = false;
        s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s.fd < 0)
            return;
        int one = 1;
        // Thousands of reopened connections from one address: let connect
        // pick the port, with the server's address known.
        setsockopt(s.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        inet_pton(AF_INET, s.source.c_str(), &from.sin_addr);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        to.sin_port = htons(static_cast<uint16_t>(port_));
        if (bind(s.fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0
            || (connect(s.fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
            close(s.fd);
            s.fd = -1;
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        ev.data.u64 = i;
        epoll_ctl(ep_, EPOLL_CTL_ADD, s.fd, &ev);
        opened_++;
    }

    void run()
    {
        std::vector<epoll_event> events(256);
        char buf[65536];
        while (!stop_) {
            // Slots whose connect failed outright are tried again here.
            for (size_t i = 0; i < slots_.size(); i++)
                if (slots_[i].fd < 0)
                    open_slot(i);
            int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 20);
            for (int e = 0; e < n; e++) {
                size_t i = events[e].data.u64;
                Slot &s = slots_[i];
                bool gone = (events[e].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0;
                if (!gone && (events[e].events & EPOLLOUT) && !s.sent) {
                    const std::string bytes = s.idle
                                                  ? "HEAD /moon/800.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                                  : "GET /moon/800.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n";
                    gone = send(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0;
                    s.sent = true;
                    epoll_event ev{};
                    ev.events = EPOLLIN | EPOLLRDHUP;
                    ev.data.u64 = i;
                    epoll_ctl(ep_, EPOLL_CTL_MOD, s.fd, &ev);
                }
                if (!gone && (events[e].events & EPOLLIN)) {
                    ssize_t k;
                    while ((k = recv(s.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
                    }
                    gone = k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                }
                if (gone) {
                    close(s.fd);
                    s.fd = -1;
                    closed_by_server_++;
                    open_slot(i);
                }
            }
        }
    }

    int port_;
    int ep_;
    std::vector<Slot> slots_;
    std::atomic<bool> stop_{false};
    std::atomic<long> opened_{0}, closed_by_server_{0};
    std::thread thread_;
};

long open_files(pid_t pid)
{
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d)
        return -1;
    long n = 0;
    while (readdir(d))
        n++;
    closedir(d);
    return n - 2;  // . and ..
}

long rss_kib(pid_t pid)
{
    std::vector<unsigned char> data;
    read_file("/proc/" + std::to_string(pid) + "/status", &data);
    std::string s(data.begin(), data.end());
    size_t p = s.find("VmRSS:");
    return p == std::string::npos ? -1 : std::atol(s.c_str() + p + 6);
}

struct Answer {
    int status = 0;
    double seconds = 0;
};

// The server under flood: on a free port, at a fixed instant, in a folder
// of its own, with at most max_files descriptors when given. Killed should
// a test end early: a server left running holds the test's output open,
// and CTest would wait for it for ever.
struct FloodServer {
    std::string dir = make_temp_dir();
    int port = 0;
    pid_t pid;

    explicit FloodServer(unsigned long max_files = 0)
        : pid(start_server(dir, {"--period", "86400", "--time", "2024-03-20T12:00:00Z"}, &port, max_files))
    {
    }
    ~FloodServer()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        remove_tree(dir);
    }
    bool serving() const { return pid > 0 && port > 0; }
    // Stops it as a user would: whether it ended cleanly.
    bool stops_cleanly()
    {
        int status = -1;
        kill(pid, SIGTERM);
        if (waitpid(pid, &status, 0) != pid)
            status = -1;
        pid = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

// A fresh connection from `source`, one GET, the whole answer read.
Answer prompt_get(int port, const std::string &source)
{
    auto start = Clock::now();
    HttpConnection c("127.0.0.1", port, source);
    Answer a;
    if (c.is_open() && c.send("GET /moon/800.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
        HttpReply r = c.next_reply(false, 3000);
        a.status = r.status == 200 && !r.body.empty() ? 200 : r.status;
    }
    a.seconds = seconds_since(start);
    return a;
}

} // namespace

// 40 addresses × 32 connections, each address at its own limit and all of
// them together past the server's total: idle and header-sending
// connections are closed oldest first to make room, so a client from
// another address gets its answers within a second all the while.
TEST(Flood, PromptClientIsAnsweredWhileFortyAddressesFlood)
{
    const int hosts = 40, per_host = 32, probes = 20;
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    const rlim_t want = hosts * per_host + 256;
    if (rl.rlim_cur < want) {
        if (rl.rlim_max < want)
            GTEST_SKIP() << "the open-file limit (" << rl.rlim_max << ") is too low for the flood";
        rl.rlim_cur = want;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    }
    FloodServer server;
    ASSERT_TRUE(server.serving());
    const int port = server.port;
    const pid_t pid = server.pid;
    // The picture is rendered before the flood, so that every answer below
    // is only an answer.
    ASSERT_EQ(prompt_get(port, "127.0.0.42").status, 200);
    // Its connection closes on the server's side after the answer; no
    // sign of that reaches the client to wait on.
    usleep(200000);
    const long files_before = open_files(pid);
    const long rss_before = rss_kib(pid);
    ASSERT_GT(files_before, 0);

    long files_peak = 0, rss_peak = 0;
    auto sample = [&] {
        files_peak = std::max(files_peak, open_files(pid));
        rss_peak = std::max(rss_peak, rss_kib(pid));
    };
    {
        Flood flood(port, 2, hosts, per_host);
        // Until the server holds most of the connections it may.
        lumara_test::wait_until([&] { return open_files(pid) >= 900; }, 10);
        ASSERT_GE(open_files(pid), 900) << "the flood never filled the server";
        // Half a second of the flood at full strength before the probes.
        usleep(500000);
        const long closed_before = flood.closed_by_server();

        int prompt = 0;
        std::string slow;
        std::vector<double> took;
        for (int i = 0; i < probes; i++) {
            Answer a = prompt_get(port, "127.0.0.42");
            took.push_back(a.seconds);
            if (a.status == 200 && a.seconds <= 1.0)
                prompt++;
            else
                slow += " #" + std::to_string(i) + ": status " + std::to_string(a.status) + " after "
                        + std::to_string(a.seconds) + " s;";
            sample();
            usleep(150000);  // probes spread over the flood, not all at its start
        }
        std::sort(took.begin(), took.end());
        std::printf("prompt client: %d of %d answered within 1 s, median %.3f s, slowest %.3f s; "
                    "flood: %ld connections opened, %ld closed by the server\n",
                    prompt, probes, took[took.size() / 2], took.back(), flood.opened(),
                    flood.closed_by_server());
        EXPECT_GE(prompt, probes - 1) << "answers within 1 s:" << slow;
        // The room came from closing flood connections long before their
        // 10 s header deadline.
        EXPECT_GT(flood.closed_by_server() - closed_before, 100);
        EXPECT_GT(flood.opened(), hosts * per_host);
    }
    // 1024 connections at most, plus the server's own few descriptors; the
    // memory of a connection is a few hundred bytes and its buffers.
    std::printf("server: %ld descriptors and %ld KiB resident before, at most %ld and %ld KiB during\n",
                files_before, rss_before, files_peak, rss_peak);
    EXPECT_LE(files_peak, files_before + 1024) << "descriptors";
    EXPECT_LE(rss_peak, rss_before + 32 * 1024) << "KiB resident";

    // Flood over: the connections go, and the server answers as before.
    lumara_test::wait_until([&] { return open_files(pid) <= files_before; }, 5);
    EXPECT_LE(open_files(pid), files_before) << "descriptors left after the flood";
    Answer after = prompt_get(port, "127.0.0.1");
    EXPECT_EQ(after.status, 200);
    EXPECT_LE(rss_kib(pid), rss_before + 32 * 1024) << "KiB resident after the flood";

    EXPECT_TRUE(server.stops_cleanly());
}

// Readers that pipeline a hundred requests and never read an answer hold
// every place a low descriptor limit leaves (100 descriptors: 36
// connections, 32 of them before room is made for new ones). Once such a connection has had its grace without the
// client taking a byte, it counts as idle and may be closed for room, so a
// prompt client from any address is answered within a second, far from
// the 10 s the readers' answers could otherwise hold their places; and
// the descriptors and memory come back once the readers go.
TEST(Flood, PromptClientIsAnsweredWhileStalledReadersHoldEveryPlace)
{
    const int readers_count = 44;
    FloodServer server(100);
    ASSERT_TRUE(server.serving());
    const int port = server.port;
    const pid_t pid = server.pid;
    const std::string path = "/earth/mercator/1600.jpg";
    HttpReply first = http_request(port, "GET", path);
    ASSERT_EQ(first.status, 200);
    ASSERT_GT(first.body.size(), 65536u) << "an answer that does not fill the socket";
    ASSERT_EQ(prompt_get(port, "127.0.0.42").status, 200);
    // Its connection closes on the server's side after the answer; no
    // sign of that reaches the client to wait on.
    usleep(200000);
    const long files_before = open_files(pid);
    const long rss_before = rss_kib(pid);

    std::string requests;
    for (int i = 0; i < 100; i++)
        requests += "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<std::unique_ptr<HttpConnection>> readers;
    for (int i = 0; i < readers_count; i++) {
        readers.push_back(std::make_unique<HttpConnection>("127.0.0.1", port, i % 2 ? "127.0.0.2" : "127.0.0.3"));
        ASSERT_TRUE(readers.back()->is_open()) << i;
        ASSERT_TRUE(readers.back()->send(requests)) << i;
    }
    // Until the server holds at least 7/8 of the places it may: from there
    // on it makes room for each new connection, or takes none.
    lumara_test::wait_until([&] { return open_files(pid) >= files_before + 32; }, 5, 20);
    ASSERT_GE(open_files(pid), files_before + 32) << "the readers never filled the server";
    // Half a second of stalled readers before the probes.
    usleep(500000);

    std::string slow;
    for (int i = 0; i < 6; i++) {
        // From an address of its own, and from one the readers use.
        const std::string source = i % 2 ? "127.0.0.42" : "127.0.0.2";
        Answer a = prompt_get(port, source);
        if (a.status != 200 || a.seconds > 1.0)
            slow += " #" + std::to_string(i) + " from " + source + ": status " + std::to_string(a.status) + " after "
                    + std::to_string(a.seconds) + " s;";
        usleep(300000);  // probes spread over the stall
    }
    EXPECT_EQ(slow, "") << "answers not within 1 s:";
    const long files_during = open_files(pid);
    EXPECT_LE(files_during, files_before + 36) << "descriptors";

    readers.clear();
    lumara_test::wait_until([&] { return open_files(pid) <= files_before; }, 5);
    EXPECT_LE(open_files(pid), files_before) << "descriptors left after the readers went";
    EXPECT_LE(rss_kib(pid), rss_before + 32 * 1024) << "KiB resident after the readers went";
    EXPECT_EQ(prompt_get(port, "127.0.0.2").status, 200);
    std::printf("server: %ld descriptors before, %ld while %d stalled readers came, back to %ld after\n",
                files_before, files_during, readers_count, open_files(pid));

    EXPECT_TRUE(server.stops_cleanly());
}

namespace {

// Each render of the server started meanwhile first waits this long (the
// server's test switch), so that requests stay parked for as long as a
// test needs on a machine of any speed.
class SlowRenders {
public:
    explicit SlowRenders(int ms) { setenv(kName, std::to_string(ms).c_str(), 1); }
    ~SlowRenders() { unsetenv(kName); }

private:
    static constexpr const char *kName = "LUMARA_SERVER_TEST_SLOW_RENDER_MS";
};

} // namespace

// 35 clients from one address each ask a picture not yet rendered and
// hang up at once, as clients that give up do: the 32 the address may hold
// are parked for their renders. Their places come free as soon as they are
// seen gone, not when the renders end, so the next client from that address
// is answered within a second, far from the seconds the renders still take.
TEST(Flood, ClientsHangingUpDuringRendersFreeTheirPlaces)
{
    SlowRenders slow(4000);
    FloodServer server;
    ASSERT_TRUE(server.serving());
    const int port = server.port;
    const pid_t pid = server.pid;
    // The prompt client's picture, rendered before (one slow render).
    {
        HttpConnection first("127.0.0.1", port);
        ASSERT_TRUE(first.send("GET /moon/800.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        ASSERT_EQ(first.next_reply(false, 30000).status, 200);
        ASSERT_TRUE(first.closed_by_server(5000));
    }
    usleep(300000);
    const long files_before = open_files(pid);

    std::vector<std::string> paths;
    for (const char *pic : {"mercator", "peters", "mollweide", "rectangular", "hemisphere"})
        for (int width : {1024, 1280, 1366, 1440, 1600, 1920})
            paths.push_back("/earth/" + std::string(pic) + "/" + std::to_string(width) + ".jpg");
    for (int height : {768, 900, 1080, 1200, 1440})
        paths.push_back("/moon/" + std::to_string(height) + ".jpg");
    ASSERT_EQ(paths.size(), 35u);
    std::vector<int> fds;
    for (const std::string &path : paths) {
        const int fd = http_connect("127.0.0.1", port, "127.0.0.1");
        ASSERT_GE(fd, 0);
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        fds.push_back(fd);
    }
    // Until the server has taken the requests it may (32: its share for
    // the address), then all hang up.
    auto start = Clock::now();
    while (open_files(pid) < files_before + 32 && seconds_since(start) < 5)
        usleep(20000);
    ASSERT_GE(open_files(pid), files_before + 32) << "the requests were not all parked";
    for (int fd : fds)
        close(fd);
    start = Clock::now();
    while (open_files(pid) > files_before && seconds_since(start) < 3)
        usleep(20000);
    EXPECT_LE(open_files(pid), files_before) << "places still held by clients that hung up";

    std::string slow_answers;
    for (int i = 0; i < 5; i++) {
        Answer a = prompt_get(port, "127.0.0.1");
        if (a.status != 200 || a.seconds > 1.0)
            slow_answers += " #" + std::to_string(i) + ": status " + std::to_string(a.status) + " after "
                            + std::to_string(a.seconds) + " s;";
    }
    EXPECT_EQ(slow_answers, "") << "answers not within 1 s:";

    EXPECT_TRUE(server.stops_cleanly());
}

// Requests parked behind a render that takes longer than a client's
// allowed silence (15 s) are answered when it is done: a client that waits
// with its connection open, and clients that closed their sending side
// after the request (HTTP/1.1 told 100 Continue first, HTTP/1.0 not), each
// get the whole picture.
TEST(Flood, ParkedRequestsAreAnsweredAfterALongRender)
{
    SlowRenders slow(16000);
    FloodServer server;
    ASSERT_TRUE(server.serving());
    const int port = server.port;
    struct Case {
        const char *name;
        const char *version;
        bool half_close;
        int interim;  // the status of the answer before the picture; 0: none
    } cases[] = {
        {"waiting, HTTP/1.1", "HTTP/1.1", false, 0},
        {"half-closed, HTTP/1.1", "HTTP/1.1", true, 100},
        {"half-closed, HTTP/1.0", "HTTP/1.0", true, 0},
    };
    std::vector<std::unique_ptr<HttpConnection>> conns;
    for (const Case &c : cases) {
        conns.push_back(std::make_unique<HttpConnection>("127.0.0.1", port));
        ASSERT_TRUE(conns.back()->is_open()) << c.name;
        ASSERT_TRUE(conns.back()->send("GET /earth/rectangular/1024.jpg " + std::string(c.version)
                                       + "\r\nHost: 127.0.0.1\r\n\r\n"))
            << c.name;
        if (c.half_close) {
            ASSERT_EQ(shutdown(conns.back()->descriptor(), SHUT_WR), 0) << c.name;
        }
    }
    for (size_t i = 0; i < conns.size(); i++) {
        const Case &c = cases[i];
        HttpReply r = conns[i]->next_reply(false, 40000);
        if (c.interim) {
            EXPECT_EQ(r.status, c.interim) << c.name;
            r = conns[i]->next_reply(false, 40000);
        }
        ASSERT_EQ(r.status, 200) << c.name << ": " << r.raw.substr(0, 200);
        lumara::Image img;
        EXPECT_TRUE(decode_jpeg(std::vector<unsigned char>(r.body.begin(), r.body.end()), &img)) << c.name;
        if (c.half_close) {
            EXPECT_TRUE(conns[i]->closed_by_server(5000)) << c.name;
        }
    }
    EXPECT_TRUE(server.stops_cleanly());
}
