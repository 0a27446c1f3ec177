#include "encode.h"
#include "http.h"
#include "http_client.h"
#include "request_shapes.h"
#include "server_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace lumara;

// A picture of noise, so that its JPEG is large and every seed differs.
static std::vector<uint8_t> noise_jpeg(int w, int h, unsigned seed)
{
    Image img;
    img.width = w;
    img.height = h;
    img.rgb.resize(static_cast<size_t>(w) * h * 3);
    unsigned s = seed * 2654435761u + 1;
    for (uint8_t &b : img.rgb) {
        s = s * 1103515245u + 12345u;
        b = static_cast<uint8_t>(s >> 24);
    }
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_TRUE(encode_jpeg(img, kJpegQuality, &out, &error)) << error;
    return out;
}

static std::shared_ptr<FrameSet> make_frames(int w, int h, unsigned seed, time_t modified)
{
    auto f = std::make_shared<FrameSet>();
    f->modified = modified;
    unsigned k = 0;
    for (const PictureDef &pic : standard_pictures()) {
        EncodedPicture p;
        p.path = pic.path;
        p.jpeg = noise_jpeg(w, h, seed * 10 + k++);
        p.etag = "\"" + std::to_string(seed) + "-" + std::to_string(k) + "\"";
        f->pictures.push_back(std::move(p));
    }
    return f;
}

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        frames = make_frames(64, 48, 1, 1700000000);
        publish_frames(&store, frames);
        std::string error;
        server = http_start("127.0.0.1", 0, &store, &error);
        ASSERT_NE(server, nullptr) << error;
        port = http_port(server);
    }
    void TearDown() override { http_stop(server); }

    FrameStore store;
    std::shared_ptr<FrameSet> frames;
    HttpServer *server = nullptr;
    int port = 0;
};

// Every path through real curl: status, type, validators and the bytes.
TEST_F(HttpTest, ServesEachPictureToCurl)
{
    std::string dir = make_temp_dir();
    for (const EncodedPicture &pic : frames->pictures) {
        std::string out;
        std::string cmd = "curl -sS --max-time 10 -D - -o '" + dir + "/body' 'http://127.0.0.1:"
                          + std::to_string(port) + pic.path + "'";
        ASSERT_EQ(run_command(cmd, &out), 0) << out;
        EXPECT_NE(out.find("HTTP/1.1 200"), std::string::npos) << out;
        EXPECT_NE(out.find("Content-Type: image/jpeg"), std::string::npos) << out;
        EXPECT_NE(out.find("ETag: " + pic.etag), std::string::npos) << out;
        EXPECT_NE(out.find("Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT"), std::string::npos) << out;
        std::vector<unsigned char> body;
        ASSERT_TRUE(read_file(dir + "/body", &body));
        EXPECT_TRUE(std::equal(body.begin(), body.end(), pic.jpeg.begin(), pic.jpeg.end())) << pic.path;
        Image img;
        EXPECT_TRUE(decode_jpeg(body, &img)) << pic.path;
    }
    remove_tree(dir);
}

TEST_F(HttpTest, StatusCodes)
{
    struct Case {
        const char *method;
        const char *path;
        int status;
        bool body;
    } cases[] = {
        {"GET", "/earth/mercator/1600.jpg", 200, true},
        {"GET", "/moon/800.jpg?cache=1", 200, true},
        {"HEAD", "/earth/peters/1600.jpg", 200, false},
        {"GET", "/", 404, true},
        {"GET", "/earth/mercator/800.jpg", 404, true},
        {"GET", "/earth/mercator/1600.jpg/", 404, true},
        {"GET", "/../etc/passwd", 404, true},
        {"HEAD", "/nothing", 404, false},
        {"POST", "/earth/mercator/1600.jpg", 405, true},
        {"PUT", "/moon/800.jpg", 405, true},
        {"DELETE", "/moon/800.jpg", 405, true},
        {"OPTIONS", "/", 405, true},
    };
    for (const Case &c : cases) {
        HttpReply r = http_request(port, c.method, c.path);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(!r.body.empty(), c.body) << c.method << " " << c.path;
        if (c.status == 405) {
            EXPECT_EQ(r.headers["allow"], "GET, HEAD") << c.method;
        }
        if (c.status == 200) {
            const EncodedPicture *pic = find_picture(*frames, std::string(c.path).substr(0, std::string(c.path).find('?')));
            ASSERT_NE(pic, nullptr);
            EXPECT_EQ(r.headers["content-length"], std::to_string(pic->jpeg.size())) << c.path;
            EXPECT_EQ(r.headers["content-type"], "image/jpeg");
            if (c.body) {
                EXPECT_EQ(r.body, std::string(pic->jpeg.begin(), pic->jpeg.end()));
            }
        }
    }
}

