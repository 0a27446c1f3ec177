// The server loop: listening, accepting within each address's share,
// making room near the connection limit, the worker threads and their
// deadlines, starting and stopping.
#include "http_parts.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumara {

namespace http {

namespace {

// Near the connection limit, a connection that has waited this long for its
// request may be closed to make room. Every client gets at least this long
// to send its request, and a flood reopening its connections as fast as
// they close can make new connections no faster than the limit per grace.
const int64_t kGraceMs = 250;

// Tags for the two descriptors that are not connections.
char listen_tag, wake_tag;

} // namespace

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

namespace {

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
    if (!poll_conn(w, c, EPOLL_CTL_ADD)) {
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
        c->own_socket = ss.ss_family == AF_UNIX;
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
    // A client gone while a picture is sent from its file raises SIGPIPE in
    // this thread (see send_some); blocked, it only fails the send.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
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

} // namespace http

HttpServer *http_start(const std::string &address, int port, FrameStore *store, std::string *error,
                       const HttpLimits &limits)
{
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!http::make_address(address, port, &ss, &len)) {
        *error = "invalid listen address '" + address + "' (expected a numeric IPv4 or IPv6 address)";
        return nullptr;
    }
    auto *s = new HttpServer;
    s->store = store;
    s->limits = limits;
    auto fail = [&](const std::string &why) {
        *error = why;
        http::release(s);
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
    return http::serve(s, error);
}

HttpServer *http_serve_socket(int listen_fd, FrameStore *store, std::string *error, const HttpLimits &limits)
{
    auto *s = new HttpServer;
    s->store = store;
    s->limits = limits;
    s->listen_fd = listen_fd;
    return http::serve(s, error);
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
    for (http::Worker &w : server->workers) {
        uint64_t one = 1;
        if (write(w.wake, &one, sizeof one) < 0) {
            // The counter is far from full; a failed wake cannot happen.
        }
    }
    for (http::Worker &w : server->workers)
        w.thread.join();
    http::release(server);
}

} // namespace lumara