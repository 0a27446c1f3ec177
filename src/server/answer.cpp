// What is said to a request: the picture, 304 when the client's copy is
// current, or a short text refusing it; the status line and the fields
// every answer carries.
#include "http_parts.h"

#include <cstring>
#include <unistd.h>

namespace lumara {

namespace http {

namespace {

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
    c->body_fd = -1;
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

const char *refusal_text(int status)
{
    switch (status) {
    case 414: return "request target too long\n";
    case 431: return "header fields too large\n";
    case 505: return "HTTP version not supported\n";
    default: return "bad request\n";
    }
}

} // namespace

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
        c->head_out += std::to_string(frame->size);
        c->head_out += "\r\n";
    }
    append_validators(*frame, &c->head_out);
    c->head_out += "\r\n";
    c->body = frame->bytes;
    c->body_len = fresh && r.get ? frame->size : 0;
    // Sent by reference from the frame's file on the user's own socket,
    // where a copy costs the sender as much as the reader. Over loopback
    // TCP, big pictures (3840 wide) went out slower so than copied.
    c->body_fd = c->body_len && c->own_socket ? frame->bytes_fd : -1;
    c->frame = std::move(frame);
    send_phase(w, c);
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

} // namespace http

} // namespace lumara
