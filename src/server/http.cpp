#include "http.h"
#include "validators.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace lumara {

namespace {

// A request is its line and header fields only: no request here takes a
// body, so whatever follows a header block is the next request.
const size_t kMaxHead = 16 * 1024;
// Read ahead of the request being answered (pipelined requests); the rest
// waits in the socket, so a client that never reads its answers costs no
// more than this.
const size_t kMaxBuffered = 32 * 1024;
const unsigned kMaxFields = 64;
// After a final answer the sending side is shut and what the client still
// sends is read and thrown away for a while, so that closing does not reset
// the connection under the answer before the client has read it.
const int64_t kDrainMs = 2000;
const size_t kMaxDrain = 1024 * 1024;
// Near the connection limit, a connection that has waited this long for its
// request may be closed to make room. Every client gets at least this long
// to send its request, and a flood reopening its connections as fast as
// they close can make new connections no faster than the limit per grace.
const int64_t kGraceMs = 250;
const int kWorkers = 2;
// Requests answered on one connection before the others of its thread get
// their turn: a client streaming pipelined requests and reading as fast
// would otherwise keep the thread to itself.
const int kTurn = 16;

int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Conn;

// Connections in the order their deadlines fall: each enters at the tail
// with the same timeout from now, so the head is always the first due, and
// also the one that has waited longest.
struct Queue {
    Conn *head = nullptr;
    Conn *tail = nullptr;
};

// rendering: the answer waits for its picture to be rendered.
enum class Phase { waiting, rendering, sending, draining };

struct Conn {
    int fd = -1;
    std::string addr;           // the peer's address bytes, for its share
    Phase phase = Phase::waiting;
    Queue *queue = nullptr;
    Conn *prev = nullptr;
    Conn *next = nullptr;
    int64_t deadline = 0;
    int64_t answer_started = 0;
    std::string in;             // received, not yet taken as a request
    size_t checked = 0;         // bytes of `in` whose line ends are checked
    bool readable = true;       // edge-triggered: more may wait in the socket
    bool read_closed = false;
    bool hangup_seen = false;   // epoll has told of the peer's end of sending
    bool in_turn = false;       // in the worker's list of those to go on
    bool http10 = false;        // the request being answered is HTTP/1.0
    // The answer under way.
    std::string head_out;
    std::shared_ptr<const ServedFrame> frame;  // keeps the body's bytes alive
    const uint8_t *body = nullptr;
    size_t body_len = 0;
    size_t sent = 0;            // of head_out, then of the body
    bool close_after = false;
    size_t drained = 0;
    std::shared_ptr<void> parked;  // the Request waiting for its picture
    bool asked_if_gone = false;    // while parked, after the client's end of sending
};

// Each thread owns its connections and its share of the limit, so that it
// can close its own without locking.
struct Worker {
    HttpServer *server = nullptr;
    int ep = -1;
    int wake = -1;
    bool listening = false;
    // Out of descriptors: not listening again before this (steady ms).
    int64_t paused_until = 0;
    unsigned count = 0;
    unsigned limit = 0;
    // Above this many, each new connection closes the one that has waited
    // longest for a request (past the grace), so the count stays below the
    // limit and new clients are taken at once instead of queueing behind a
    // flood in the backlog.
    unsigned high_water = 0;
    Queue waiting;    // for a whole request: new, idle keep-alive, trickling
    Queue sending;    // an answer under way; moved to the tail on progress
    Queue draining;   // answered for the last time, being closed
    std::vector<Conn *> dead;  // closed during this round of events
    std::vector<Conn *> turns; // stopped for the others' turn, to go on
    std::vector<Conn *> parked;  // waiting for a picture being rendered
    time_t date_at = -1;
    std::string date;
    std::thread thread;
};

// Tags for the two descriptors that are not connections.
char listen_tag, wake_tag;

void unlink(Conn *c)
{
    Queue *q = c->queue;
    if (!q)
        return;
    (c->prev ? c->prev->next : q->head) = c->next;
    (c->next ? c->next->prev : q->tail) = c->prev;
    c->prev = c->next = nullptr;
    c->queue = nullptr;
}

void append(Queue *q, Conn *c, int64_t deadline)
{
    unlink(c);
    c->deadline = deadline;
    c->queue = q;
    c->prev = q->tail;
    c->next = nullptr;
    (q->tail ? q->tail->next : q->head) = c;
    q->tail = c;
}

} // namespace

struct HttpServer {
    FrameStore *store = nullptr;
    HttpLimits limits;
    int listen_fd = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::mutex share_lock;
    std::unordered_map<std::string, unsigned> per_address;
    Worker workers[kWorkers];
};