TEST_F(HttpTest, ConditionalRequests)
{
    const std::string path = "/earth/mollweide/1600.jpg";
    const std::string etag = find_picture(*frames, path)->etag;
    const std::string modified = "Tue, 14 Nov 2023 22:13:20 GMT";
    struct Case {
        std::string headers;
        int status;
    } cases[] = {
        {"If-None-Match: " + etag + "\r\n", 304},
        {"If-None-Match: \"other\", " + etag + "\r\n", 304},
        {"If-None-Match: W/" + etag + "\r\n", 304},
        {"If-None-Match: *\r\n", 304},
        {"If-None-Match: \"other\"\r\n", 200},
        {"If-Modified-Since: " + modified + "\r\n", 304},
        {"If-Modified-Since: Wed, 15 Nov 2023 00:00:00 GMT\r\n", 304},
        {"If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n", 200},
        {"If-Modified-Since: yesterday\r\n", 200},
        // An entity tag that does not match wins over a date that would.
        {"If-None-Match: \"other\"\r\nIf-Modified-Since: " + modified + "\r\n", 200},
    };
    for (const Case &c : cases) {
        HttpReply r = http_request(port, "GET", path, c.headers);
        EXPECT_EQ(r.status, c.status) << c.headers;
        EXPECT_EQ(r.headers["etag"], etag) << c.headers;
        if (c.status == 304) {
            EXPECT_TRUE(r.body.empty()) << c.headers;
        } else {
            EXPECT_EQ(r.body.size(), find_picture(*frames, path)->jpeg.size()) << c.headers;
        }
    }
}

// Clients that keep downloading while frame sets are swapped underneath them
// always get one whole picture of one set.
TEST_F(HttpTest, WholePicturesDuringFrameSwaps)
{
    auto a = make_frames(900, 700, 7, 1700000000);
    auto b = make_frames(900, 700, 8, 1700000300);
    const std::string path = "/earth/hemisphere/1600.jpg";
    const std::string ja(find_picture(*a, path)->jpeg.begin(), find_picture(*a, path)->jpeg.end());
    const std::string jb(find_picture(*b, path)->jpeg.begin(), find_picture(*b, path)->jpeg.end());
    ASSERT_NE(ja, jb);
    publish_frames(&store, a);
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        while (!stop) {
            publish_frames(&store, swaps % 2 ? a : b);
            swaps++;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    std::atomic<int> got_a{0}, got_b{0}, bad{0};
    std::mutex report_lock;
    std::string report;
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; c++) {
        clients.emplace_back([&] {
            for (int i = 0; i < 40; i++) {
                HttpReply r = http_request(port, "GET", path);
                if (r.status == 200 && r.body == ja)
                    got_a++;
                else if (r.status == 200 && r.body == jb)
                    got_b++;
                else {
                    bad++;
                    std::lock_guard<std::mutex> g(report_lock);
                    report += "status " + std::to_string(r.status) + ", " + std::to_string(r.body.size())
                              + " bytes, " + std::to_string(r.raw.size()) + " raw; ";
                }
            }
        });
    }
    for (std::thread &t : clients)
        t.join();
    stop = true;
    swapper.join();
    EXPECT_EQ(bad, 0) << report;
    EXPECT_GT(got_a, 0);
    EXPECT_GT(got_b, 0);
    EXPECT_GT(swaps, 10);
}

