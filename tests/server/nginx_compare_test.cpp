// The request shapes of request_shapes.cpp that nginx is compared on, about
// 90 valid and invalid, sent the same way in the same run to lumara-server's
// HTTP layer and to Debian's nginx serving the same files on loopback, each
// with the answers both must give; where the two differ on purpose, the row
// says why.
#include "encode.h"
#include "http.h"
#include "http_client.h"
#include "request_shapes.h"
#include "server_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace lumara;

namespace {

// Both sides take their modification time from this: the FrameSet directly, nginx through the
// files' timestamps. Changing it in one place keeps date-based requests comparable.
const time_t kModified = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

std::shared_ptr<FrameSet> frames_for_comparison()
{
    auto f = std::make_shared<FrameSet>();
    f->modified = kModified;
    unsigned k = 0;
    for (const PictureDef &pic : standard_pictures()) {
        Image img;
        img.width = 32;
        img.height = 24;
        // k is raised only at the etag below, so picture 0 is filled with 0, picture 1 with 40,
        // picture 2 with 80. The cast wraps modulo 256, so picture 7 would get 280 - 256 = 24.
        img.rgb.assign(static_cast<size_t>(img.width) * img.height * 3, static_cast<uint8_t>(40 * k));
        EncodedPicture p;
        p.path = pic.path;
        std::string error;
        EXPECT_TRUE(encode_jpeg(img, kJpegQuality, &p.jpeg, &error)) << error;
        p.etag = "\"cmp-" + std::to_string(k++) + "\"";
        f->pictures.push_back(std::move(p));
    }
    return f;
}

// Binding to port 0 makes the kernel pick an unused port, which getsockname reads back. The result
// is 0 if either call fails.
int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0
        && getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    // Closed before returning so that nginx can bind the number itself.
    close(fd);
    return port;
}

bool write_bytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first so the file is closed even after a short write. Its result counts too,
    // since buffered bytes may fail only when flushed here.
    return std::fclose(f) == 0 && ok;
}

// nginx serving the pictures' files (with the frames' modification time)
// from a directory of its own, on a free loopback port.
class Nginx {
public:
    // Returns only once nginx answers or has been given up on. Every failure leaves port_ at 0,
    // which the test checks, as a constructor has no result to return.
    explicit Nginx(const FrameSet &frames)
    {
        dir_ = make_temp_dir();
        for (const EncodedPicture &p : frames.pictures) {
            std::string path = dir_ + "/www" + p.path;
            std::string out;
            // For /moon/800.jpg the cut at the last slash leaves dir_/www/moon, the folder the
            // file needs.
            run_command("mkdir -p '" + path.substr(0, path.rfind('/')) + "'", &out);
            if (!write_bytes(path, p.jpeg))
                return;
            // Access time, then modification time. Set after the write, which would otherwise move
            // the modification time to now.
            struct timespec times[2] = {{kModified, 0}, {kModified, 0}};
            utimensat(AT_FDCWD, path.c_str(), times, 0);
        }
        port_ = free_port();
        // Like lumara-server, nginx answers 304 to a date at or after the
        // modification, and takes 16 KiB of request line and fields.
        std::string conf = std::string(getuid() == 0 ? "user root;\n" : "")
                           + "daemon off;\nworker_processes 1;\npid " + dir_ + "/nginx.pid;\n"
                           + "error_log " + dir_ + "/error.log;\nevents { worker_connections 64; }\n"
                           + "http {\n  access_log off;\n  client_body_temp_path " + dir_ + "/tmp;\n"
                           + "  types { image/jpeg jpg; }\n  if_modified_since before;\n"
                           + "  large_client_header_buffers 4 16k;\n"
                           + "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n    root "
                           + dir_ + "/www;\n  }\n}\n";
        std::vector<uint8_t> bytes(conf.begin(), conf.end());
        if (!write_bytes(dir_ + "/nginx.conf", bytes))
            return;
        std::string out;
        run_command("chmod -R a+rX '" + dir_ + "'", &out);
        // With "daemon off" nginx stays in the foreground, so pid_ remains the process that the
        // destructor signals and reaps.
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            std::string e = dir_ + "/error.log", p = dir_, c = dir_ + "/nginx.conf";
            execlp("nginx", "nginx", "-e", e.c_str(), "-p", p.c_str(), "-c", c.c_str(), nullptr);
            // Reached only if execlp fails. _exit skips the exit handlers and stdio buffers copied
            // from the test process.
            _exit(127);
        }
        // Up to 100 tries with 50 ms between them, about 5 seconds of sleep. A 200 shows that the
        // configuration, the port and the files all work.
        for (int i = 0; i < 100; i++) {
            HttpReply r = http_request(port_, "GET", frames.pictures[0].path);
            if (r.status == 200)
                return;
            usleep(50000);
        }
        port_ = 0;
    }
    ~Nginx()
    {
        // The check matters: pid_ is -1 if nothing was forked, and kill(-1) would signal every
        // process this user may signal. Waiting before remove_tree keeps nginx from using the
        // folder while it is deleted.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        remove_tree(dir_);
    }
    int port() const { return port_; }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace

TEST(NginxComparison, RequestShapesAnsweredAsTheTableSays)
{
    FrameStore store;
    auto frames = frames_for_comparison();
    publish_frames(&store, frames);
    std::string error;
    HttpServer *ours = http_start("127.0.0.1", 0, &store, &error);
    ASSERT_NE(ours, nullptr) << error;
    Nginx nginx(*frames);
    ASSERT_GT(nginx.port(), 0) << "nginx did not start";
    struct Server {
        const char *name;
        int port;
        std::string etag;
    } servers[] = {{"lumara-server", http_port(ours), ""}, {"nginx", nginx.port(), ""}};
    for (Server &s : servers) {
        // Each server makes its own etag, so shapes that quote one must be sent the value that
        // server gave out.
        s.etag = http_request(s.port, "GET", "/moon/800.jpg").headers["etag"];
        ASSERT_FALSE(s.etag.empty()) << s.name;
    }
    size_t compared = 0;
    int differ = 0;
    for (const RequestShape &row : request_shapes()) {
        if (!row.nginx)
            continue;
        // The std::string makes this compare text, not pointers. Equal answers with a reason fail,
        // as do different answers without one.
        compared++;
        // A difference on purpose says why; an answer alike says nothing.
        EXPECT_EQ(std::string(row.ours) != row.nginx, row.why != nullptr) << row.what;
        // Both at once: each waits a little for answers that should not come.
        ShapeOutcome got[2];
        // Each call writes only its own element of got, so the two threads need no lock; the join
        // comes before any reading.
        auto send_to = [&](int i) {
            HttpConnection c("127.0.0.1", servers[i].port);
            if (c.is_open())
                got[i] = send_shape(c, row, servers[i].etag, i == 0 ? row.ours : row.nginx, i == 0);
        };
        std::thread other(send_to, 1);
        send_to(0);
        other.join();
        for (int i = 0; i < 2; i++) {
            const char *expected = i == 0 ? row.ours : row.nginx;
            EXPECT_EQ(got[i].statuses, expected) << servers[i].name << ": " << row.what;
            if (row.header) {
                std::string h = row.header;
                size_t colon = h.find(": ");
                // The row's header must contain ": ". For "allow: GET" colon is 5, giving the name
                // "allow" and the value from index 7.
                EXPECT_EQ(got[i].last.headers[h.substr(0, colon)], h.substr(colon + 2))
                    << servers[i].name << ": " << row.what;
            }
        }
        // Closing and body text are checked for lumara-server alone; nginx is held to the statuses
        // and the header.
        EXPECT_EQ(got[0].closed, row.after == After::closed) << "lumara-server: " << row.what;
        if (row.body) {
            EXPECT_NE(got[0].last.body.find(row.body), std::string::npos)
                << "lumara-server: " << row.what << ": " << got[0].last.body;
        }
        differ += row.why != nullptr;
        std::printf("%-52s %-9s %-9s %s\n", row.what, got[0].statuses.c_str(), got[1].statuses.c_str(),
                    row.why ? row.why : "");
    }
    // Guards against a table that lost its nginx answers, where the loop would skip the rows and
    // pass.
    EXPECT_GE(compared, 80u);
    std::printf("%zu shapes, %d answered differently on purpose\n", compared, differ);
    http_stop(ours);
}