namespace {

void listen_again(Worker *w)
{
    if (w->listening || w->server->stopping || (w->paused_until && steady_ms() < w->paused_until))
        return;
    w->paused_until = 0;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = &listen_tag;
    if (epoll_ctl(w->ep, EPOLL_CTL_ADD, w->server->listen_fd, &ev) == 0)
        w->listening = true;
}

void close_conn(Worker *w, Conn *c)
{
    if (c->fd < 0)
        return;
    unlink(c);
    close(c->fd);
    c->fd = -1;
    c->frame.reset();
    HttpServer *s = w->server;
    {
        std::lock_guard<std::mutex> g(s->share_lock);
        auto it = s->per_address.find(c->addr);
        if (it != s->per_address.end() && --it->second == 0)
            s->per_address.erase(it);
    }
    w->count--;
    auto turn = std::find(w->turns.begin(), w->turns.end(), c);
    if (turn != w->turns.end())
        w->turns.erase(turn);
    auto parked = std::find(w->parked.begin(), w->parked.end(), c);
    if (parked != w->parked.end())
        w->parked.erase(parked);
    c->parked.reset();
    w->dead.push_back(c);
    listen_again(w);
}

// The connection to close next to make room, and from when it may be: a
// finished one still being closed at once; else, once it has had its
// grace, the one that has waited longest for its client: for its request,
// or for the client to take any of its answer (a reader that has stopped
// reading is as idle as a client that sends nothing); else, so that readers
// too slow to finish cannot hold every place either, the answer longest
// under way, once it has taken longer than a request may take to arrive.
Conn *eviction_candidate(Worker *w, int64_t now, int64_t *from)
{
    const int64_t header_ms = static_cast<int64_t>(w->server->limits.header_seconds) * 1000;
    const int64_t idle_ms = static_cast<int64_t>(w->server->limits.idle_seconds) * 1000;
    if (w->draining.head) {
        *from = now;
        return w->draining.head;
    }
    // Both queues are in the order their clients last did something, and
    // their deadlines are that moment plus a fixed time.
    Conn *best = nullptr;
    *from = INT64_MAX;
    if (Conn *c = w->waiting.head) {
        best = c;
        *from = c->deadline - header_ms + kGraceMs;
    }
    if (Conn *c = w->sending.head) {
        if (c->deadline - idle_ms + kGraceMs < *from) {
            best = c;
            *from = c->deadline - idle_ms + kGraceMs;
        }
    }
    if (best && *from <= now)
        return best;
    // Rare: only when this thread is near its limit without an idle
    // connection to close, so a walk over its answers is cheap enough.
    for (Conn *c = w->sending.head; c; c = c->next) {
        if (c->answer_started + header_ms < *from) {
            *from = c->answer_started + header_ms;
            best = c;
        }
    }
    return best;
}

Conn *eviction_victim(Worker *w, int64_t now)
{
    int64_t from;
    Conn *c = eviction_candidate(w, now, &from);
    return c && from <= now ? c : nullptr;
}

bool evict_one(Worker *w, int64_t now)
{
    Conn *victim = eviction_victim(w, now);
    if (!victim)
        return false;
    close_conn(w, victim);
    return true;
}

const std::string &date_line(Worker *w)
{
    time_t now = time(nullptr);
    if (now != w->date_at) {
        w->date_at = now;
        w->date = "Date: " + http_date(now) + "\r\n";
    }
    return w->date;
}

const char *reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
    }
}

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

bool is_tchar(unsigned char ch)
{
    // strchr would also find the terminating NUL.
    return std::isalnum(ch) || (ch != 0 && std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr);
}

bool iequals(const char *a, size_t n, const char *b)
{
    if (std::strlen(b) != n)
        return false;
    for (size_t i = 0; i < n; i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i])
            return false;
    return true;
}

int hex_digit(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
}

bool is_unreserved_or_sub_delim(unsigned char ch)
{
    return std::isalnum(ch) || (ch != 0 && std::strchr("-._~!$&'()*+,;=", ch) != nullptr);
}

// An IP literal's inside: an IPv6 address, or the "v" form kept for later
// versions.
bool ip_literal(const char *a, size_t n)
{
    if (n > 0 && (a[0] == 'v' || a[0] == 'V')) {
        size_t i = 1;
        while (i < n && std::isxdigit(static_cast<unsigned char>(a[i])))
            i++;
        if (i == 1 || i >= n || a[i] != '.' || i + 1 == n)
            return false;
        for (i++; i < n; i++)
            if (!is_unreserved_or_sub_delim(static_cast<unsigned char>(a[i])) && a[i] != ':')
                return false;
        return true;
    }
    char text[INET6_ADDRSTRLEN + 1];
    in6_addr ignored;
    if (n >= sizeof text)
        return false;
    std::memcpy(text, a, n);
    text[n] = '\0';
    return inet_pton(AF_INET6, text, &ignored) == 1;
}

