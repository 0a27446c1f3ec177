// What the HTTP units share: a connection and its state, the queues its
// deadlines are kept in, and the worker thread that owns both. Each worker
// owns its connections outright, so none of this is locked but the shares
// of the server.
#pragma once

#include "http.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace lumara {

namespace http {

const int kWorkers = 2;

inline int64_t steady_ms()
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
    bool own_socket = false;    // on the user's own UNIX domain socket
    Phase phase = Phase::waiting;
    Queue *queue = nullptr;
    Conn *prev = nullptr;
    Conn *next = nullptr;
    int64_t deadline = 0;
    int64_t answer_started = 0;
    std::string in;             // received, not yet taken as a request
    size_t checked = 0;         // bytes of `in` whose line ends are checked
    bool readable = true;       // edge-triggered: more may wait in the socket
    bool want_room = false;     // polled for room to send, after a full socket
    bool read_closed = false;
    bool hangup_seen = false;   // epoll has told of the peer's end of sending
    bool in_turn = false;       // in the worker's list of those to go on
    bool http10 = false;        // the request being answered is HTTP/1.0
    // The answer under way.
    std::string head_out;
    std::shared_ptr<const ServedFrame> frame;  // keeps the body's bytes alive
    const uint8_t *body = nullptr;
    size_t body_len = 0;
    int body_fd = -1;           // the body is sent from this file (the frame's) instead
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


// connection.cpp: a connection's life.
void append(Queue *q, Conn *c, int64_t deadline);
// Adds the connection to its thread's polling (op EPOLL_CTL_ADD) or brings
// what is polled for up to date (EPOLL_CTL_MOD).
bool poll_conn(Worker *w, Conn *c, int op);
void close_conn(Worker *w, Conn *c);
void drive(Worker *w, Conn *c);
void retry_parked(Worker *w);

// answer.cpp: what is said to a request.
void answer(Worker *w, Conn *c, const Request &r, bool may_render);
bool take_request(Worker *w, Conn *c);

// http_server.cpp: the worker's listening, when a closed connection made room.
void listen_again(Worker *w);

} // namespace http

struct HttpServer {
    FrameStore *store = nullptr;
    HttpLimits limits;
    int listen_fd = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::mutex share_lock;
    std::unordered_map<std::string, unsigned> per_address;
    http::Worker workers[http::kWorkers];
};

} // namespace lumara
