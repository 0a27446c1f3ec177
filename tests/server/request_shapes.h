// Request shapes, valid and invalid, each with what lumara-server answers
// and, where the comparison applies, what Debian's nginx serving the same
// files answers: one table for the server's own HTTP test and for the
// comparison with nginx.
#pragma once

#include "http_client.h"

#include <string>
#include <vector>

enum class After { kept, closed };

struct RequestShape {
    const char *group;  // a word, to run related shapes together
    const char *what;
    std::string request;  // "{etag}": the entity tag the server gave the moon
    const char *ours;     // the statuses of lumara-server's answers, in order; "-": none
    After after = After::closed;
    // nginx's statuses for the same request; nullptr: not compared. Where the
    // two differ on purpose, why says so in a word:
    //   smuggling  a shape two parsers could frame differently; refused so that
    //              no proxy in front can take part of it for another request
    //   body       no request here takes a body, so none is read or skipped
    //   limits     lumara-server's own limits on a request's size and fields
    //   grammar    HTTP's grammar taken to the letter
    //   case       methods are case-sensitive: "get" is some other method
    const char *nginx = nullptr;
    const char *why = nullptr;
    // Sent in two pieces, the first this long, this far apart; -1: byte by byte.
    long split = 0;
    int pause_ms = 50;
    const char *header = nullptr;  // "name: value" the last answer carries
    const char *body = nullptr;    // words lumara-server's last answer says
    const char *serves = nullptr;  // the picture lumara-server's last answer is, whole

    RequestShape &as_nginx();  // nginx answers alike
    RequestShape &unlike_nginx(const char *statuses, const char *reason);
    RequestShape &in_two(long first, int pause = 50);
    RequestShape &byte_by_byte();
    RequestShape &carries(const char *name_value);
    RequestShape &says(const char *words);
    RequestShape &serving(const char *path);
};

const std::vector<RequestShape> &request_shapes();
// The groups, in the table's order.
std::vector<std::string> request_shape_groups();

struct ShapeOutcome {
    std::string statuses;  // "-" when nothing came
    HttpReply last;
    bool closed = false;
};

// Sends s on c (its {etag} replaced by etag) as the row says, reads the
// answers expected (a status list like the table's) and looks a little
// longer for any more; with watch_close, whether the server then closes.
ShapeOutcome send_shape(HttpConnection &c, const RequestShape &s, const std::string &etag,
                        const char *expected, bool watch_close);