// host [":" port] as a URI's authority has them, without user information:
// an IP literal in brackets, or a registered name (IPv4 addresses are of
// its characters). A Host field may name no host; a target's authority
// may not.
bool valid_authority(const char *a, size_t n, bool host_needed)
{
    const char *p = a, *end = a + n;
    if (p < end && *p == '[') {
        const char *close = static_cast<const char *>(std::memchr(p, ']', n));
        if (!close || !ip_literal(p + 1, static_cast<size_t>(close - p - 1)))
            return false;
        p = close + 1;
    } else {
        for (; p < end && *p != ':'; p++) {
            if (*p == '%') {
                if (end - p < 3 || hex_digit(p[1]) < 0 || hex_digit(p[2]) < 0)
                    return false;
                p += 2;
            } else if (!is_unreserved_or_sub_delim(static_cast<unsigned char>(*p))) {
                return false;
            }
        }
        if (host_needed && p == a)
            return false;
    }
    if (p == end)
        return true;
    if (*p != ':')
        return false;
    for (p++; p < end; p++)
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

// Where the path of a request target starts: the target itself in origin
// form, past the scheme and authority in the absolute form a proxy would
// send. Null for a target of no known form or with a bad authority.
const char *path_start(const char *t, size_t n)
{
    if (n > 0 && t[0] == '/')
        return t;
    size_t scheme = n > 7 && iequals(t, 7, "http://") ? 7 : n > 8 && iequals(t, 8, "https://") ? 8 : 0;
    if (scheme == 0)
        return nullptr;
    const char *a = t + scheme, *end = t + n, *p = a;
    while (p < end && *p != '/' && *p != '?')
        p++;
    return valid_authority(a, static_cast<size_t>(p - a), true) ? p : nullptr;
}

// The path of a request target, decoded; false for anything a path cannot
// hold (an encoded NUL, a broken escape) or a target of no known form.
bool target_path(const char *t, size_t n, std::string *out)
{
    const char *end = t + n;
    t = path_start(t, n);
    if (!t)
        return false;
    const char *q = static_cast<const char *>(std::memchr(t, '?', static_cast<size_t>(end - t)));
    if (q)
        end = q;
    out->clear();
    if (t == end)
        out->push_back('/');
    for (const char *p = t; p < end; p++) {
        if (*p != '%') {
            out->push_back(*p);
            continue;
        }
        if (end - p < 3 || hex_digit(p[1]) < 0 || hex_digit(p[2]) < 0)
            return false;
        char ch = static_cast<char>(hex_digit(p[1]) * 16 + hex_digit(p[2]));
        if (ch == '\0')
            return false;
        out->push_back(ch);
        p += 2;
    }
    return true;
}

// Method, space, target, space, HTTP/x.y and nothing else. Returns 0 or
// the status that refuses it.
int parse_request_line(const char *p, const char *eol, Request *r)
{
    const char *sp1 = static_cast<const char *>(std::memchr(p, ' ', static_cast<size_t>(eol - p)));
    if (!sp1 || sp1 == p)
        return 400;
    const char *sp2 = static_cast<const char *>(std::memchr(sp1 + 1, ' ', static_cast<size_t>(eol - sp1 - 1)));
    if (!sp2 || sp2 == sp1 + 1)
        return 400;
    for (const char *m = p; m < sp1; m++)
        if (!is_tchar(static_cast<unsigned char>(*m)))
            return 400;
    for (const char *t = sp1 + 1; t < sp2; t++)
        if (static_cast<unsigned char>(*t) <= 0x20 || static_cast<unsigned char>(*t) >= 0x7f)
            return 400;
    const char *v = sp2 + 1;
    if (eol - v != 8 || std::memcmp(v, "HTTP/", 5) != 0 || !std::isdigit(static_cast<unsigned char>(v[5]))
        || v[6] != '.' || !std::isdigit(static_cast<unsigned char>(v[7])))
        return 400;
    // A later 1.x is answered as 1.1, which it must understand.
    if (v[5] != '1')
        return 505;
    r->http10 = v[7] == '0';
    r->get = sp1 - p == 3 && std::memcmp(p, "GET", 3) == 0;
    r->head = sp1 - p == 4 && std::memcmp(p, "HEAD", 4) == 0;
    if (!target_path(sp1 + 1, static_cast<size_t>(sp2 - sp1 - 1), &r->path))
        return 400;
    return 0;
}

// What the header fields said about framing and the connection, gathered
// to be judged once all are read.
struct FieldTally {
    unsigned fields = 0, hosts = 0, lengths = 0, codings = 0;
    bool bad_host = false;
    bool body = false, said_close = false, said_keep = false;
};

// Calls take(token, length) for each member of a comma-separated list,
// white space around it trimmed.
template <typename Take>
void each_token(const char *a, const char *b, Take take)
{
    for (const char *t = a; t < b;) {
        const char *comma = static_cast<const char *>(std::memchr(t, ',', static_cast<size_t>(b - t)));
        const char *te = comma ? comma : b;
        while (t < te && (*t == ' ' || *t == '\t'))
            t++;
        const char *tz = te;
        while (tz > t && (tz[-1] == ' ' || tz[-1] == '\t'))
            tz--;
        take(t, static_cast<size_t>(tz - t));
        t = comma ? comma + 1 : b;
    }
}

// One field, its value without surrounding white space. Returns 0 or the
// status that refuses the request.
int take_field(const char *name, size_t name_len, const char *a, const char *b, Request *r, FieldTally *t)
{
    const size_t len = static_cast<size_t>(b - a);
    if (iequals(name, name_len, "host")) {
        t->hosts++;
        t->bad_host = t->bad_host || !valid_authority(a, len, false);
    } else if (iequals(name, name_len, "content-length")) {
        t->lengths++;
        if (len == 0)
            return 400;
        for (const char *k = a; k < b; k++) {
            if (!std::isdigit(static_cast<unsigned char>(*k)))
                return 400;
            if (*k != '0')
                t->body = true;
        }
    } else if (iequals(name, name_len, "transfer-encoding")) {
        t->codings++;
    } else if (iequals(name, name_len, "connection")) {
        // close wins over keep-alive.
        each_token(a, b, [t](const char *token, size_t n) {
            if (iequals(token, n, "close"))
                t->said_close = true;
            else if (iequals(token, n, "keep-alive"))
                t->said_keep = true;
        });
    } else if (iequals(name, name_len, "if-none-match")) {
        if (r->has_if_none_match)
            r->if_none_match += ", ";
        r->if_none_match.append(a, len);
        r->has_if_none_match = true;
    } else if (iequals(name, name_len, "if-modified-since")) {
        if (r->if_modified_since.empty())
            r->if_modified_since.assign(a, len);
    }
    return 0;
}

// The field lines from line up to end (the blank line's CRLF). Line folding,
// white space before a colon and control bytes are refused: two parsers
// could read them differently.
int parse_fields(const char *line, const char *end, Request *r, FieldTally *t)
{
    while (line < end) {
        const char *le = static_cast<const char *>(std::memchr(line, '\r', static_cast<size_t>(end - line + 1)));
        if (++t->fields > kMaxFields)
            return 431;
        const char *colon = static_cast<const char *>(std::memchr(line, ':', static_cast<size_t>(le - line)));
        if (!colon || colon == line)
            return 400;  // also a folded line, which starts with white space
        for (const char *k = line; k < colon; k++)
            if (!is_tchar(static_cast<unsigned char>(*k)))
                return 400;
        const char *a = colon + 1, *b = le;
        while (a < b && (*a == ' ' || *a == '\t'))
            a++;
        while (b > a && (b[-1] == ' ' || b[-1] == '\t'))
            b--;
        for (const char *k = a; k < b; k++) {
            unsigned char ch = static_cast<unsigned char>(*k);
            if ((ch < 0x20 && ch != '\t') || ch == 0x7f)
                return 400;
        }
        if (int status = take_field(line, static_cast<size_t>(colon - line), a, b, r, t))
            return status;
        line = le + 2;
    }
    return 0;
}

// What the fields say together: the host, the framing, the connection.
int judge_fields(const FieldTally &t, Request *r)
{
    r->keep_alive = !t.said_close && (!r->http10 || t.said_keep);
    if (t.hosts > 1 || (t.hosts == 0 && !r->http10) || t.bad_host)
        return 400;
    // Two lengths, or a length beside a transfer coding: a reader that
    // frames the message differently would take its rest for another
    // request. Nor do GET and HEAD take a body here, so one on them is the
    // same shape. Other methods are refused and closed unread anyway.
    if (t.lengths > 1 || (t.lengths > 0 && t.codings > 0))
        return 400;
    if ((r->get || r->head) && (t.body || t.codings > 0))
        return 400;
    return 0;
}

// Parses one header block, the blank line included, its line ends already
// checked. Returns 0 or the status that refuses it.
int parse_request(const char *p, size_t n, Request *r)
{
    const char *eol = static_cast<const char *>(std::memchr(p, '\r', n));
    if (int status = parse_request_line(p, eol, r))
        return status;
    FieldTally tally;
    if (int status = parse_fields(eol + 2, p + n - 2, r, &tally))
        return status;
    return judge_fields(tally, r);
}

// What every answer carries after its status line.
void start_answer(Worker *w, Conn *c, int status, bool close)
{
    c->head_out.clear();
    c->head_out += "HTTP/1.1 ";
    c->head_out += std::to_string(status);
    c->head_out += ' ';
    c->head_out += reason(status);
    c->head_out += "\r\n";
    c->head_out += date_line(w);
    c->close_after = close;
    if (close)
        c->head_out += "Connection: close\r\n";
    else if (c->http10)
        // HTTP/1.0 closes unless told otherwise, on every answer.
        c->head_out += "Connection: keep-alive\r\n";
}

void send_phase(Worker *w, Conn *c)
{
    c->phase = Phase::sending;
    c->sent = 0;
    c->answer_started = steady_ms();
    append(&w->sending, c, steady_ms() + static_cast<int64_t>(w->server->limits.idle_seconds) * 1000);
}

void queue_text(Worker *w, Conn *c, int status, const char *text, bool head, bool close,
                bool allow = false)
{
    start_answer(w, c, status, close);
    c->head_out += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: ";
    c->head_out += std::to_string(std::strlen(text));
    c->head_out += "\r\n";
    if (allow)
        c->head_out += "Allow: GET, HEAD\r\n";
    c->head_out += "\r\n";
    c->frame.reset();
    c->body = reinterpret_cast<const uint8_t *>(text);
    c->body_len = head ? 0 : std::strlen(text);
    send_phase(w, c);
}

// The validator fields of a frame, sent with every answer of it (most
// requests of a polling client are 304s carrying only these); the store
// made the values once for the frame.
void append_validators(const ServedFrame &frame, std::string *out)
{
    *out += "ETag: ";
    *out += frame.pic->etag;
    *out += "\r\nLast-Modified: ";
    *out += frame.last_modified;
    *out += "\r\nCache-Control: no-cache\r\nX-Lumara-Frame: ";
    *out += frame.label;
    *out += "\r\n";
}

bool not_modified(const Request &r, const ServedFrame &frame)
{
    if (r.has_if_none_match)
        return etag_matches(r.if_none_match, frame.pic->etag);
    time_t since;
    return !r.if_modified_since.empty() && parse_http_date(r.if_modified_since, &since)
           && frame.set->modified <= since;
}

void answer(Worker *w, Conn *c, const Request &r, bool may_render)
{
    const bool close = !r.keep_alive;
    if (!r.get && !r.head) {
        // Closed after this answer: a body it may have is never read.
        queue_text(w, c, 405, "method not allowed\n", false, true, true);
        return;
    }
    std::shared_ptr<const ServedFrame> frame;
    // A render takes the store's thread, not this one: the connections of
    // this thread go on meanwhile, and this one is taken up again when the
    // render wakes the thread.
    const int wake = w->wake;
    const auto ready = [wake] {
        uint64_t one = 1;
        if (write(wake, &one, sizeof one) < 0) {
            // The counter is far from full; a failed wake cannot happen.
        }
    };
    switch (fetch_frame_nowait(w->server->store, r.path, &frame, ready, may_render)) {
    case Fetch::pending:
        c->parked = std::make_shared<Request>(r);
        c->phase = Phase::rendering;
        c->answer_started = steady_ms();
        append(&w->sending, c, steady_ms() + static_cast<int64_t>(w->server->limits.idle_seconds) * 1000);
        w->parked.push_back(c);
        return;
    case Fetch::unknown:
        queue_text(w, c, 404, "not found\n", r.head, close);
        return;
    case Fetch::unavailable:
        queue_text(w, c, 503, "no picture yet\n", r.head, close);
        return;
    case Fetch::ok:
        break;
    }
    const bool fresh = !not_modified(r, *frame);
    start_answer(w, c, fresh ? 200 : 304, close);
    if (fresh) {
        c->head_out += "Content-Type: image/jpeg\r\nContent-Length: ";
        c->head_out += std::to_string(frame->pic->jpeg.size());
        c->head_out += "\r\n";
    }
    append_validators(*frame, &c->head_out);
    c->head_out += "\r\n";
    c->body = frame->pic->jpeg.data();
    c->body_len = fresh && r.get ? frame->pic->jpeg.size() : 0;
    c->frame = std::move(frame);
    send_phase(w, c);
}

// Clients may send empty lines between requests.
void skip_blank_lines(std::string *in, size_t *checked)
{
    size_t pairs = 0;
    while (in->compare(pairs, 2, "\r\n") == 0)
        pairs += 2;
    if (pairs > 0) {
        in->erase(0, pairs);
        *checked = 0;
    }
}

// Looks for the end of the request at the start of what was received,
// checking its line ends on the way: every line must end in CRLF, since a
// lone CR or LF is where parsers that split lines differently would
// disagree. Only the request's own bytes are looked at, and only its first
// kMaxHead, so that it gets the same answer however its bytes arrive and
// whatever follows it. Returns 0 and sets *end past its blank line once it
// is whole, or leaves *end at 0 while more is needed; else the status that
// refuses it.
int scan_head(const std::string &in, size_t *checked, size_t *end)
{
    const size_t limit = std::min(in.size(), kMaxHead);
    size_t i = *checked;
    for (; i < limit; i++) {
        if (in[i] == '\n') {
            if (i == 0 || in[i - 1] != '\r')
                return 400;
            if (i >= 3 && in[i - 2] == '\n' && in[i - 3] == '\r') {
                *end = i + 1;
                return 0;
            }
        } else if (in[i] == '\r') {
            if (i + 1 == limit)
                break;  // judged with the byte after it
            if (in[i + 1] != '\n')
                return 400;
        }
    }
    *checked = i;
    *end = 0;
    if (in.size() < kMaxHead)
        return 0;
    // Too long: the request line alone, or the fields with it.
    size_t first = in.find("\r\n");
    return first == std::string::npos || first + 2 > kMaxHead ? 414 : 431;
}

const char *refusal_text(int status)
{
    switch (status) {
    case 414: return "request target too long\n";
    case 431: return "header fields too large\n";
    case 505: return "HTTP version not supported\n";
    default: return "bad request\n";
    }
}

// Takes the next request from what was received (in, its line ends checked
// up to *checked): false while more bytes are needed; else true with the
// request, or the status that refuses it in *status (0 for none).
bool next_request(std::string *in, size_t *checked, Request *r, int *status)
{
    skip_blank_lines(in, checked);
    if (in->empty())
        return false;
    size_t end = 0;
    *status = scan_head(*in, checked, &end);
    if (*status != 0)
        return true;
    if (end == 0)
        return false;
    *status = parse_request(in->data(), end, r);
    in->erase(0, end);
    *checked = 0;
    return true;
}

// Takes the next whole request from what was received and queues its
// answer. False when more bytes are needed.
bool take_request(Worker *w, Conn *c)
{
    Request r;
    int status = 0;
    if (!next_request(&c->in, &c->checked, &r, &status))
        return false;
    c->http10 = r.http10;
    if (status != 0)
        queue_text(w, c, status, refusal_text(status), r.head, true);
    else
        answer(w, c, r, true);
    return true;
}

void start_drain(Worker *w, Conn *c)
{
    if (c->read_closed) {
        close_conn(w, c);
        return;
    }
    shutdown(c->fd, SHUT_WR);
    c->phase = Phase::draining;
    c->in.clear();
    c->in.shrink_to_fit();
    append(&w->draining, c, steady_ms() + kDrainMs);
}

// Sends what it can of the answer under way; false while it waits for room
// in the socket (or the connection is gone).
bool flush(Worker *w, Conn *c)
{
    bool progress = false;
    for (;;) {
        iovec iov[2];
        int n = 0;
        size_t hl = c->head_out.size();
        if (c->sent < hl)
            iov[n++] = {const_cast<char *>(c->head_out.data()) + c->sent, hl - c->sent};
        size_t body_from = c->sent > hl ? c->sent - hl : 0;
        if (body_from < c->body_len)
            iov[n++] = {const_cast<uint8_t *>(c->body) + body_from, c->body_len - body_from};
        if (n == 0)
            break;
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(n);
        ssize_t k = sendmsg(c->fd, &msg, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Only bytes taken by the client restart its allowed silence.
                if (progress)
                    append(&w->sending, c,
                           steady_ms() + static_cast<int64_t>(w->server->limits.idle_seconds) * 1000);
                return false;
            }
            close_conn(w, c);
            return false;
        }
        c->sent += static_cast<size_t>(k);
        progress = true;
    }
    c->frame.reset();
    c->body = nullptr;
    c->body_len = 0;
    return true;
}

