// The HTTP side: HTTP/1.1 on epoll, answering GET and HEAD for the six
// pictures from the frame store on persistent connections, strict about
// how a request is framed.
#pragma once

#include "request.h"
#include "store.h"
#include "validators.h"

#include <string>
#include <vector>

namespace lumara {

struct HttpServer;

// What one client may hold, so that slow or many connections from one
// address cannot starve the others.
struct HttpLimits {
    unsigned per_address = 32;     // open connections from one client address
    unsigned connections = 1024;   // in all; lowered to fit the open-file limit
    // To send a request's headers, counted from connecting or from the end of
    // the previous answer: a client trickling a byte now and then is cut off
    // all the same.
    unsigned header_seconds = 10;
    unsigned idle_seconds = 15;    // without the client taking any of an answer under way
};

// Starts listening on address:port (port 0 picks a free one) in background
// threads. Returns nullptr and says why in *error on failure.
HttpServer *http_start(const std::string &address, int port, FrameStore *store, std::string *error,
                       const HttpLimits &limits = HttpLimits{});
// The same on a socket that already listens (the user's own UNIX domain
// socket); the server takes it over and closes it when stopped. Only
// connections from this process's user are answered there.
HttpServer *http_serve_socket(int listen_fd, FrameStore *store, std::string *error,
                              const HttpLimits &limits = HttpLimits{});
int http_port(const HttpServer *server);
void http_stop(HttpServer *server);

} // namespace lumara