// Garbage, oversized and stalled requests are answered or dropped, and the
// server keeps serving everyone else meanwhile.
TEST_F(HttpTest, SurvivesBadClients)
{
    std::vector<int> stalled;
    for (int i = 0; i < 20; i++) {
        int fd = http_connect("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        const char part[] = "GET /earth/mercator/1600.jpg HTTP/1.1\r\nHost: x";
        ASSERT_GT(write(fd, part, sizeof part - 1), 0);
        stalled.push_back(fd);
    }
    struct Case {
        const char *what;
        std::string request;
        int min_status, max_status;  // 0: a closed connection is fine too
    } cases[] = {
        {"garbage request line", "HELLO THERE\r\n\r\n", 0, 499},
        {"binary noise", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 16), 0, 499},
        {"huge URL", "GET /" + std::string(200000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 400, 431},
        {"huge header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200000, 'b') + "\r\n\r\n", 400, 431},
        {"bad version", "GET /moon/800.jpg HTTP/9.9\r\nHost: x\r\n\r\n", 400, 505},
    };
    for (const Case &c : cases) {
        HttpReply r = http_exchange("127.0.0.1", port, c.request, 3000);
        if (r.status != 0 || c.min_status > 0) {
            EXPECT_GE(r.status, c.min_status) << c.what;
            EXPECT_LE(r.status, c.max_status) << c.what;
        }
        HttpReply ok = http_request(port, "GET", "/moon/800.jpg");
        EXPECT_EQ(ok.status, 200) << "after " << c.what;
    }
    for (int fd : stalled)
        close(fd);
}

TEST(Http, ListensOnIpv6LoopbackAndRejectsBadAddresses)
{
    FrameStore store;
    publish_frames(&store, make_frames(32, 32, 3, 1700000000));
    std::string error;
    HttpServer *v6 = http_start("::1", 0, &store, &error);
    ASSERT_NE(v6, nullptr) << error;
    HttpReply r = http_exchange("::1", http_port(v6),
                                "GET /moon/800.jpg HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    http_stop(v6);
    for (const char *bad : {"localhost", "127.0.0.300", "", "::g"}) {
        error.clear();
        EXPECT_EQ(http_start(bad, 0, &store, &error), nullptr) << bad;
        EXPECT_NE(error.find("address"), std::string::npos) << bad;
    }
}

// Dates in each of the three forms HTTP allows are read; anything else,
// a field out of its range included, is no date.
TEST(Http, DatesInEveryForm)
{
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    struct Case {
        const char *text;
        time_t when;  // -1: not a date
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Fri, 14 Nov 2025 22:13:20 GMT", 1763158400},
        {"Tue, 29 Feb 2028 00:00:00 GMT", 1835395200},
        {"Thu, 31 Dec 1998 23:59:60 GMT", 915148800},  // a leap second
        {"Thu Nov 14 22:13:20 2023", 1700000000},
        // Two-digit years are at most 50 years ahead.
        {"Tuesday, 14-Nov-23 22:13:20 GMT", 1700000000},
        {"Fri, 01 Jan 2100 -1:-1:-1 GMT", -1},
        {"Fri, 01 Jan 2100 0:0:0 GMT", -1},
        {"Sun, 6 Nov 1994 08:49:37 GMT", -1},
        {"Sun, 06 Nov 94 08:49:37 GMT", -1},
        {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
        {"Sun, 06 Nov 1994 08:60:00 GMT", -1},
        {"Sun, 06 Nov 1994 08:49:61 GMT", -1},
        {"Sun, 31 Nov 1994 08:49:37 GMT", -1},
        {"Mon, 29 Feb 2100 08:49:37 GMT", -1},
        {"Sun, 00 Nov 1994 08:49:37 GMT", -1},
        {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
        {"Sun, 06 Foo 1994 08:49:37 GMT", -1},
        {"Sun, 06 nov 1994 08:49:37 GMT", -1},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", -1},
        {"Sun, 06 Nov 1994 08:49:37 GMT junk", -1},
        {" Sun, 06 Nov 1994 08:49:37 GMT", -1},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", -1},
        {"Sun, 06-Nov-94 08:49:37 GMT", -1},
        {"Sun Nov 6 08:49:37 1994", -1},
        {"Sun Nov  6 08:49:37 1994 GMT", -1},
        {"Sun Nov 31 08:49:37 1994", -1},
        {"+1, 06 Nov 1994 08:49:37 GMT", -1},
        {"", -1},
    };
    for (const Case &c : cases) {
        time_t t = -1;
        bool read = parse_http_date(c.text, &t);
        EXPECT_EQ(read, c.when != -1) << c.text;
        if (read) {
            EXPECT_EQ(t, c.when) << c.text;
        }
    }
}

// If-None-Match: "*" alone, or a list of tags compared weakly; a value
// that is neither matches nothing.
TEST(Http, EntityTagLists)
{
    const std::string tag = "\"1-3\"";
    struct Case {
        const char *value;
        bool matches;
    } cases[] = {
        {"\"1-3\"", true},
        {"W/\"1-3\"", true},
        {"\"a\", \"1-3\"", true},
        {"\"a\",\"1-3\" ,", true},
        {" , \"1-3\"", true},
        {"*", true},
        {" * ", true},
        {"\"a,b\", \"1-3\"", true},
        {"\"other\"", false},
        {"\"1-3", false},
        {"1-3", false},
        {"w/\"1-3\"", false},
        {"W/ \"1-3\"", false},
        {"W/\"zz\", *", false},
        {"*, \"1-3\"", false},
        {"\"1-3\" \"a\"", false},
        {"\"1 3\", \"1-3\"", false},
        {"\"a\"x, \"1-3\"", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(etag_matches(c.value, tag), c.matches) << c.value;
}

// HTTP/1.1 keeps the connection: requests one after the other on it are all
// answered, and nothing tells the client to close.
TEST_F(HttpTest, AnswersSeveralRequestsOnOneConnection)
{
    HttpConnection c("127.0.0.1", port);
    ASSERT_TRUE(c.is_open());
    const std::string moon = "/moon/800.jpg";
    const EncodedPicture *pic = find_picture(*frames, moon);
    ASSERT_NE(pic, nullptr);
    const std::string etag = pic->etag;
    const std::string body(pic->jpeg.begin(), pic->jpeg.end());
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(c.send("GET " + moon + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) << "request " << i;
        HttpReply r = c.next_reply();
        ASSERT_EQ(r.status, 200) << "request " << i;
        EXPECT_EQ(r.body, body) << "request " << i;
        EXPECT_EQ(r.headers.count("connection"), 0u) << r.headers["connection"];
    }
    ASSERT_TRUE(c.send("GET " + moon + " HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-None-Match: " + etag + "\r\n\r\n"));
    EXPECT_EQ(c.next_reply().status, 304);
    EXPECT_FALSE(c.closed_by_server(100));
}

// Requests sent together, before any answer, are answered in their order,
// whatever each answer is.
TEST_F(HttpTest, AnswersPipelinedRequestsInOrder)
{
    struct Case {
        std::string method, path, extra;
        int status;
    };
    const std::string merc_tag = find_picture(*frames, "/earth/mercator/1600.jpg")->etag;
    const std::vector<Case> cases = {
        {"GET", "/moon/800.jpg", "", 200},
        {"HEAD", "/earth/peters/1600.jpg", "", 200},
        {"GET", "/nothing", "", 404},
        {"GET", "/earth/mercator/1600.jpg", "If-None-Match: " + merc_tag + "\r\n", 304},
        {"GET", "/earth/rectangular/1600.jpg", "", 200},
    };
    for (size_t split : {size_t(0), size_t(1)}) {
        HttpConnection c("127.0.0.1", port);
        ASSERT_TRUE(c.is_open());
        std::string all;
        for (const Case &k : cases)
            all += k.method + " " + k.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + k.extra + "\r\n";
        // In one write, and byte by byte across the request boundaries.
        if (split == 0) {
            ASSERT_TRUE(c.send(all));
        } else {
            for (char ch : all)
                ASSERT_TRUE(c.send(std::string(1, ch)));
        }
        for (const Case &k : cases) {
            HttpReply r = c.next_reply(k.method == "HEAD");
            ASSERT_EQ(r.status, k.status) << k.method << " " << k.path << (split ? " (bytewise)" : "");
            const EncodedPicture *pic = find_picture(*frames, k.path);
            if (k.status == 200) {
                ASSERT_NE(pic, nullptr);
                EXPECT_EQ(r.headers["etag"], pic->etag) << k.path;
                EXPECT_EQ(r.headers["content-length"], std::to_string(pic->jpeg.size())) << k.path;
                if (k.method == "GET") {
                    EXPECT_EQ(r.body, std::string(pic->jpeg.begin(), pic->jpeg.end())) << k.path;
                }
            }
        }
        EXPECT_FALSE(c.closed_by_server(100));
    }
}

// Counts the connections the server has closed, once it has closed at
// least `expected` or five seconds have passed (it drops refused ones as it
// gets to them), and once more a little later, to see no more go.
static size_t count_closed(std::vector<std::unique_ptr<HttpConnection>> &conns, size_t expected)
{
    auto count = [&] {
        size_t closed = 0;
        for (auto &c : conns)
            closed += c->closed_by_server(0);
        return closed;
    };
    for (int i = 0; i < 50 && count() < expected; i++)
        usleep(100000);
    usleep(300000);
    return count();
}

// Hundreds of clients from one address trickling header lines hold at most
// their address's share of connections; a client from another address is
// answered at once all the while.
TEST(Http, SlowClientsFromOneAddressDoNotStarveOthers)
{
    // 400 descriptors here and the server's: more than some default limits.
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_cur < 2048 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 2048);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    FrameStore store;
    auto frames = make_frames(32, 32, 4, 1700000000);
    publish_frames(&store, frames);
    HttpLimits limits;
    std::string error;
    HttpServer *server = http_start("127.0.0.1", 0, &store, &error, limits);
    ASSERT_NE(server, nullptr) << error;
    const int port = http_port(server);
    std::vector<std::unique_ptr<HttpConnection>> slow;
    for (int i = 0; i < 400; i++) {
        slow.push_back(std::make_unique<HttpConnection>("127.0.0.1", port));
        ASSERT_TRUE(slow.back()->is_open()) << "connection " << i;
        slow.back()->send("GET /moon/800.jpg HTTP/1.1\r\n");
    }
    EXPECT_EQ(count_closed(slow, 400 - limits.per_address), 400 - limits.per_address);
    const std::string body(find_picture(*frames, "/moon/800.jpg")->jpeg.begin(),
                           find_picture(*frames, "/moon/800.jpg")->jpeg.end());
    for (int round = 0; round < 4; round++) {
        for (auto &c : slow)
            c->send("X-Slow-" + std::to_string(round) + ": 1\r\n");
        HttpConnection probe("127.0.0.1", port, "127.0.0.2");
        ASSERT_TRUE(probe.is_open()) << "round " << round;
        ASSERT_TRUE(probe.send("GET /moon/800.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        // Far from the stall the trickling clients could cause (for ever).
        HttpReply r = probe.next_reply(false, 3000);
        EXPECT_EQ(r.status, 200) << "round " << round;
        EXPECT_EQ(r.body, body) << "round " << round;
        usleep(300000);
    }
    slow.clear();
    http_stop(server);
}

// The deadline for a request's headers counts from connecting, or from the
// end of the previous answer, not from the last byte: a client sending a
// header line every few hundred milliseconds is cut off all the same, while
// clients that send whole requests keep their connection.
TEST(Http, LateRequestHeadersAreCutOff)
{
    FrameStore store;
    publish_frames(&store, make_frames(32, 32, 5, 1700000000));
    HttpLimits limits;
    limits.header_seconds = 2;
    std::string error;
    HttpServer *server = http_start("127.0.0.1", 0, &store, &error, limits);
    ASSERT_NE(server, nullptr) << error;
    const int port = http_port(server);
    const std::string whole = "GET /moon/800.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (bool after_answer : {false, true}) {
        HttpConnection slow("127.0.0.1", port), prompt("127.0.0.1", port);
        ASSERT_TRUE(slow.is_open() && prompt.is_open());
        if (after_answer) {
            ASSERT_TRUE(slow.send(whole));
            ASSERT_EQ(slow.next_reply().status, 200);
        }
        slow.send("GET /moon/800.jpg HTTP/1.1\r\n");
        auto start = std::chrono::steady_clock::now();
        bool cut = false;
        // Trickles for up to 12 s, far beyond the 2 s deadline.
        for (int i = 0; i < 40 && !cut; i++) {
            slow.send("X-Trickle: " + std::to_string(i) + "\r\n");
            if (i % 3 == 0) {
                ASSERT_TRUE(prompt.send(whole)) << i;
                EXPECT_EQ(prompt.next_reply().status, 200) << i;
            }
            cut = slow.closed_by_server(300);
        }
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(cut) << (after_answer ? "after an answer" : "from the start");
        EXPECT_GE(took, 1.0) << "cut off before the deadline";
        EXPECT_LT(took, 8.0);
        EXPECT_FALSE(prompt.closed_by_server(0)) << "a prompt client lost its connection";
    }
    http_stop(server);
}

// Every request shape of the shared table, valid and invalid, a group at a
// time: the answers in order and nothing more, the connection kept (and
// serving a next request) or closed as the row says, a closing answer
// saying so, and the picture a 200 carries, whole. Requests that two HTTP
// parsers could frame differently, or that hide a NUL or a control byte,
// are refused and closed, so nothing sent after them is taken for another
// request; the strictness refuses nothing a plain client sends.
class RequestShapes : public HttpTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(RequestShapes, AnsweredAsTheTableSays)
{
    const std::string etag = find_picture(*frames, "/moon/800.jpg")->etag;
    int rows = 0;
    for (const RequestShape &row : request_shapes()) {
        if (row.group != GetParam())
            continue;
        rows++;
        SCOPED_TRACE(row.what);
        HttpConnection conn("127.0.0.1", port);
        ASSERT_TRUE(conn.is_open());
        ShapeOutcome got = send_shape(conn, row, etag, row.ours, true);
        EXPECT_EQ(got.statuses, row.ours);
        if (row.after == After::closed) {
            EXPECT_TRUE(got.closed) << "still open";
            if (got.last.status != 0) {
                EXPECT_EQ(got.last.headers["connection"], "close");
            }
        } else {
            EXPECT_FALSE(got.closed);
            ASSERT_TRUE(conn.send("GET /moon/800.jpg HTTP/1.1\r\nHost: a\r\n\r\n"));
            EXPECT_EQ(conn.next_reply().status, 200) << "the next request";
        }
        if (row.header) {
            std::string h = row.header;
            size_t colon = h.find(": ");
            EXPECT_EQ(got.last.headers[h.substr(0, colon)], h.substr(colon + 2));
        }
        if (row.body) {
            EXPECT_NE(got.last.body.find(row.body), std::string::npos) << got.last.body;
        }
        if (row.serves) {
            const EncodedPicture *pic = find_picture(*frames, row.serves);
            ASSERT_NE(pic, nullptr) << row.serves;
            EXPECT_EQ(got.last.headers["etag"], pic->etag);
            EXPECT_EQ(got.last.headers["content-length"], std::to_string(pic->jpeg.size()));
            if (row.request.compare(0, 5, "HEAD ") == 0) {
                EXPECT_EQ(got.last.body, "");
            } else {
                EXPECT_EQ(got.last.body, std::string(pic->jpeg.begin(), pic->jpeg.end()));
            }
        }
    }
    EXPECT_GT(rows, 0);
}

INSTANTIATE_TEST_SUITE_P(Http, RequestShapes, ::testing::ValuesIn(request_shape_groups()),
                         [](const auto &info) { return info.param; });

// No request body is ever waited for: a body announced on GET is refused
// at once, one announced on another method is refused unread, and either
// connection is closed within a couple of seconds however slowly the
// client goes on sending the body.
TEST_F(HttpTest, TrickledBodiesHoldNothing)
{
    struct Case {
        const char *what;
        std::string head;
        int status;
    } cases[] = {
        {"GET with a length", "GET /moon/800.jpg HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000\r\n\r\n", 400},
        {"GET chunked", "GET /moon/800.jpg HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"POST with a length", "POST /moon/800.jpg HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000000\r\n\r\n", 405},
        {"POST chunked", "POST /moon/800.jpg HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", 405},
    };
    for (const Case &c : cases) {
        HttpConnection conn("127.0.0.1", port);
        ASSERT_TRUE(conn.send(c.head)) << c.what;
        auto start = std::chrono::steady_clock::now();
        HttpReply r = conn.next_reply(false, 3000);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_TRUE(conn.closed_by_server(3000)) << c.what << ": no end of the answer's stream";
        // The server reads on for a while, then lets go of the socket: a
        // send after that fails. Trickles for up to 8 s; it lets go after 2.
        bool let_go = false;
        for (int i = 0; i < 80 && !let_go; i++) {
            let_go = !conn.send(std::string(10, 'b'));
            usleep(100000);
        }
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(let_go) << c.what;
        EXPECT_GT(took, 1.0) << c.what << ": closed before the client could read the answer";
        EXPECT_LT(took, 5.0) << c.what;
    }
}

// A client pipelining thousands of requests without reading is answered
// in order as it reads, a little at a time, while another client is
// answered at once meanwhile.
TEST_F(HttpTest, PipelinedFloodIsAnsweredInOrder)
{
    const std::string paths[] = {"/moon/800.jpg", "/earth/peters/1600.jpg", "/nothing"};
    const int count = 3000;
    HttpConnection flood("127.0.0.1", port);
    ASSERT_TRUE(flood.is_open());
    std::thread sender([&] {
        std::string batch;
        for (int i = 0; i < count; i++) {
            batch += "GET " + paths[i % 3] + " HTTP/1.1\r\nHost: a\r\n\r\n";
            if (batch.size() > 4096 || i == count - 1) {
                if (!flood.send(batch))
                    return;
                batch.clear();
            }
        }
    });
    usleep(300000);  // the flood's answers fill the socket buffers meanwhile
    for (int i = 0; i < 3; i++) {
        auto start = std::chrono::steady_clock::now();
        HttpReply r = http_request(port, "GET", "/moon/800.jpg");
        EXPECT_EQ(r.status, 200);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
    }
    int in_order = 0;
    for (int i = 0; i < count; i++) {
        HttpReply r = flood.next_reply();
        const EncodedPicture *pic = find_picture(*frames, paths[i % 3]);
        bool right = pic ? r.status == 200 && r.headers["etag"] == pic->etag : r.status == 404;
        if (!right) {
            ADD_FAILURE() << "answer " << i << ": status " << r.status;
            break;
        }
        in_order++;
    }
    sender.join();
    EXPECT_EQ(in_order, count);
}

static int connect_unix(const std::string &path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits up to 5 s for some bytes of an answer and reads up to `want` of them.
static size_t read_some(int fd, size_t want)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1)
        return 0;
    std::string buf(want, '\0');
    const ssize_t k = recv(fd, &buf[0], want, 0);
    return k > 0 ? static_cast<size_t>(k) : 0;
}

struct SendCase {
    const char *name;
    bool own_socket;  // the user's own UNIX domain socket, else TCP
};

static void PrintTo(const SendCase &k, std::ostream *os)
{
    *os << k.name;
}

class WholePictures : public ::testing::TestWithParam<SendCase> {};

// Big pictures reach curl byte for byte over TCP and the user's own socket;
// clients that leave in the middle of one (their answers waiting for room)
// end only their own connection, and the server goes on answering.
TEST_P(WholePictures, ReachCurlWholeAndOutliveClientsThatLeave)
{
    const SendCase &k = GetParam();
    lumara_test::TempDir dir("lumara-whole");
    FrameStore store;
    auto frames = make_frames(900, 700, 12, 1700000000);
    publish_frames(&store, frames);

    std::string error;
    HttpServer *server = nullptr;
    const std::string socket_path = dir.path + "/own.sock";
    if (k.own_socket) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << socket_path;
        ASSERT_EQ(listen(fd, 64), 0);
        server = http_serve_socket(fd, &store, &error);
    } else {
        server = http_start("127.0.0.1", 0, &store, &error);
    }
    ASSERT_NE(server, nullptr) << error;
    const int port = k.own_socket ? 0 : http_port(server);
    const std::string path = "/earth/hemisphere/1600.jpg";
    const EncodedPicture *pic = find_picture(*frames, path);
    ASSERT_GT(pic->jpeg.size(), 200000u) << "too small to be sent in pieces";

    auto fetch = [&](int round) {
        const std::string where = k.own_socket ? "--unix-socket '" + socket_path + "' 'http://localhost"
                                               : "'http://127.0.0.1:" + std::to_string(port);
        std::string out;
        ASSERT_EQ(run_command("curl -q -sS --max-time 10 -o '" + dir.path + "/body' " + where + path + "'", &out), 0)
            << out << " (round " << round << ")";
        std::vector<unsigned char> body;
        ASSERT_TRUE(read_file(dir.path + "/body", &body));
        EXPECT_TRUE(std::equal(body.begin(), body.end(), pic->jpeg.begin(), pic->jpeg.end()))
            << body.size() << " bytes of " << pic->jpeg.size() << " (round " << round << ")";
    };
    fetch(0);
    std::string requests;
    for (int i = 0; i < 12; i++)
        requests += "GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n";
    for (int round = 1; round <= 4; round++) {
        for (int i = 0; i < 4; i++) {
            const int fd = k.own_socket ? connect_unix(socket_path) : http_connect("127.0.0.1", port);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
            EXPECT_GT(read_some(fd, 4096), 0u);
            close(fd);
        }
        fetch(round);
    }
    http_stop(server);
}

INSTANTIATE_TEST_SUITE_P(Http, WholePictures,
                         ::testing::Values(SendCase{"Tcp", false}, SendCase{"OwnSocket", true}),
                         [](const ::testing::TestParamInfo<SendCase> &info) { return std::string(info.param.name); });

// A client that asks for big answers and stops reading them is dropped once
// it has taken nothing for the answer-silence limit, not held for ever.
TEST(Http, ClientThatStopsReadingIsDropped)
{
    FrameStore store;
    auto frames = make_frames(900, 700, 9, 1700000000);
    publish_frames(&store, frames);
    HttpLimits limits;
    limits.idle_seconds = 1;
    std::string error;
    HttpServer *server = http_start("127.0.0.1", 0, &store, &error, limits);
    ASSERT_NE(server, nullptr) << error;
    const std::string path = "/earth/hemisphere/1600.jpg";
    const size_t size = find_picture(*frames, path)->jpeg.size();
    const int asked = 60;
    HttpConnection c("127.0.0.1", http_port(server));
    std::string requests;
    for (int i = 0; i < asked; i++)
        requests += "GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_TRUE(c.send(requests));
    usleep(3500000);
    int whole = 0;
    while (c.next_reply(false, 2000).status == 200)
        whole++;
    EXPECT_TRUE(c.closed_by_server(0));
    EXPECT_LT(whole, asked) << size << "-byte answers";
    http_stop(server);
}

// Readers that ask for big answers and take them too slowly to finish
// cannot hold every place either: once every connection is such a reader,
// the one whose answer has been under way longest is closed to make room
// after the header time, long before its answer-silence limit.
TEST(Http, SlowReadersDoNotHoldEveryPlace)
{
    FrameStore store;
    auto frames = make_frames(900, 700, 10, 1700000000);
    publish_frames(&store, frames);
    HttpLimits limits;
    limits.connections = 8;
    limits.header_seconds = 2;
    std::string error;
    HttpServer *server = http_start("127.0.0.1", 0, &store, &error, limits);
    ASSERT_NE(server, nullptr) << error;
    const int port = http_port(server);
    std::string requests;
    for (int i = 0; i < 40; i++)
        requests += "GET /earth/hemisphere/1600.jpg HTTP/1.1\r\nHost: a\r\n\r\n";
    std::vector<std::unique_ptr<HttpConnection>> readers;
    for (unsigned i = 0; i < limits.connections; i++) {
        readers.push_back(std::make_unique<HttpConnection>("127.0.0.1", port));
        ASSERT_TRUE(readers.back()->send(requests)) << i;
    }
    usleep(300000);
    auto start = std::chrono::steady_clock::now();
    HttpConnection prompt("127.0.0.1", port, "127.0.0.2");
    ASSERT_TRUE(prompt.send("GET /moon/800.jpg HTTP/1.1\r\nHost: a\r\n\r\n"));
    HttpReply r = prompt.next_reply(false, 8000);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 200);
    // The readers' answer-silence limit is 15 s; the header time 2 s.
    EXPECT_LT(took, 6.0);
    size_t closed = 0;
    for (auto &c : readers) {
        while (c->next_reply(false, 200).status == 200) {
        }
        closed += c->closed_by_server(0);
    }
    EXPECT_GE(closed, 1u) << "no reader was closed to make room";
    http_stop(server);
}

// Clients that keep a steady stream of pipelined requests coming, and read
// the answers as fast as they come, get their turn like everyone else:
// they do not keep the server's threads to themselves.
TEST_F(HttpTest, GreedyPipelinersShareTheThreads)
{
    const std::string request = "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n";
    std::string batch;
    while (batch.size() < 65536)
        batch += request;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<HttpConnection>> greedy;
    for (int i = 0; i < 3; i++) {
        greedy.push_back(std::make_unique<HttpConnection>("127.0.0.1", port));
        HttpConnection *c = greedy.back().get();
        ASSERT_TRUE(c->is_open());
        threads.emplace_back([c, &batch, &stop] {
            while (!stop && c->send(batch)) {
            }
        });
        int fd = c->descriptor();
        threads.emplace_back([fd, &stop] {
            char buf[65536];
            while (!stop && recv(fd, buf, sizeof buf, 0) > 0) {
            }
        });
    }
    usleep(300000);
    for (int i = 0; i < 5; i++) {
        auto start = std::chrono::steady_clock::now();
        HttpReply r = http_request(port, "GET", "/moon/800.jpg");
        EXPECT_EQ(r.status, 200) << i;
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0) << i;
    }
    stop = true;
    for (auto &c : greedy)
        shutdown(c->descriptor(), SHUT_RDWR);
    for (std::thread &t : threads)
        t.join();
}

static double cpu_seconds()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Out of descriptors, with clients waiting in the backlog, the server waits
// for one to come free instead of spinning on the backlog, and serves
// again once there is one.
TEST(Http, OutOfDescriptorsDoesNotSpin)
{
    FrameStore store;
    publish_frames(&store, make_frames(32, 32, 11, 1700000000));
    std::string error;
    HttpServer *server = http_start("127.0.0.1", 0, &store, &error);
    ASSERT_NE(server, nullptr) << error;
    const int port = http_port(server);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lowest free descriptor tells how many are in use (near enough).
    int probe = dup(0);
    ASSERT_GE(probe, 0);
    close(probe);
    struct rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(probe) + 4;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> waiting;
    for (int fd; (fd = http_connect("127.0.0.1", port)) >= 0;)
        waiting.push_back(fd);
    ASSERT_FALSE(waiting.empty());
    for (int fd : waiting)
        send(fd, "GET /moon/800.jpg HTTP/1.1\r\nHost: a\r\n\r\n", 39, MSG_NOSIGNAL);
    usleep(200000);
    double before = cpu_seconds();
    usleep(1000000);
    double used = cpu_seconds() - before;
    for (int fd : waiting)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_LT(used, 0.3) << "seconds of CPU in one second out of descriptors";
    auto start = std::chrono::steady_clock::now();
    HttpReply r = http_request(port, "GET", "/moon/800.jpg");
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
    http_stop(server);
}