// Reads what the socket holds, up to the read-ahead limit; false when the
// connection was closed or nothing new came.
bool read_more(Worker *w, Conn *c)
{
    char buf[16384];
    bool got = false;
    while (c->in.size() < kMaxBuffered) {
        const size_t want = std::min(sizeof buf, kMaxBuffered - c->in.size());
        ssize_t k = recv(c->fd, buf, want, 0);
        if (k > 0) {
            c->in.append(buf, static_cast<size_t>(k));
            got = true;
            // TCP hands over all it holds, so a short read left the socket
            // empty, and the next bytes to come wake the worker again: no
            // second call just to hear EAGAIN. Once the peer's end is told,
            // reading goes on to see it.
            if (static_cast<size_t>(k) < want && !c->hangup_seen) {
                c->readable = false;
                return true;
            }
            continue;
        }
        if (k == 0) {
            c->read_closed = true;
            c->readable = false;
            return true;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            c->readable = false;
            return got;
        }
        close_conn(w, c);
        return false;
    }
    return got;
}

void drain(Worker *w, Conn *c)
{
    char buf[16384];
    for (;;) {
        ssize_t k = recv(c->fd, buf, sizeof buf, 0);
        if (k > 0) {
            c->drained += static_cast<size_t>(k);
            if (c->drained > kMaxDrain)
                break;
            continue;
        }
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            c->readable = false;
            return;
        }
        break;
    }
    close_conn(w, c);
}

