// A load client for one measure: how many conditional GETs a server answers
// with 304 per second on persistent connections, or with STATUS 200 how
// many whole pictures. Each connection sends a request, waits for the whole
// answer, then sends the next; one thread drives all of them with epoll.
// Loopback only: TARGET is a port on 127.0.0.1, or the path of a UNIX
// domain socket (a user's own lumara-server).
// Usage: lumara-http304 TARGET PATH [CONNECTIONS] [SECONDS] [STATUS]
// Prints the rate (answers per second) on standard output.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

// Set once by main before the first connection. While it is not empty, connect_loopback ignores
// its port argument.
static std::string socket_path;  // set: connect there instead of the port

// Returns a connected, blocking socket that the caller must close, or -1 with nothing left open.
static int connect_loopback(int port)
{
    if (!socket_path.empty()) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // A path as long as sun_path is refused too, because the copy below also needs room for
        // the terminating zero.
        if (fd < 0 || socket_path.size() >= sizeof a.sun_path)
            return fd < 0 ? -1 : (close(fd), -1);
        std::memcpy(a.sun_path, socket_path.c_str(), socket_path.size() + 1);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    // Without this, Nagle's algorithm could hold a small segment back until earlier data is
    // acknowledged, and that wait would be counted as the server's time.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Loops because send may take just part of the data; an interrupted call is tried again from the
// same offset. MSG_NOSIGNAL turns a write to a closed connection into a false return instead of a
// SIGPIPE that would end the program.
static bool send_all(int fd, const std::string &data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// One plain GET, blocking, for the validators to send back.
static bool fetch_validators(int port, const std::string &path, std::string *etag, std::string *modified)
{
    int fd = connect_loopback(port);
    if (fd < 0)
        return false;
    // HEAD brings the headers without the picture. Connection: close asks the server to hang up
    // afterwards, and that is what ends the recv loop below; on a persistent connection it would
    // go on waiting.
    std::string req = "HEAD " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string reply;
    char buf[4096];
    ssize_t n;
    if (send_all(fd, req))
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
            reply.append(buf, static_cast<size_t>(n));
    close(fd);
    // Matches the name exactly, case included, at the start of a header line, and gives an empty
    // string when it is absent. The 4 skips the line break before the name and the colon and space
    // after it: for ETag the value starts 4 + 4 = 8 characters past the match.
    auto header = [&](const char *name) {
        size_t p = reply.find(std::string("\r\n") + name + ": ");
        if (p == std::string::npos)
            return std::string();
        p += std::strlen(name) + 4;
        return reply.substr(p, reply.find("\r\n", p) - p);
    };
    *etag = header("ETag");
    *modified = header("Last-Modified");
    return reply.compare(0, 12, "HTTP/1.1 200") == 0 && !etag->empty() && !modified->empty();
}

// One persistent connection with at most one request outstanding. The buffer keeps received bytes
// until they make up a whole answer.
struct Conn {
    int fd = -1;
    std::string in;
};

// The length of a 200's body, from its head; -1 when it has none.
static long content_length(const std::string &head)
{
    size_t p = head.find("\r\nContent-Length: ");
    // 18 is the length of the search text, line break included; strtol then stops at the carriage
    // return after the digits.
    return p == std::string::npos ? -1 : std::strtol(head.c_str() + p + 18, nullptr, 10);
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PORT|SOCKET PATH [CONNECTIONS] [SECONDS] [304|200]\n", argv[0]);
        return 2;
    }
    if (argv[1][0] == '/')
        socket_path = argv[1];
    // With a socket path the port is unused; 1 merely gets it through the range check below. Text
    // that is not a number becomes 0 and is refused there.
    int port = socket_path.empty() ? std::atoi(argv[1]) : 1;
    const bool whole = argc > 5 && std::strcmp(argv[5], "200") == 0;
    std::string path = argv[2];
    int nconn = argc > 3 ? std::atoi(argv[3]) : 8;
    double seconds = argc > 4 ? std::atof(argv[4]) : 3;
    if (port <= 0 || port > 65535 || nconn < 1 || nconn > 256 || seconds <= 0 || seconds > 60) {
        std::fprintf(stderr, "lumara-http304: bad arguments\n");
        return 2;
    }
    std::string etag, modified;
    if (!fetch_validators(port, path, &etag, &modified)) {
        std::fprintf(stderr, "lumara-http304: no ETag and Last-Modified from port %d%s\n", port, path.c_str());
        return 1;
    }
    const std::string req = whole ? "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                  : "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-None-Match: " + etag
                                        + "\r\nIf-Modified-Since: " + modified + "\r\n\r\n";
    const char *expected = whole ? "HTTP/1.1 200" : "HTTP/1.1 304";

    int ep = epoll_create1(0);
    std::vector<Conn> conns(static_cast<size_t>(nconn));
    for (size_t i = 0; i < conns.size(); i++) {
        conns[i].fd = connect_loopback(port);
        // The first request goes out before the socket is registered. Epoll is level-triggered
        // here, so an answer that has already arrived is still reported.
        if (conns[i].fd < 0 || !send_all(conns[i].fd, req)) {
            std::fprintf(stderr, "lumara-http304: cannot connect to port %d\n", port);
            return 1;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The index into conns comes back with the event and leads straight to the connection's
        // buffer.
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
    }
    // A short warm-up, then the measured stretch.
    const auto start = Clock::now();
    // With SECONDS at 3 the loop runs for about 3.3 seconds, and the answers of the first 0.3 are
    // dropped when the count is reset.
    const auto measure_from = start + std::chrono::milliseconds(300);
    const auto end = measure_from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    long answered = 0;
    bool measuring = false;
    std::vector<epoll_event> events(conns.size());
    char buf[65536];
    for (;;) {
        auto now = Clock::now();
        if (now >= end)
            break;
        if (!measuring && now >= measure_from) {
            measuring = true;
            answered = 0;
        }
        // The timeout brings the loop back to the clock at least every 100 ms, even when no server
        // answer arrives.
        int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        for (int k = 0; k < n; k++) {
            Conn &c = conns[events[k].data.u64];
            // One recv per event cannot stall the other connections, since data is known to be
            // waiting; whatever does not fit in buf is reported again by the next wait.
            ssize_t got = recv(c.fd, buf, sizeof buf, 0);
            if (got <= 0) {
                std::fprintf(stderr, "lumara-http304: the server closed a connection\n");
                return 1;
            }
            c.in.append(buf, static_cast<size_t>(got));
            size_t end_of_head;
            while ((end_of_head = c.in.find("\r\n\r\n")) != std::string::npos) {
                if (c.in.compare(0, 12, expected) != 0) {
                    std::fprintf(stderr, "lumara-http304: expected %s, got: %.40s\n", expected + 9, c.in.c_str());
                    return 1;
                }
                // A 304 has no body, so its answer ends with the head. The + 2 keeps the line
                // break that ends the last header.
                const long body = whole ? content_length(c.in.substr(0, end_of_head + 2)) : 0;
                if (body < 0) {
                    std::fprintf(stderr, "lumara-http304: a 200 without Content-Length\n");
                    return 1;
                }
                // The body is still incomplete: keep everything and parse the head again after the
                // next read. With the head's end found at 200 and a body of 5000, the answer takes
                // 200 + 4 + 5000 = 5204 bytes.
                if (c.in.size() < end_of_head + 4 + static_cast<size_t>(body))
                    break;
                c.in.erase(0, end_of_head + 4 + static_cast<size_t>(body));
                answered++;
                if (!send_all(c.fd, req)) {
                    std::fprintf(stderr, "lumara-http304: send failed\n");
                    return 1;
                }
            }
        }
    }
    // Divide by the time really spent, since the last wait and its answers can run past the
    // planned end.
    double elapsed = std::chrono::duration<double>(Clock::now() - measure_from).count();
    std::printf("%.0f\n", answered / elapsed);
    for (Conn &c : conns)
        close(c.fd);
    close(ep);
    return 0;
}
