/*
 * A small HTTP client over plain sockets that lets tests see replies byte for byte. http_exchange
 * sends one request on a fresh connection and reads until the stream ends or goes quiet.
 * HttpConnection keeps its socket open and cuts successive replies out of a buffer by their
 * Content-Length. Both use parse_reply, and a status of 0 means that no complete reply was had.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Takes numeric addresses only, IPv4 first and then IPv6; a host name is not looked up and gives
// false.
static bool make_address(const std::string &host, int port, sockaddr_storage *ss, socklen_t *len)
{
    *ss = sockaddr_storage{};
    auto *in4 = reinterpret_cast<sockaddr_in *>(ss);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(ss);
    if (inet_pton(AF_INET, host.c_str(), &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        in4->sin_port = htons(static_cast<uint16_t>(port));
        *len = sizeof *in4;
    } else if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        *len = sizeof *in6;
    } else {
        return false;
    }
    return true;
}

// A source address is bound with port 0, so the kernel picks the port. The caller owns the
// returned descriptor; -1 means failure.
int http_connect(const std::string &host, int port, const std::string &source)
{
    sockaddr_storage ss, from;
    socklen_t len, from_len;
    if (!make_address(host, port, &ss, &len) || (!source.empty() && !make_address(source, 0, &from, &from_len)))
        return -1;
    int fd = socket(ss.ss_family, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if ((!source.empty() && bind(fd, reinterpret_cast<sockaddr *>(&from), from_len) != 0)
        || connect(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Leaves status at 0 unless the whole head is there. For "HTTP/1.1 404 Not Found" the first space
// is at 8, and atoi reads 404 from 9 on.
static void parse_reply(HttpReply *r)
{
    size_t end = r->raw.find("\r\n\r\n");
    if (r->raw.compare(0, 5, "HTTP/") != 0 || end == std::string::npos)
        return;
    size_t sp = r->raw.find(' ');
    r->status = std::atoi(r->raw.c_str() + sp + 1);
    size_t pos = r->raw.find("\r\n") + 2;
    while (pos < end) {
        // The last header's line end is the start of the blank-line marker, so pos then becomes
        // end + 2 and the loop stops.
        size_t eol = r->raw.find("\r\n", pos);
        std::string line = r->raw.substr(pos, eol - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            // Lower-case names make lookups independent of the server's spelling. When a header
            // repeats, the last value wins.
            for (char &c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            size_t v = line.find_first_not_of(' ', colon + 1);
            r->headers[name] = v == std::string::npos ? "" : line.substr(v);
        }
        pos = eol + 2;
    }
    r->body = r->raw.substr(end + 4);
}

// The timeout applies to each wait, not to the whole exchange, and a server that keeps the
// connection open costs one full wait at the end.
HttpReply http_exchange(const std::string &host, int port, const std::string &request, int timeout_ms)
{
    HttpReply r;
    int fd = http_connect(host, port);
    if (fd < 0)
        return r;
    size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the
        // test program.
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;  // the server may refuse to read more; its answer still counts
        sent += static_cast<size_t>(n);
    }
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        r.raw.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    parse_reply(&r);
    return r;
}

// Asking for close lets http_exchange finish without waiting out its timeout. Each extra header
// must bring its own "\r\n", as only the blank line is added after them.
HttpReply http_request(int port, const std::string &method, const std::string &path,
                       const std::string &extra_headers)
{
    return http_exchange("127.0.0.1", port,
                         method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                             + extra_headers + "\r\n");
}

HttpConnection::HttpConnection(const std::string &host, int port, const std::string &source)
    : fd_(http_connect(host, port, source))
{
}

HttpConnection::~HttpConnection()
{
    if (fd_ >= 0)
        close(fd_);
}

bool HttpConnection::send(const std::string &data)
{
    size_t sent = 0;
    while (fd_ >= 0 && sent < data.size()) {
        ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    // With nothing to send, this still tells whether the connection was made.
    return fd_ >= 0;
}

// Reads what is there, waiting up to timeout_ms; false at the end of the
// stream or on timeout.
bool HttpConnection::fill(int timeout_ms)
{
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&p, 1, timeout_ms) <= 0)
        return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0)
        return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
}

// Bytes past the first reply stay in buffer_, so replies to pipelined requests come out one per
// call, in order.
HttpReply HttpConnection::next_reply(bool head, int timeout_ms)
{
    HttpReply r;
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(timeout_ms))
            return r;
    r.raw = buffer_.substr(0, end + 4);
    parse_reply(&r);
    size_t length = 0;
    auto it = r.headers.find("content-length");
    // These replies carry no body even if they announce a length, and waiting for one would run
    // into the timeout. Without a Content-Length the body is taken as empty.
    if (!head && r.status != 304 && r.status != 204 && it != r.headers.end())
        length = std::strtoul(it->second.c_str(), nullptr, 10);
    while (buffer_.size() < end + 4 + length)
        if (!fill(timeout_ms)) {
            // A body cut short is reported as status 0, though the headers stay filled in. The
            // bytes received so far remain in buffer_.
            r.status = 0;
            return r;
        }
    r.body = buffer_.substr(end + 4, length);
    r.raw += r.body;
    // With a 40-byte head and a length of 5, 45 bytes go and the next reply starts at 0.
    buffer_.erase(0, end + 4 + length);
    return r;
}

bool HttpConnection::closed_by_server(int timeout_ms)
{
    char c;
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0)
        return true;
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    // Peeking leaves the byte for a later fill. Unread data therefore counts as still open, and so
    // does silence until the timeout.
    ssize_t n = recv(fd_, &c, 1, MSG_PEEK);
    return n <= 0;
}