// A parked client whose end of sending has closed has either hung up for
// good or only half-closed and still reads. TCP tells the two apart only
// once bytes reach the socket: one closed for good answers with a reset,
// which closes the connection here and frees its place at once (its render
// goes on for the cache). So the answer starts with 100 Continue, true of a
// request taken and not refused, which every HTTP/1.1 client reads past;
// HTTP/1.0 has no interim answers, and its clients keep their place until
// the picture is ready.
void ask_if_gone(Worker *w, Conn *c)
{
    c->asked_if_gone = true;
    if (c->http10)
        return;
    static const char kInterim[] = "HTTP/1.1 100 Continue\r\n\r\n";
    const ssize_t k = send(c->fd, kInterim, sizeof kInterim - 1, MSG_NOSIGNAL);
    // Nothing else is in the socket while parked, so all of it fits: a
    // short send means the connection is gone already.
    if (k != static_cast<ssize_t>(sizeof kInterim - 1))
        close_conn(w, c);
}

// Moves a connection on as far as it goes without waiting: sends, takes the
// next request, reads.
void drive(Worker *w, Conn *c)
{
    int taken = 0;
    while (c->fd >= 0) {
        if (c->phase == Phase::rendering) {
            if (c->hangup_seen && !c->asked_if_gone)
                ask_if_gone(w, c);
            return;
        }
        if (c->phase == Phase::draining) {
            drain(w, c);
            return;
        }
        if (c->phase == Phase::sending) {
            if (!flush(w, c))
                return;
            if (c->close_after) {
                start_drain(w, c);
                continue;
            }
            // The next request's headers are due within the header time,
            // counted from the end of this answer.
            c->phase = Phase::waiting;
            // An idle connection keeps no read-ahead room a pipelining burst
            // made: a thousand of them would hold 32 MiB.
            if (c->in.empty() && c->in.capacity() > 4096)
                std::string().swap(c->in);
            append(&w->waiting, c, steady_ms() + static_cast<int64_t>(w->server->limits.header_seconds) * 1000);
        }
        if (taken == kTurn) {
            if (!c->in_turn) {
                c->in_turn = true;
                w->turns.push_back(c);
            }
            return;
        }
        if (!c->in.empty() && take_request(w, c)) {
            taken++;
            continue;
        }
        if (c->read_closed) {
            close_conn(w, c);
            return;
        }
        if (!c->readable || !read_more(w, c))
            return;
    }
}

