// The HTTP side: libmicrohttpd answering GET and HEAD for the six pictures
// from whatever frame set is current.
#pragma once

#include "frames.h"

#include <string>

namespace lumara {

struct HttpServer;

// Starts listening on address:port (port 0 picks a free one) in background
// threads. Returns nullptr and says why in *error on failure.
HttpServer *http_start(const std::string &address, int port, FrameStore *store, std::string *error);
int http_port(const HttpServer *server);
void http_stop(HttpServer *server);

// HTTP dates (RFC 7231 IMF-fixdate); parse returns false on anything else.
std::string http_date(time_t t);
bool parse_http_date(const std::string &text, time_t *out);

// True when an If-None-Match header value names this entity tag.
bool etag_matches(const std::string &header, const std::string &etag);

} // namespace lumara
