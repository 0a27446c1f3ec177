// The validators of a picture's frame (its entity tag and Last-Modified
// date), made once per frame from the frame's bytes and time, and the
// readers of a request's conditions against them.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace lumara {

// The quoted entity tag of a picture's bytes.
std::string entity_tag(const std::vector<uint8_t> &bytes);

// HTTP dates: made in the IMF-fixdate form; read in all three forms HTTP
// allows (IMF-fixdate, RFC 850, asctime), each field in its range. parse
// returns false on anything else.
std::string http_date(time_t t);
bool parse_http_date(const std::string &text, time_t *out);

// True when an If-None-Match header value names this entity tag or is "*";
// false also for a value that is not a valid list of tags.
bool etag_matches(const std::string &header, const std::string &etag);

} // namespace lumara
