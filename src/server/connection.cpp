// A connection's life: reading a request, sending its answer, parking it
// while its picture renders, draining after the last answer, closing.
#include "http_parts.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace lumara {

namespace http {

namespace {

// After a final answer the sending side is shut and what the client still
// sends is read and thrown away for a while, so that closing does not reset
// the connection under the answer before the client has read it.
const int64_t kDrainMs = 2000;
const size_t kMaxDrain = 1024 * 1024;
// Requests answered on one connection before the others of its thread get
// their turn: a client streaming pipelined requests and reading as fast
// would otherwise keep the thread to itself.
const int kTurn = 16;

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

} // namespace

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

// Room to send is asked for only while an answer waits for it. A UNIX
// domain socket tells of room each time its peer takes a buffer of it, so
// asked for always, every answer would wake the thread again for each piece
// the client reads (TCP tells only after a send found no room).
bool poll_conn(Worker *w, Conn *c, int op)
{
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (c->want_room ? EPOLLOUT : 0u);
    ev.data.ptr = c;
    return epoll_ctl(w->ep, op, c->fd, &ev) == 0;
}

void close_conn(Worker *w, Conn *c)
{
    if (c->fd < 0)
        return;
    unlink(c);
    // Closing alone ends the polling only with the last descriptor of the
    // socket: one a child inherited for a moment (a process that serves
    // from a thread and starts programs) would go on telling of a
    // connection already freed.
    epoll_ctl(w->ep, EPOLL_CTL_DEL, c->fd, nullptr);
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


namespace {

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

// sendfile has no MSG_NOSIGNAL: a client gone mid-answer raises SIGPIPE,
// which the workers block (it is sent to the thread that wrote), and which
// is taken back here so that it stays pending nowhere.
void forget_broken_pipe()
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec now{};
    while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
}

// Sends the next piece of the answer under way, counted as send() does: the
// head (with the body when that is in memory), else the body from the
// frame's file. From a file the kernel sends the pages themselves instead
// of copies; over a UNIX domain socket a copy costs as much as the
// reader's, as the sender copies into buffers made for each answer.
// 0 when all is sent.
ssize_t send_some(Conn *c)
{
    const size_t hl = c->head_out.size();
    const size_t body_from = c->sent > hl ? c->sent - hl : 0;
    if (c->sent >= hl && body_from >= c->body_len)
        return 0;
    if (c->sent >= hl && c->body_fd >= 0) {
        off_t at = static_cast<off_t>(body_from);
        const ssize_t k = sendfile(c->fd, c->body_fd, &at, c->body_len - body_from);
        if (k < 0 && errno == EPIPE)
            forget_broken_pipe();
        if (k != 0)
            return k;
        // The file holds the whole body: nothing taken from it means the
        // socket takes nothing more.
        errno = EPIPE;
        return -1;
    }
    iovec iov[2];
    int n = 0;
    int flags = MSG_NOSIGNAL;
    if (c->sent < hl)
        iov[n++] = {const_cast<char *>(c->head_out.data()) + c->sent, hl - c->sent};
    if (c->body_fd >= 0)
        // The body follows at once: TCP sends both in the same segments
        // instead of the head alone first.
        flags |= MSG_MORE;
    else if (body_from < c->body_len)
        iov[n++] = {const_cast<uint8_t *>(c->body) + body_from, c->body_len - body_from};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(n);
    return sendmsg(c->fd, &msg, flags);
}

// Sends what it can of the answer under way; false while it waits for room
// in the socket (or the connection is gone).
bool flush(Worker *w, Conn *c)
{
    bool progress = false;
    for (;;) {
        const ssize_t k = send_some(c);
        if (k == 0)
            break;
        if (k < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Only bytes taken by the client restart its allowed silence.
                if (progress)
                    append(&w->sending, c,
                           steady_ms() + static_cast<int64_t>(w->server->limits.idle_seconds) * 1000);
                // Room that came between the send and this is told at once.
                if (!c->want_room) {
                    c->want_room = true;
                    if (!poll_conn(w, c, EPOLL_CTL_MOD)) {
                        close_conn(w, c);
                        return false;
                    }
                }
                return false;
            }
            close_conn(w, c);
            return false;
        }
        c->sent += static_cast<size_t>(k);
        progress = true;
    }
    if (c->want_room) {
        c->want_room = false;
        if (!poll_conn(w, c, EPOLL_CTL_MOD)) {
            close_conn(w, c);
            return false;
        }
    }
    c->frame.reset();
    c->body = nullptr;
    c->body_len = 0;
    c->body_fd = -1;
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

} // namespace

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

} // namespace http

} // namespace lumara
