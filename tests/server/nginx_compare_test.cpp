// About 90 request shapes, valid and invalid, sent the same way in the same
// run to lumara-server's HTTP layer and to Debian's nginx serving the same
// files on loopback, each with the answers both must give. Where the two
// answer differently on purpose, the row says why in a word:
//   smuggling  a shape two parsers could frame differently; refused so that
//              no proxy in front can take part of it for another request
//   body       no request here takes a body, so none is read or skipped
//   limits     lumara-server's own limits on a request's size and fields
//   grammar    HTTP's grammar taken to the letter
//   case       methods are case-sensitive: "get" is some other method
#include "encode.h"
#include "http.h"
#include "http_client.h"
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
    close(fd);
    return port;
}

bool write_bytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// nginx serving the pictures' files (with the frames' modification time)
// from a directory of its own, on a free loopback port.
class Nginx {
public:
    explicit Nginx(const FrameSet &frames)
    {
        dir_ = make_temp_dir();
        for (const EncodedPicture &p : frames.pictures) {
            std::string path = dir_ + "/www" + p.path;
            std::string out;
            run_command("mkdir -p '" + path.substr(0, path.rfind('/')) + "'", &out);
            if (!write_bytes(path, p.jpeg))
                return;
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
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            std::string e = dir_ + "/error.log", p = dir_, c = dir_ + "/nginx.conf";
            execlp("nginx", "nginx", "-e", e.c_str(), "-p", p.c_str(), "-c", c.c_str(), nullptr);
            _exit(127);
        }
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

enum class After { kept, closed, either };

struct Shape {
    const char *what;
    std::string request;  // "{etag}": the entity tag the server gave the moon
    const char *ours;     // the statuses of the answers, in order
    const char *nginx;
    const char *why;      // where the two differ on purpose
    After after = After::closed;
    // Sent in two pieces, the first this long, this far apart; -1: byte by
    // byte.
    long split = 0;
    int pause_ms = 50;
    const char *header = nullptr;  // "name: value" the last answer carries
    const char *body = nullptr;    // words lumara-server's last answer says
};

std::string with_tag(std::string request, const std::string &etag)
{
    for (size_t at; (at = request.find("{etag}")) != std::string::npos;)
        request.replace(at, 6, etag);
    return request;
}

struct Outcome {
    std::string statuses;
    HttpReply last;
    bool closed = false;
};

Outcome send_shape(int port, const Shape &s, const std::string &request, size_t answers, bool watch_close)
{
    Outcome o;
    HttpConnection c("127.0.0.1", port);
    if (!c.is_open())
        return o;
    if (s.split < 0) {
        for (char ch : request)
            c.send(std::string(1, ch));
    } else if (s.split > 0) {
        c.send(request.substr(0, static_cast<size_t>(s.split)));
        usleep(s.pause_ms * 1000);
        c.send(request.substr(static_cast<size_t>(s.split)));
    } else {
        c.send(request);
    }
    const bool head = request.compare(0, 5, "HEAD ") == 0;
    // The answers expected, then a short look for any more.
    for (size_t i = 0; i <= answers; i++) {
        HttpReply r = c.next_reply(head, i < answers ? 3000 : 100);
        if (r.status == 0)
            break;
        o.statuses += (o.statuses.empty() ? "" : " ") + std::to_string(r.status);
        o.last = r;
    }
    if (o.statuses.empty())
        o.statuses = "-";
    if (watch_close)
        o.closed = c.closed_by_server(s.after == After::closed ? 3000 : 100);
    return o;
}

size_t count_answers(const char *statuses)
{
    size_t n = 0;
    for (const char *p = statuses; *p; p++)
        n += *p != ' ' && (p == statuses || p[-1] == ' ') && *p != '-';
    return n;
}

std::string fields(int n)
{
    std::string f;
    for (int i = 0; i < n; i++)
        f += "X-F" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    return f;
}

std::string padded(size_t size)
{
    std::string start = "GET /moon/800.jpg HTTP/1.1\r\nHost: a\r\nX-Pad: ";
    return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

std::vector<Shape> shapes()
{
    const std::string get = "GET /moon/800.jpg HTTP/1.1\r\n";
    const std::string whole = get + "Host: a\r\n\r\n";
    const std::string hidden = "GET /earth/mercator/1600.jpg HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string bare_lf = "GET /earth/mercator/1600.jpg HTTP/1.1\nHost: a\n\n";
    const std::string nul(1, '\0');
    const std::string long_line = "GET /" + std::string(16383 - 14, 'a') + " HTTP/1.1";  // 16383 bytes
    const After kept = After::kept, closed = After::closed;
    const char *same = nullptr;
    return {
        // Plain requests.
        {"GET a picture", whole, "200", "200", same, kept},
        {"HEAD a picture", "HEAD /earth/peters/1600.jpg HTTP/1.1\r\nHost: a\r\n\r\n", "200", "200", same, kept},
        {"unknown path", "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n", "404", "404", same, kept},
        {"query", "GET /moon/800.jpg?t=1 HTTP/1.1\r\nHost: a\r\n\r\n", "200", "200", same, kept},
        {"escaped path", "GET /moon/800%2Ejpg HTTP/1.1\r\nHost: a\r\n\r\n", "200", "200", same, kept},
        {"POST", "POST /moon/800.jpg HTTP/1.1\r\nHost: a\r\n\r\n", "405", "405", same, closed},
        {"PUT", "PUT /moon/800.jpg HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", "405", "405", same, closed},
        {"DELETE", "DELETE /moon/800.jpg HTTP/1.1\r\nHost: a\r\n\r\n", "405", "405", same, closed},
        {"lower-case method", "get /moon/800.jpg HTTP/1.1\r\nHost: a\r\n\r\n", "405", "400", "case", closed},
        {"empty line before", "\r\n" + whole, "200", "200", same, kept},
        {"names in any case", get + "hOsT: a\r\n\r\n", "200", "200", same, kept},
        {"white space and high bytes in values", get + "Host:a\r\nX-Name: \tcaf\xc3\xa9 \t\r\nX-Empty:\r\n\r\n",
         "200", "200", same, kept},
        {"Content-Length: 0", get + "Host: a\r\nContent-Length: 0\r\n\r\n", "200", "200", same, kept},
        {"close among other tokens", get + "Host: a\r\nConnection: foo, Close\r\n\r\n", "200", "200", same, closed},
        {"sent byte by byte", whole, "200", "200", same, kept, -1},
        {"two pipelined", whole + hidden, "200 200", "200 200", same, kept},
        // Targets.
        {"absolute form", "GET http://127.0.0.1/moon/800.jpg HTTP/1.1\r\nHost: a\r\n\r\n", "200", "200", same, kept},
        {"absolute form with a port", "GET http://127.0.0.1:80/moon/800.jpg HTTP/1.1\r\nHost: a\r\n\r\n", "200",
         "200", same, kept},
        {"absolute https form", "GET https://a/moon/800.jpg HTTP/1.1\r\nHost: a\r\n\r\n", "200", "200", same, kept},
        {"absolute form, empty authority", "GET http:///moon/800.jpg HTTP/1.1\r\nHost: a\r\n\r\n", "400", "400",
         same},
        {"absolute form with user information", "GET http://u@a/moon/800.jpg HTTP/1.1\r\nHost: a\r\n\r\n", "400",
         "400", same},
        {"target in no known form", "GET moon/800.jpg HTTP/1.1\r\nHost: a\r\n\r\n", "400", "400", same},
        {"NUL in the target", "GET /moon/800.jpg" + nul + "/x HTTP/1.1\r\nHost: a\r\n\r\n", "400", "400", same},
        {"encoded NUL in the path", "GET /moon/800.jpg%00.png HTTP/1.1\r\nHost: a\r\n\r\n", "400", "400", same},
        {"broken escape in the path", "GET /moon/800.jpg%0 HTTP/1.1\r\nHost: a\r\n\r\n", "400", "400", same},
        {"control byte in the target", "GET /moon/800\x01.jpg HTTP/1.1\r\nHost: a\r\n\r\n", "400", "400", same},
        {"tab in the target", "GET /moon/800\t.jpg HTTP/1.1\r\nHost: a\r\n\r\n", "400", "400", same},
        {"space inside the target", "GET /moon/800.jpg /x HTTP/1.1\r\nHost: a\r\n\r\n", "400", "400", same},
        {"two spaces after the method", "GET  /moon/800.jpg HTTP/1.1\r\nHost: a\r\n\r\n", "400", "200",
         "grammar"},
        // Host.
        {"Host with a port", get + "Host: 127.0.0.1:8642\r\n\r\n", "200", "200", same, kept},
        {"Host an IPv6 literal", get + "Host: [::1]\r\n\r\n", "200", "200", same, kept},
        {"Host an IPv6 literal and port", get + "Host: [::1]:80\r\n\r\n", "200", "200", same, kept},
        {"Host with a space", get + "Host: a b\r\n\r\n", "400", "400", same},
        {"Host with user information", get + "Host: u@127.0.0.1\r\n\r\n", "400", "200", "grammar"},
        {"Host with a slash", get + "Host: a/b\r\n\r\n", "400", "400", same},
        {"Host with a port not in digits", get + "Host: a:b\r\n\r\n", "400", "200", "grammar"},
        {"Host a broken IPv6 literal", get + "Host: [::g]\r\n\r\n", "400", "200", "grammar"},
        {"empty Host", get + "Host:\r\n\r\n", "200", "400", "grammar", kept},
        {"two Host fields", get + "Host: a\r\nHost: b\r\n\r\n", "400", "400", same},
        {"no Host in HTTP/1.1", get + "\r\n", "400", "400", same},
        {"HTTP/1.0 without Host", "GET /moon/800.jpg HTTP/1.0\r\n\r\n", "200", "200", same, closed},
        // Versions.
        {"a later HTTP/1.x", "GET /moon/800.jpg HTTP/1.2\r\nHost: a\r\n\r\n", "200", "200", same, kept},
        {"HTTP/2.0", "GET /moon/800.jpg HTTP/2.0\r\nHost: a\r\n\r\n", "505", "505", same, closed, 0, 50, nullptr,
         "version not supported"},
        {"lower-case version", "GET /moon/800.jpg http/1.1\r\nHost: a\r\n\r\n", "400", "400", same},
        {"no version", "GET /moon/800.jpg\r\nHost: a\r\n\r\n", "400", "-", "grammar"},
        // Line ends.
        {"lone LF line ends", "GET /moon/800.jpg HTTP/1.1\nHost: a\n\n", "400", "200", "smuggling"},
        {"lone LF after the fields", get + "Host: a\r\n\n" + hidden, "400", "200 200", "smuggling"},
        {"lone CR in a field", get + "Host: a\rX-B: c\r\n\r\n", "400", "400", same},
        {"lone CR at the end of a piece", get + "Host: a\rX-B: c\r\n\r\n", "400", "400", same, closed,
         static_cast<long>(get.size() + 8)},
        {"valid request, then lone LFs in the same write", whole + bare_lf, "200 400", "200 200", "smuggling"},
        {"valid request, then lone LFs 0.3 s later", whole + bare_lf, "200 400", "200 200", "smuggling", closed,
         static_cast<long>(whole.size()), 300},
        // Framing.
        {"two different Content-Length", get + "Host: a\r\nContent-Length: 0\r\nContent-Length: 50\r\n\r\n" + hidden,
         "400", "400", same},
        {"two equal Content-Length", get + "Host: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "400",
         "400", same},
        {"Content-Length as a list", get + "Host: a\r\nContent-Length: 5, 5\r\n\r\nhello", "400", "400", same},
        {"Content-Length and Transfer-Encoding",
         get + "Host: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden, "400", "400",
         same},
        {"signed Content-Length", get + "Host: a\r\nContent-Length: +0\r\n\r\n", "400", "400", same},
        {"hexadecimal Content-Length", get + "Host: a\r\nContent-Length: 0x0\r\n\r\n", "400", "400", same},
        {"empty Content-Length", get + "Host: a\r\nContent-Length:\r\n\r\n", "400", "400", same},
        {"body on GET", get + "Host: a\r\nContent-Length: 5\r\n\r\nhello", "400", "200", "body"},
        {"chunked body on GET", get + "Host: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden, "400",
         "200 200", "body"},
        {"other transfer coding", get + "Host: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + hidden, "400", "501",
         "body"},
        // Field lines.
        {"folded field", get + "Host: a\r\nX-A: b\r\n c\r\n\r\n", "400", "400", same},
        {"Content-Length hidden in a fold", get + "Host: a\r\nX-A: b\r\n Content-Length: 50\r\n\r\n" + hidden, "400",
         "400", same},
        {"white space before the colon", get + "Host: a\r\nTransfer-Encoding : chunked\r\n\r\n" + hidden, "400",
         "400", same},
        {"NUL in a field value", get + "Host: a" + nul + "b\r\n\r\n", "400", "400", same},
        {"NUL in a field name", get + "Host: a\r\nX" + nul + "Y: b\r\n\r\n", "400", "400", same},
        {"empty field name", get + "Host: a\r\n: x\r\n\r\n", "400", "400", same},
        {"field without a colon", get + "Host: a\r\nBogus\r\n\r\n", "400", "200", "grammar"},
        // Limits, whole and split where the 16 KiB end.
        {"64 fields", get + "Host: a\r\n" + fields(63) + "\r\n", "200", "200", same, kept},
        {"65 fields", get + "Host: a\r\n" + fields(64) + "\r\n", "431", "200", "limits"},
        {"16 KiB in all", padded(16384), "200", "200", same, kept},
        {"a byte over 16 KiB", padded(16385), "431", "200", "limits"},
        {"a byte over 16 KiB, split at 16 KiB", padded(16385), "431", "200", "limits", closed, 16384},
        {"request line over 16 KiB", "GET /" + std::string(16384, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", "414",
         "414", same},
        {"16382-byte request line and a field", "GET /" + std::string(16382 - 14, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", "431", "404",
         "limits"},
        {"16383-byte request line, whole", long_line + "\r\nHost: a\r\n\r\n", "414", "414", same},
        {"16383-byte request line, split after byte 16384", long_line + "\r\nHost: a\r\n\r\n", "414", "414", same,
         closed, 16384},
        {"16383-byte request line, byte by byte", long_line + "\r\nHost: a\r\n\r\n", "414", "414", same, closed,
         -1},
        // Conditions.
        {"If-None-Match the tag", get + "Host: a\r\nIf-None-Match: {etag}\r\n\r\n", "304", "304", same, kept},
        {"If-None-Match the weak tag", get + "Host: a\r\nIf-None-Match: W/{etag}\r\n\r\n", "304", "304", same, kept},
        {"If-None-Match a list", get + "Host: a\r\nIf-None-Match: \"x\", {etag}\r\n\r\n", "304", "304", same, kept},
        {"If-None-Match *", get + "Host: a\r\nIf-None-Match: *\r\n\r\n", "304", "304", same, kept},
        {"If-None-Match another tag", get + "Host: a\r\nIf-None-Match: \"x\"\r\n\r\n", "200", "200", same, kept},
        {"If-None-Match of invalid syntax", get + "Host: a\r\nIf-None-Match: W/\"zz\", *\r\n\r\n", "200", "200", same,
         kept},
        {"If-Modified-Since, IMF-fixdate", get + "Host: a\r\nIf-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n\r\n",
         "304", "304", same, kept},
        {"If-Modified-Since, RFC 850",
         get + "Host: a\r\nIf-Modified-Since: Tuesday, 14-Nov-23 22:13:20 GMT\r\n\r\n", "304", "304", same, kept},
        {"If-Modified-Since, asctime", get + "Host: a\r\nIf-Modified-Since: Tue Nov 14 22:13:20 2023\r\n\r\n", "304",
         "304", same, kept},
        {"If-Modified-Since a second early",
         get + "Host: a\r\nIf-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n\r\n", "200", "200", same, kept},
        {"If-Modified-Since with negative fields",
         get + "Host: a\r\nIf-Modified-Since: Fri, 01 Jan 2100 -1:-1:-1 GMT\r\n\r\n", "200", "200", same, kept},
        {"If-Modified-Since not a date", get + "Host: a\r\nIf-Modified-Since: yesterday\r\n\r\n", "200", "200", same,
         kept},
        {"a tag that does not match wins over a date",
         get + "Host: a\r\nIf-None-Match: \"x\"\r\nIf-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n\r\n", "200",
         "200", same, kept},
        // HTTP/1.0 connections.
        {"HTTP/1.0 keep-alive", "GET /moon/800.jpg HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "200", "200", same,
         kept, 0, 50, "connection: keep-alive"},
        {"HTTP/1.0 keep-alive, unknown path", "GET /nope HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "404", "404",
         same, kept, 0, 50, "connection: keep-alive"},
        {"HTTP/1.0 keep-alive, 304",
         "GET /moon/800.jpg HTTP/1.0\r\nConnection: keep-alive\r\nIf-None-Match: {etag}\r\n\r\n", "304", "304", same,
         kept, 0, 50, "connection: keep-alive"},
        {"HTTP/1.0 closes", "GET /nope HTTP/1.0\r\n\r\n", "404", "404", same, closed, 0, 50, "connection: close"},
    };
}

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
        s.etag = http_request(s.port, "GET", "/moon/800.jpg").headers["etag"];
        ASSERT_FALSE(s.etag.empty()) << s.name;
    }
    const std::vector<Shape> table = shapes();
    EXPECT_GE(table.size(), 80u);
    int differ = 0;
    for (const Shape &row : table) {
        // A difference on purpose says why; an answer alike says nothing.
        EXPECT_EQ(std::string(row.ours) != row.nginx, row.why != nullptr) << row.what;
        // Both at once: each waits a little for answers that should not come.
        Outcome got[2];
        auto send_to = [&](int i) {
            got[i] = send_shape(servers[i].port, row, with_tag(row.request, servers[i].etag),
                                count_answers(i == 0 ? row.ours : row.nginx), i == 0);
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
                EXPECT_EQ(got[i].last.headers[h.substr(0, colon)], h.substr(colon + 2))
                    << servers[i].name << ": " << row.what;
            }
        }
        if (row.after != After::either) {
            EXPECT_EQ(got[0].closed, row.after == After::closed) << "lumara-server: " << row.what;
        }
        if (row.body) {
            EXPECT_NE(got[0].last.body.find(row.body), std::string::npos)
                << "lumara-server: " << row.what << ": " << got[0].last.body;
        }
        differ += row.why != nullptr;
        std::printf("%-52s %-9s %-9s %s\n", row.what, got[0].statuses.c_str(), got[1].statuses.c_str(),
                    row.why ? row.why : "");
    }
    std::printf("%zu shapes, %d answered differently on purpose\n", table.size(), differ);
    http_stop(ours);
}