// Leaves new clients in the backlog (the other thread may take them) until
// there is room, or until `until` (steady ms) when descriptors ran out.
void stop_listening(Worker *w, int64_t until)
{
    epoll_ctl(w->ep, EPOLL_CTL_DEL, w->server->listen_fd, nullptr);
    w->listening = false;
    w->paused_until = until;
}

// On the user's own socket only the user is answered, whatever mode the
// socket was made with (by a socket unit, say).
bool own_user(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

// Counts a new connection against its address's share; false when the
// address already holds all it may.
bool take_share(HttpServer *s, int fd, const sockaddr_storage &ss, std::string *addr)
{
    if (ss.ss_family == AF_UNIX) {
        // All of the user's connections share one share, under a key no
        // IP address (4 or 16 bytes) can have.
        if (!own_user(fd))
            return false;
        addr->assign("u");
    } else if (ss.ss_family == AF_INET6)
        addr->assign(reinterpret_cast<const char *>(&reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_addr), 16);
    else
        addr->assign(reinterpret_cast<const char *>(&reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr), 4);
    std::lock_guard<std::mutex> g(s->share_lock);
    unsigned &held = s->per_address[*addr];
    if (held >= s->limits.per_address)
        return false;
    held++;
    return true;
}

// A new connection, waiting for its request; null when it could not be
// polled (and is closed).
Conn *add_conn(Worker *w, int fd, std::string addr)
{
    w->count++;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto *c = new Conn;
    c->fd = fd;
    c->addr = std::move(addr);
    append(&w->waiting, c, steady_ms() + static_cast<int64_t>(w->server->limits.header_seconds) * 1000);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = c;
    if (epoll_ctl(w->ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
        close_conn(w, c);
        return nullptr;
    }
    return c;
}

void accept_some(Worker *w)
{
    HttpServer *s = w->server;
    const int64_t now = steady_ms();
    for (int i = 0; i < 64; i++) {
        if (w->count >= w->limit && !evict_one(w, now)) {
            // Nothing may be closed yet: until a connection here closes or
            // has had its grace.
            stop_listening(w, 0);
            return;
        }
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        int fd = accept4(s->listen_fd, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // The backlog stays readable: without a pause this thread
            // would spin on it until a descriptor is free.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                stop_listening(w, now + 100);
            return;
        }
        std::string addr;
        if (!take_share(s, fd, ss, &addr)) {
            close(fd);
            continue;
        }
        Conn *c = add_conn(w, fd, std::move(addr));
        if (!c)
            continue;
        while (w->count > w->high_water && evict_one(w, now)) {
        }
        drive(w, c);
    }
}

int next_timeout(Worker *w, int64_t now)
{
    int64_t next = INT64_MAX;
    for (Queue *q : {&w->waiting, &w->sending, &w->draining})
        if (q->head && q->head->deadline < next)
            next = q->head->deadline;
    // Not listening for want of room: look again when a connection may be
    // closed to make some.
    int64_t room_from;
    if (!w->listening && w->paused_until > now)
        next = std::min(next, w->paused_until);
    else if (!w->listening && eviction_candidate(w, now, &room_from))
        next = std::min(next, room_from);
    if (next == INT64_MAX)
        return -1;  // nothing due: sleep until something happens
    return next <= now ? 0 : static_cast<int>(std::min<int64_t>(next - now, 60000));
}

void expire(Worker *w, int64_t now)
{
    for (Queue *q : {&w->waiting, &w->sending, &w->draining})
        while (q->head && q->head->deadline <= now) {
            // A parked answer waits for the server, not its client: its
            // silence counts from when its picture is ready, however long
            // the renders before it take.
            if (q->head->phase == Phase::rendering)
                append(q, q->head, now + static_cast<int64_t>(w->server->limits.idle_seconds) * 1000);
            else
                close_conn(w, q->head);
        }
}

// True for the thread's wake-up.
bool handle_event(Worker *w, const epoll_event &event)
{
    void *tag = event.data.ptr;
    if (tag == &listen_tag) {
        accept_some(w);
    } else if (tag == &wake_tag) {
        uint64_t v;
        if (read(w->wake, &v, sizeof v) < 0) {
            // Only a wake-up; nothing to read is fine.
        }
        return true;
    } else {
        auto *c = static_cast<Conn *>(tag);
        if (c->fd < 0)
            return false;  // closed earlier in this round
        if (event.events & EPOLLERR) {
            close_conn(w, c);
            return false;
        }
        if (event.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP))
            c->readable = true;
        if (event.events & (EPOLLRDHUP | EPOLLHUP))
            c->hangup_seen = true;
        drive(w, c);
    }
    return false;
}

// Rendered pictures wake the thread: the answers waiting for one try again
// (those whose picture is still being made wait on).
void retry_parked(Worker *w)
{
    std::vector<Conn *> parked;
    parked.swap(w->parked);
    for (Conn *c : parked) {
        if (c->fd < 0 || c->phase != Phase::rendering)
            continue;
        const std::shared_ptr<void> request = std::move(c->parked);
        c->phase = Phase::waiting;
        answer(w, c, *static_cast<const Request *>(request.get()), false);
        if (c->phase == Phase::sending)
            drive(w, c);
    }
}

// After a round of events: the connections stopped for the others' turn go
// on, the overdue ones close, and room that came free is offered again.
void end_round(Worker *w)
{
    std::vector<Conn *> turns;
    turns.swap(w->turns);
    for (Conn *c : turns) {
        c->in_turn = false;
        if (c->fd >= 0)
            drive(w, c);
    }
    const int64_t now = steady_ms();
    expire(w, now);
    if (!w->listening && (w->count < w->limit || eviction_victim(w, now)))
        listen_again(w);
    for (Conn *c : w->dead)
        delete c;
    w->dead.clear();
}

void run_worker(Worker *w)
{
    epoll_event events[64];
    while (!w->server->stopping) {
        int n = epoll_wait(w->ep, events, 64, w->turns.empty() ? next_timeout(w, steady_ms()) : 0);
        bool woke = false;
        if (n < 0 && errno != EINTR)
            break;
        for (int i = 0; i < n; i++)
            woke |= handle_event(w, events[i]);
        if (woke)
            retry_parked(w);
        end_round(w);
    }
    for (Queue *q : {&w->waiting, &w->sending, &w->draining})
        while (q->head)
            close_conn(w, q->head);
    for (Conn *c : w->dead)
        delete c;
    w->dead.clear();
}

bool make_address(const std::string &address, int port, sockaddr_storage *ss, socklen_t *len)
{
    std::memset(ss, 0, sizeof *ss);
    auto *in4 = reinterpret_cast<sockaddr_in *>(ss);
    if (inet_pton(AF_INET, address.c_str(), &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        in4->sin_port = htons(static_cast<uint16_t>(port));
        *len = sizeof *in4;
        return true;
    }
    std::string a = address;
    if (a.size() > 2 && a.front() == '[' && a.back() == ']')
        a = a.substr(1, a.size() - 2);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(ss);
    if (inet_pton(AF_INET6, a.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        *len = sizeof *in6;
        return true;
    }
    return false;
}

// The connection limit, lowered so that the descriptors fit under the
// open-file limit with some to spare for the rest of the program.
unsigned fitting_connections(unsigned wanted)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return wanted;
    rlim_t room = rl.rlim_cur > 96 ? rl.rlim_cur - 64 : rl.rlim_cur / 2;
    return room < wanted ? static_cast<unsigned>(room) : wanted;
}

void release(HttpServer *s)
{
    for (Worker &w : s->workers) {
        if (w.ep >= 0)
            close(w.ep);
        if (w.wake >= 0)
            close(w.wake);
    }
    if (s->listen_fd >= 0)
        close(s->listen_fd);
    delete s;
}

} // namespace

namespace {

// One request as the reader took it, in words a person can compare.
std::string describe(const Request &r, int status)
{
    if (status != 0)
        return std::to_string(status) + " refused";
    std::string d = r.get ? "GET " : r.head ? "HEAD " : "other ";
    d += r.path;
    d += r.http10 ? " HTTP/1.0" : "";
    d += r.keep_alive ? " keep" : " close";
    if (r.has_if_none_match)
        d += etag_matches(r.if_none_match, "\"1\"") ? " if-none-match \"1\"" : " if-none-match other";
    time_t since = 0;
    if (!r.if_modified_since.empty() && parse_http_date(r.if_modified_since, &since))
        d += " if-modified-since " + std::to_string(since);
    return d;
}

} // namespace

std::vector<std::string> http_read_requests(const std::vector<std::string> &pieces)
{
    std::vector<std::string> taken;
    std::string in, waiting;
    size_t checked = 0;
    for (const std::string &piece : pieces) {
        waiting += piece;
        for (;;) {
            // As the server reads: only when no request can be taken, and
            // no more than the read-ahead.
            Request r;
            int status = 0;
            if (next_request(&in, &checked, &r, &status)) {
                taken.push_back(describe(r, status));
                if (status != 0 || !r.keep_alive || !(r.get || r.head))
                    return taken;
                continue;
            }
            size_t room = kMaxBuffered - in.size();
            if (waiting.empty() || room == 0)
                break;
            in.append(waiting, 0, room);
            waiting.erase(0, room);
        }
    }
    return taken;
}

namespace {

// Sets up the workers for a socket already listening in s->listen_fd.
HttpServer *serve(HttpServer *s, std::string *error)
{
    const unsigned total = std::max(unsigned(kWorkers), fitting_connections(s->limits.connections));
    auto fail = [&](const std::string &why) {
        *error = why;
        release(s);
        return nullptr;
    };
    // Two threads, each waiting on epoll for all of its connections: idle
    // connections cost a descriptor and a little memory, not a thread.
    for (int i = 0; i < kWorkers; i++) {
        Worker &w = s->workers[i];
        w.limit = total / kWorkers + (i < static_cast<int>(total % kWorkers) ? 1 : 0);
        w.high_water = w.limit - std::max(1u, w.limit / 8);
    }
    for (Worker &w : s->workers) {
        w.server = s;
        w.ep = epoll_create1(EPOLL_CLOEXEC);
        w.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (w.ep < 0 || w.wake < 0)
            return fail(std::string("cannot set up polling: ") + std::strerror(errno));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &wake_tag;
        epoll_ctl(w.ep, EPOLL_CTL_ADD, w.wake, &ev);
        listen_again(&w);
        if (!w.listening)
            return fail(std::string("cannot poll the listening socket: ") + std::strerror(errno));
    }
    for (Worker &w : s->workers)
        w.thread = std::thread(run_worker, &w);
    return s;
}

} // namespace

HttpServer *http_start(const std::string &address, int port, FrameStore *store, std::string *error,
                       const HttpLimits &limits)
{
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!make_address(address, port, &ss, &len)) {
        *error = "invalid listen address '" + address + "' (expected a numeric IPv4 or IPv6 address)";
        return nullptr;
    }
    auto *s = new HttpServer;
    s->store = store;
    s->limits = limits;
    auto fail = [&](const std::string &why) {
        *error = why;
        release(s);
        return nullptr;
    };
    s->listen_fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s->listen_fd < 0)
        return fail(std::string("cannot make a socket: ") + std::strerror(errno));
    int one = 1;
    setsockopt(s->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ss.ss_family == AF_INET6)
        setsockopt(s->listen_fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(s->listen_fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(s->listen_fd, 4096) != 0)
        return fail("cannot listen on " + address + " port " + std::to_string(port)
                    + " (in use, or not an address of this machine)");
    sockaddr_storage bound;
    socklen_t bound_len = sizeof bound;
    getsockname(s->listen_fd, reinterpret_cast<sockaddr *>(&bound), &bound_len);
    s->port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                                : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    return serve(s, error);
}

HttpServer *http_serve_socket(int listen_fd, FrameStore *store, std::string *error, const HttpLimits &limits)
{
    auto *s = new HttpServer;
    s->store = store;
    s->limits = limits;
    s->listen_fd = listen_fd;
    return serve(s, error);
}

int http_port(const HttpServer *server)
{
    return server->port;
}

void http_stop(HttpServer *server)
{
    if (!server)
        return;
    server->stopping = true;
    store_forget_waiters(server->store);
    for (Worker &w : server->workers) {
        uint64_t one = 1;
        if (write(w.wake, &one, sizeof one) < 0) {
            // The counter is far from full; a failed wake cannot happen.
        }
    }
    for (Worker &w : server->workers)
        w.thread.join();
    release(server);
}

} // namespace lumara
