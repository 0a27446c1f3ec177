#include "http.h"
#include "request.h"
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

const char *refusal_text(int status)
{
    switch (status) {
    case 414: return "request target too long\n";
    case 431: return "header fields too large\n";
    case 505: return "HTTP version not supported\n";
    default: return "bad request\n";
    }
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
