#include "request.h"

#include "validators.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <ctime>

namespace lumara {

namespace {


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

} // namespace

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

} // namespace lumara
