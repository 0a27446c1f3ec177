// A plain socket HTTP client for the tests: sends bytes as given, so it can
// also send what no proper client would.
#pragma once

#include <map>
#include <string>

struct HttpReply {
    int status = 0;                               // 0: no status line came back
    std::map<std::string, std::string> headers;   // names in lower case
    std::string body;
    std::string raw;
};

// Connects to host:port (IPv4 or IPv6 literal), sends request, reads until
// the server closes or timeout_ms passes without data.
HttpReply http_exchange(const std::string &host, int port, const std::string &request,
                        int timeout_ms = 5000);

// GET or HEAD with "Connection: close" and extra header lines.
HttpReply http_request(int port, const std::string &method, const std::string &path,
                       const std::string &extra_headers = "");

// Opens a connection and returns its descriptor, or -1. With a source
// address (another loopback address, say) the connection comes from there.
int http_connect(const std::string &host, int port, const std::string &source = "");

// One persistent connection: requests are sent as given, answers are read
// one at a time by their Content-Length, so several can be in flight.
class HttpConnection {
public:
    HttpConnection(const std::string &host, int port, const std::string &source = "");
    ~HttpConnection();
    HttpConnection(const HttpConnection &) = delete;
    HttpConnection &operator=(const HttpConnection &) = delete;

    bool is_open() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }
    bool send(const std::string &data);
    // The next answer; status 0 when none came whole within timeout_ms.
    // head: the answer to a HEAD, which has no body whatever its length.
    HttpReply next_reply(bool head = false, int timeout_ms = 5000);
    // True when the server has closed the connection (waits up to timeout_ms).
    bool closed_by_server(int timeout_ms);

private:
    bool fill(int timeout_ms);
    int fd_ = -1;
    std::string buffer_;
};
