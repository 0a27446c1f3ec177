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

// Opens a connection and returns its descriptor, or -1.
int http_connect(const std::string &host, int port);
