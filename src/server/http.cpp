#include "http.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unordered_set>

namespace lumara {

using SteadyClock = std::chrono::steady_clock;

// A connection as the header deadline sees it: libmicrohttpd keeps a pointer
// to it as the connection's socket context.
struct Tracked {
    MHD_socket fd;
    // Steady-clock milliseconds by which the next request's headers must be
    // in; kNoDeadline while a request is being answered.
    std::atomic<int64_t> deadline;
};

static const int64_t kNoDeadline = INT64_MAX;

struct HttpServer {
    MHD_Daemon *daemon = nullptr;
    FrameStore *store = nullptr;
    int port = 0;
    HttpLimits limits;
    // libmicrohttpd's own timeout restarts with every byte received, so a
    // client sending a header line every few seconds would hold its
    // connection for ever; this watcher cuts off connections whose headers
    // are late. It sleeps while there are no connections.
    std::mutex watch_lock;
    std::condition_variable watch_wake;
    std::unordered_set<Tracked *> tracked;
    bool stopping = false;
    std::thread watcher;
};

static int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch())
        .count();
}

// Marks a request on this connection as under way (headers in) or done.
static void set_deadline(HttpServer *server, MHD_Connection *conn, bool headers_in)
{
    const MHD_ConnectionInfo *info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto *t = info ? static_cast<Tracked *>(info->socket_context) : nullptr;
    if (t)
        t->deadline = headers_in ? kNoDeadline : steady_ms() + server->limits.header_seconds * 1000;
}

static void on_connection(void *cls, MHD_Connection *conn, void **socket_context,
                          MHD_ConnectionNotificationCode code)
{
    auto *server = static_cast<HttpServer *>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo *info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (!info)
            return;
        auto *t = new (std::nothrow) Tracked{info->connect_fd, {steady_ms() + server->limits.header_seconds * 1000}};
        if (!t)
            return;
        std::lock_guard<std::mutex> g(server->watch_lock);
        if (server->tracked.empty())
            server->watch_wake.notify_one();
        try {
            server->tracked.insert(t);
        } catch (...) {
            delete t;
            return;
        }
        *socket_context = t;
    } else if (*socket_context) {
        auto *t = static_cast<Tracked *>(*socket_context);
        {
            // libmicrohttpd closes the socket only after this returns, so the
            // watcher never shuts down a descriptor that was reused.
            std::lock_guard<std::mutex> g(server->watch_lock);
            server->tracked.erase(t);
        }
        delete t;
        *socket_context = nullptr;
    }
}

static void on_completed(void *cls, MHD_Connection *conn, void **, MHD_RequestTerminationCode)
{
    set_deadline(static_cast<HttpServer *>(cls), conn, false);
}

static void watch_headers(HttpServer *server)
{
    std::unique_lock<std::mutex> g(server->watch_lock);
    while (!server->stopping) {
        if (server->tracked.empty()) {
            server->watch_wake.wait(g);
            continue;
        }
        int64_t now = steady_ms();
        int64_t next = now + server->limits.header_seconds * 1000;
        for (Tracked *t : server->tracked) {
            int64_t d = t->deadline;
            if (d <= now) {
                // Shutting the socket down makes libmicrohttpd see the end of
                // the stream and close the connection in its own thread.
                if (t->deadline.compare_exchange_strong(d, kNoDeadline))
                    shutdown(t->fd, SHUT_RDWR);
            } else if (d < next) {
                next = d;
            }
        }
        server->watch_wake.wait_until(g, SteadyClock::time_point(std::chrono::milliseconds(next)));
    }
}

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

static void add_validators(MHD_Response *r, const ServedFrame &frame)
{
    MHD_add_response_header(r, MHD_HTTP_HEADER_ETAG, frame.pic->etag.c_str());
    MHD_add_response_header(r, MHD_HTTP_HEADER_LAST_MODIFIED, frame.last_modified.c_str());
    // Pictures change every few minutes: caches may keep them but must ask.
    MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    MHD_add_response_header(r, "X-Lumara-Frame", frame.label.c_str());
}

static bool not_modified(MHD_Connection *conn, const ServedFrame &frame)
{
    const char *inm = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH);
    if (inm)
        return etag_matches(inm, frame.pic->etag);
    const char *ims = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_MODIFIED_SINCE);
    time_t since;
    return ims && parse_http_date(ims, &since) && frame.set->modified <= since;
}

static void release_frame(void *cls)
{
    delete static_cast<std::shared_ptr<const ServedFrame> *>(cls);
}

// The 304 answer of a frame, made once and queued for every client that
// already has the picture: most requests of a polling client are these.
static MHD_Response *not_modified_answer(const ServedFrame &frame)
{
    std::shared_ptr<void> cached = std::atomic_load(&frame.cached_answer);
    if (cached)
        return static_cast<MHD_Response *>(cached.get());
    MHD_Response *r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (!r)
        return nullptr;
    add_validators(r, frame);
    std::shared_ptr<void> made(r, [](void *p) { MHD_destroy_response(static_cast<MHD_Response *>(p)); });
    std::shared_ptr<void> expected;
    // Another thread may have made one meanwhile: use whichever is stored.
    if (!std::atomic_compare_exchange_strong(&frame.cached_answer, &expected, made))
        return static_cast<MHD_Response *>(expected.get());
    return r;
}

