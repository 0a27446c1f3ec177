#include "http.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace lumara {

struct HttpServer {
    MHD_Daemon *daemon = nullptr;
    FrameStore *store = nullptr;
    int port = 0;
};

// Idle or stalled connections are dropped after this many seconds, so slow
// clients cannot pile up.
static const unsigned kConnectionTimeout = 15;

std::string http_date(time_t t)
{
    struct tm tm{};
    gmtime_r(&t, &tm);
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                  tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

bool parse_http_date(const std::string &text, time_t *out)
{
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char wday[4] = {0}, mon[4] = {0}, gmt[4] = {0};
    int d, y, h, mi, s, used = 0;
    if (std::sscanf(text.c_str(), "%3[A-Za-z], %d %3s %d %d:%d:%d %3s%n", wday, &d, mon, &y, &h, &mi, &s,
                    gmt, &used) != 8
        || static_cast<size_t>(used) != text.size() || std::strcmp(gmt, "GMT") != 0
        || std::strlen(wday) != 3)
        return false;
    int m = -1;
    for (int i = 0; i < 12; i++)
        if (std::strcmp(mon, months[i]) == 0)
            m = i;
    if (m < 0 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || y < 1970)
        return false;
    struct tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    *out = timegm(&tm);
    return true;
}

bool etag_matches(const std::string &header, const std::string &etag)
{
    size_t pos = 0;
    while (pos < header.size()) {
        size_t comma = header.find(',', pos);
        std::string item = header.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t a = item.find_first_not_of(" \t");
        size_t b = item.find_last_not_of(" \t");
        item = a == std::string::npos ? "" : item.substr(a, b - a + 1);
        // If-None-Match uses the weak comparison: W/"x" matches "x".
        if (item.rfind("W/", 0) == 0)
            item = item.substr(2);
        if (item == "*" || item == etag)
            return true;
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return false;
}

static MHD_Result queue_text(MHD_Connection *conn, unsigned status, const char *text,
                             const char *allow)
{
    MHD_Response *r = MHD_create_response_from_buffer(std::strlen(text), const_cast<char *>(text),
                                                      MHD_RESPMEM_PERSISTENT);
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    if (allow)
        MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, allow);
    MHD_Result ret = MHD_queue_response(conn, status, r);
    MHD_destroy_response(r);
    return ret;
}

static void add_validators(MHD_Response *r, const FrameSet &frames, const EncodedPicture &pic)
{
    MHD_add_response_header(r, MHD_HTTP_HEADER_ETAG, pic.etag.c_str());
    MHD_add_response_header(r, MHD_HTTP_HEADER_LAST_MODIFIED, http_date(frames.modified).c_str());
    // Pictures change every few minutes: caches may keep them but must ask.
    MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
}

static bool not_modified(MHD_Connection *conn, const FrameSet &frames, const EncodedPicture &pic)
{
    const char *inm = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH);
    if (inm)
        return etag_matches(inm, pic.etag);
    const char *ims = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_MODIFIED_SINCE);
    time_t since;
    return ims && parse_http_date(ims, &since) && frames.modified <= since;
}

static void release_frames(void *cls)
{
    delete static_cast<std::shared_ptr<const FrameSet> *>(cls);
}

static MHD_Result answer_picture(MHD_Connection *conn, std::shared_ptr<const FrameSet> frames,
                                 const EncodedPicture &pic)
{
    MHD_Response *r;
    unsigned status = MHD_HTTP_OK;
    if (not_modified(conn, *frames, pic)) {
        r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        status = MHD_HTTP_NOT_MODIFIED;
    } else {
        // The response borrows the JPEG bytes and keeps their frame set
        // alive until it is sent, even if a newer set replaces it meanwhile.
        auto *hold = new std::shared_ptr<const FrameSet>(frames);
        r = MHD_create_response_from_buffer_with_free_callback_cls(
            pic.jpeg.size(), const_cast<uint8_t *>(pic.jpeg.data()), release_frames, hold);
        if (!r)
            delete hold;
        else
            MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "image/jpeg");
    }
    if (!r)
        return MHD_NO;
    add_validators(r, *frames, pic);
    MHD_Result ret = MHD_queue_response(conn, status, r);
    MHD_destroy_response(r);
    return ret;
}

static MHD_Result answer(HttpServer *server, MHD_Connection *conn, const char *url, const char *method,
                         size_t *upload_size)
{
    bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0;
    bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    if (!get && !head) {
        // Refuse before reading any body; MHD closes the connection after.
        *upload_size = 0;
        return queue_text(conn, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n", "GET, HEAD");
    }
    std::shared_ptr<const FrameSet> frames = current_frames(server->store);
    if (!frames)
        return queue_text(conn, MHD_HTTP_SERVICE_UNAVAILABLE, "no pictures yet\n", nullptr);
    const EncodedPicture *pic = find_picture(*frames, url);
    if (!pic)
        return queue_text(conn, MHD_HTTP_NOT_FOUND, "not found\n", nullptr);
    return answer_picture(conn, frames, *pic);
}

static MHD_Result on_request(void *cls, MHD_Connection *conn, const char *url, const char *method,
                             const char *, const char *, size_t *upload_size, void **)
{
    // Nothing may unwind into libmicrohttpd's C code; out of memory, the
    // connection is simply closed.
    try {
        return answer(static_cast<HttpServer *>(cls), conn, url, method, upload_size);
    } catch (...) {
        return MHD_NO;
    }
}

static bool make_address(const std::string &address, int port, sockaddr_storage *ss, bool *v6)
{
    std::memset(ss, 0, sizeof *ss);
    auto *in4 = reinterpret_cast<sockaddr_in *>(ss);
    if (inet_pton(AF_INET, address.c_str(), &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        in4->sin_port = htons(static_cast<uint16_t>(port));
        *v6 = false;
        return true;
    }
    std::string a = address;
    if (a.size() > 2 && a.front() == '[' && a.back() == ']')
        a = a.substr(1, a.size() - 2);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(ss);
    if (inet_pton(AF_INET6, a.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        *v6 = true;
        return true;
    }
    return false;
}

HttpServer *http_start(const std::string &address, int port, FrameStore *store, std::string *error)
{
    sockaddr_storage ss;
    bool v6 = false;
    if (!make_address(address, port, &ss, &v6)) {
        *error = "invalid listen address '" + address + "' (expected a numeric IPv4 or IPv6 address)";
        return nullptr;
    }
    auto *server = new HttpServer;
    server->store = store;
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO;
    if (v6)
        flags |= MHD_USE_IPv6;
    server->daemon = MHD_start_daemon(
        flags, static_cast<uint16_t>(port), nullptr, nullptr, on_request, server,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&ss),
        MHD_OPTION_THREAD_POOL_SIZE, 2u,
        MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeout,
        MHD_OPTION_CONNECTION_LIMIT, 256u,
        MHD_OPTION_END);
    if (!server->daemon) {
        *error = "cannot listen on " + address + " port " + std::to_string(port)
                 + " (in use, or not an address of this machine)";
        delete server;
        return nullptr;
    }
    const MHD_DaemonInfo *info = MHD_get_daemon_info(server->daemon, MHD_DAEMON_INFO_BIND_PORT);
    server->port = info ? info->port : port;
    return server;
}

int http_port(const HttpServer *server)
{
    return server->port;
}

void http_stop(HttpServer *server)
{
    if (!server)
        return;
    MHD_stop_daemon(server->daemon);
    delete server;
}

} // namespace lumara
