// Reading HTTP requests from the bytes a connection received: pure, with
// no sockets and no server, so that the fuzz target runs exactly what a
// connection runs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace lumara {

// A request is its line and header fields only: no request here takes a
// body, so whatever follows a header block is the next request.
constexpr size_t kMaxHead = 16 * 1024;
// Read ahead of the request being answered (pipelined requests); the rest
// waits in the socket, so a client that never reads its answers costs no
// more than this.
constexpr size_t kMaxBuffered = 32 * 1024;
constexpr unsigned kMaxFields = 64;
// One request as read: what the server answers by.
struct Request {
    bool get = false;
    bool head = false;
    bool keep_alive = true;
    bool http10 = false;
    std::string path;            // percent-decoded, without the query
    std::string if_none_match;   // several fields joined as one list
    bool has_if_none_match = false;
    std::string if_modified_since;
};

// Takes the next request from what was received (in, its line ends checked
// up to *checked): false while more bytes are needed; else true with the
// request, or the status that refuses it in *status (0 for none).
bool next_request(std::string *in, size_t *checked, Request *r, int *status);

// The request reader on its own, as a connection runs it: what it takes
// from these bytes arriving in these pieces, a line for each request (its
// method, path, connection and conditions) or refusal (its status), up to
// the first after which the connection closes. The same bytes must give
// the same lines however they are cut into pieces.
std::vector<std::string> http_read_requests(const std::vector<std::string> &pieces);

} // namespace lumara