static MHD_Result answer_picture(MHD_Connection *conn, const std::shared_ptr<const ServedFrame> &frame)
{
    if (not_modified(conn, *frame)) {
        // The frame, held by the caller, keeps the answer alive while it is
        // queued; libmicrohttpd counts its own references from then on.
        MHD_Response *r = not_modified_answer(*frame);
        return r ? MHD_queue_response(conn, MHD_HTTP_NOT_MODIFIED, r) : MHD_NO;
    }
    // The response borrows the JPEG bytes and keeps their frame alive until
    // it is sent, even if a newer frame replaces it meanwhile.
    const EncodedPicture &pic = *frame->pic;
    auto *hold = new std::shared_ptr<const ServedFrame>(frame);
    MHD_Response *r = MHD_create_response_from_buffer_with_free_callback_cls(
        pic.jpeg.size(), const_cast<uint8_t *>(pic.jpeg.data()), release_frame, hold);
    if (!r) {
        delete hold;
        return MHD_NO;
    }
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "image/jpeg");
    add_validators(r, *frame);
    MHD_Result ret = MHD_queue_response(conn, MHD_HTTP_OK, r);
    MHD_destroy_response(r);
    return ret;
}

static MHD_Result answer(HttpServer *server, MHD_Connection *conn, const char *url)
{
    std::shared_ptr<const ServedFrame> frame;
    switch (fetch_frame(server->store, url, &frame)) {
    case Fetch::unknown:
        return queue_text(conn, MHD_HTTP_NOT_FOUND, "not found\n", nullptr);
    case Fetch::unavailable:
        return queue_text(conn, MHD_HTTP_SERVICE_UNAVAILABLE, "no picture yet\n", nullptr);
    case Fetch::ok:
        break;
    }
    return answer_picture(conn, frame);
}

// Marks the first call for a request, when only its headers are in.
static int headers_seen;

static MHD_Result on_request(void *cls, MHD_Connection *conn, const char *url, const char *method,
                             const char *, const char *, size_t *upload_size, void **req_cls)
{
    auto *server = static_cast<HttpServer *>(cls);
    bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0;
    bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    // Nothing may unwind into libmicrohttpd's C code; out of memory, the
    // connection is simply closed.
    try {
        if (!*req_cls) {
            set_deadline(server, conn, true);
            if (!get && !head) {
                // Refused before any body is read; libmicrohttpd closes the
                // connection after this answer.
                *upload_size = 0;
                return queue_text(conn, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n", "GET, HEAD");
            }
            // An answer queued now, with only the headers in, would make
            // libmicrohttpd close the connection: answer on the next call,
            // once the whole request is in, and the connection stays open.
            *req_cls = &headers_seen;
            return MHD_YES;
        }
        if (*upload_size != 0) {
            *upload_size = 0;  // a body on GET means nothing here
            return MHD_YES;
        }
        return answer(server, conn, url);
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

static void stop_watcher(HttpServer *server)
{
    {
        std::lock_guard<std::mutex> g(server->watch_lock);
        server->stopping = true;
        server->watch_wake.notify_one();
    }
    server->watcher.join();
}

// The connection limit, lowered so that the descriptors fit under the
// open-file limit with some to spare for the rest of the program.
static unsigned fitting_connections(unsigned wanted)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return wanted;
    rlim_t room = rl.rlim_cur > 96 ? rl.rlim_cur - 64 : rl.rlim_cur / 2;
    return room < wanted ? static_cast<unsigned>(room) : wanted;
}

HttpServer *http_start(const std::string &address, int port, FrameStore *store, std::string *error,
                       const HttpLimits &limits)
{
    sockaddr_storage ss;
    bool v6 = false;
    if (!make_address(address, port, &ss, &v6)) {
        *error = "invalid listen address '" + address + "' (expected a numeric IPv4 or IPv6 address)";
        return nullptr;
    }
    auto *server = new HttpServer;
    server->store = store;
    server->limits = limits;
    server->watcher = std::thread(watch_headers, server);
    // Two threads, each waiting on epoll for all of its connections: idle
    // connections cost a descriptor and a little memory, not a thread.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO;
    if (v6)
        flags |= MHD_USE_IPv6;
    server->daemon = MHD_start_daemon(
        flags, static_cast<uint16_t>(port), nullptr, nullptr, on_request, server,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&ss),
        MHD_OPTION_THREAD_POOL_SIZE, 2u,
        MHD_OPTION_CONNECTION_TIMEOUT, limits.idle_seconds,
        MHD_OPTION_CONNECTION_LIMIT, fitting_connections(limits.connections),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.per_address,
        MHD_OPTION_NOTIFY_CONNECTION, on_connection, server,
        MHD_OPTION_NOTIFY_COMPLETED, on_completed, server,
        MHD_OPTION_END);
    if (!server->daemon) {
        *error = "cannot listen on " + address + " port " + std::to_string(port)
                 + " (in use, or not an address of this machine)";
        stop_watcher(server);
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
    stop_watcher(server);
    MHD_stop_daemon(server->daemon);
    delete server;
}

} // namespace lumara
