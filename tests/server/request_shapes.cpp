/*
 * Builds a table of raw HTTP requests with the answers expected to them, and plays one row at a
 * time over a connection. make_shapes adds rows to a Table, and the chained setters refine the row
 * just added; request_shapes keeps the finished vector, so callers share one table. send_shape
 * puts the entity tag into a row's text, sends it whole, in two pieces or byte by byte, and
 * gathers the statuses that come back in the table's own space-separated form, so that the two
 * compare as strings.
 */
#include "request_shapes.h"

#include <unistd.h>

// Copies the pointer add has already stored, so a row states its answer once. A row that calls
// neither this nor unlike_nginx keeps nginx null and is not compared.
RequestShape &RequestShape::as_nginx()
{
    nginx = ours;
    return *this;
}

// The arguments are kept as pointers, as in carries, says and serving. Pass string literals: the
// table lives until the program ends, and a temporary string's characters would not.
RequestShape &RequestShape::unlike_nginx(const char *statuses, const char *reason)
{
    nginx = statuses;
    why = reason;
    return *this;
}

RequestShape &RequestShape::in_two(long first, int pause)
{
    // Counts bytes of the request after {etag} has been replaced, since send_shape cuts the
    // finished text. It must not exceed that length: substr throws std::out_of_range for a start
    // past the end.
    split = first;
    pause_ms = pause;
    return *this;
}

RequestShape &RequestShape::byte_by_byte()
{
    split = -1;
    return *this;
}

RequestShape &RequestShape::carries(const char *name_value)
{
    header = name_value;
    return *this;
}

RequestShape &RequestShape::says(const char *words)
{
    body = words;
    return *this;
}

RequestShape &RequestShape::serving(const char *path)
{
    serves = path;
    return *this;
}

namespace {

std::string fields(int n)
{
    std::string f;
    for (int i = 0; i < n; i++)
        f += "X-F" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    return f;
}

// The whole request, blank line included, exactly size bytes.
std::string padded(size_t size)
{
    std::string start = "GET /moon/800.jpg HTTP/1.1\r\nHost: a\r\nX-Pad: ";
    // The start is 44 bytes and the 4 are the closing CRLF CRLF, so padded(16384) holds 16336 p's.
    // A size below 48 would wrap the unsigned subtraction and ask for an enormous string.
    return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

class Table {
public:
    void group(const char *name) { group_ = name; }
    // The reference points into the vector, and the next add may move the rows, so use it only for
    // setters chained in the same statement. Without an After the row expects a close, which is
    // why the 400 rows give none.
    RequestShape &add(const char *what, const std::string &request, const char *ours,
                      After after = After::closed)
    {
        rows_.push_back({group_, what, request, ours, after});
        return rows_.back();
    }
    // Moves the rows out and leaves the table without them, so call it once, after the last add.
    std::vector<RequestShape> rows() { return std::move(rows_); }

private:
    const char *group_ = "";
    std::vector<RequestShape> rows_;
};

std::vector<RequestShape> make_shapes()
{
    const std::string get = "GET /moon/800.jpg HTTP/1.1\r\n";
    const std::string whole = get + "Host: a\r\n\r\n";
    // What a front end reading the framing differently would pass on as a
    // second request.
    const std::string hidden = "GET /earth/mercator/1600.jpg HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string bare_lf = "GET /earth/mercator/1600.jpg HTTP/1.1\nHost: a\n\n";
    const std::string nul(1, '\0');
    // The 14 are the 5 bytes of "GET /" and the 9 of " HTTP/1.1". With its CRLF the line takes
    // 16385 bytes, one over 16 KiB.
    const std::string long_line = "GET /" + std::string(16383 - 14, 'a') + " HTTP/1.1";  // 16383 bytes
    const char *moon = "/moon/800.jpg";
    const After kept = After::kept;
    Table t;

    t.group("plain");
    t.add("GET a picture", whole, "200", kept).as_nginx().serving(moon);
    t.add("HEAD a picture", "HEAD /earth/peters/1600.jpg HTTP/1.1\r\nHost: a\r\n\r\n", "200", kept)
        .as_nginx()
        .serving("/earth/peters/1600.jpg");
    t.add("unknown path", "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n", "404", kept).as_nginx();
    t.add("query", "GET /moon/800.jpg?t=1 HTTP/1.1\r\nHost: a\r\n\r\n", "200", kept).as_nginx().serving(moon);
    t.add("query with an encoded NUL", "GET /moon/800.jpg?t=1%00 HTTP/1.1\r\nHost: a\r\n\r\n", "200", kept)
        .serving(moon);
    t.add("escaped path", "GET /moon/800%2Ejpg HTTP/1.1\r\nHost: a\r\n\r\n", "200", kept).as_nginx().serving(moon);
    t.add("POST", "POST /moon/800.jpg HTTP/1.1\r\nHost: a\r\n\r\n", "405").as_nginx();
    t.add("PUT", "PUT /moon/800.jpg HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", "405").as_nginx();
    t.add("DELETE", "DELETE /moon/800.jpg HTTP/1.1\r\nHost: a\r\n\r\n", "405").as_nginx();
    t.add("lower-case method", "get /moon/800.jpg HTTP/1.1\r\nHost: a\r\n\r\n", "405").unlike_nginx("400", "case");
    t.add("empty line before", "\r\n" + whole, "200", kept).as_nginx().serving(moon);
    t.add("names in any case", get + "hOsT: a\r\n\r\n", "200", kept).as_nginx().serving(moon);
    t.add("white space and high bytes in values",
          get + "Host:a\r\nX-Name: \tcaf\xc3\xa9 \t\r\nX-Empty:\r\n\r\n", "200", kept)
        .as_nginx()
        .serving(moon);
    t.add("Content-Length: 0", get + "Host: a\r\nContent-Length: 0\r\n\r\n", "200", kept).as_nginx().serving(moon);
    t.add("close among other tokens", get + "Host: a\r\nConnection: foo, Close\r\n\r\n", "200")
        .as_nginx()
        .serving(moon);
    t.add("sent byte by byte", whole, "200", kept).as_nginx().byte_by_byte().serving(moon);
    // serving describes the last answer, so with two requests in one write it names the second
    // picture, not the moon.
    t.add("two pipelined", whole + hidden, "200 200", kept).as_nginx().serving("/earth/mercator/1600.jpg");

    t.group("targets");
    t.add("absolute form", "GET http://127.0.0.1/moon/800.jpg HTTP/1.1\r\nHost: a\r\n\r\n", "200", kept)
        .as_nginx()
        .serving(moon);
    t.add("absolute form with a port", "GET http://127.0.0.1:80/moon/800.jpg HTTP/1.1\r\nHost: a\r\n\r\n", "200",
          kept)
        .as_nginx()
        .serving(moon);
    t.add("absolute https form", "GET https://a/moon/800.jpg HTTP/1.1\r\nHost: a\r\n\r\n", "200", kept)
        .as_nginx()
        .serving(moon);
    t.add("absolute form, empty authority", "GET http:///moon/800.jpg HTTP/1.1\r\nHost: a\r\n\r\n", "400")
        .as_nginx();
    t.add("absolute form with user information", "GET http://u@a/moon/800.jpg HTTP/1.1\r\nHost: a\r\n\r\n", "400")
        .as_nginx();
    t.add("target in no known form", "GET moon/800.jpg HTTP/1.1\r\nHost: a\r\n\r\n", "400").as_nginx();
    t.add("NUL in the target", "GET /moon/800.jpg" + nul + "/x HTTP/1.1\r\nHost: a\r\n\r\n", "400").as_nginx();
    t.add("encoded NUL in the path", "GET /moon/800.jpg%00.png HTTP/1.1\r\nHost: a\r\n\r\n", "400").as_nginx();
    t.add("broken escape in the path", "GET /moon/800.jpg%0 HTTP/1.1\r\nHost: a\r\n\r\n", "400").as_nginx();
    t.add("control byte in the target", "GET /moon/800\x01.jpg HTTP/1.1\r\nHost: a\r\n\r\n", "400").as_nginx();
    t.add("tab in the target", "GET /moon/800\t.jpg HTTP/1.1\r\nHost: a\r\n\r\n", "400").as_nginx();
    t.add("space inside the target", "GET /moon/800.jpg /x HTTP/1.1\r\nHost: a\r\n\r\n", "400").as_nginx();
    t.add("two spaces after the method", "GET  /moon/800.jpg HTTP/1.1\r\nHost: a\r\n\r\n", "400")
        .unlike_nginx("200", "grammar");

    t.group("host");
    t.add("Host with a port", get + "Host: 127.0.0.1:8642\r\n\r\n", "200", kept).as_nginx().serving(moon);
    t.add("Host an IPv6 literal", get + "Host: [::1]\r\n\r\n", "200", kept).as_nginx().serving(moon);
    t.add("Host an IPv6 literal and port", get + "Host: [::1]:80\r\n\r\n", "200", kept).as_nginx().serving(moon);
    t.add("Host with a space", get + "Host: a b\r\n\r\n", "400").as_nginx();
    t.add("Host with user information", get + "Host: u@127.0.0.1\r\n\r\n", "400").unlike_nginx("200", "grammar");
    t.add("Host with a slash", get + "Host: a/b\r\n\r\n", "400").as_nginx();
    t.add("Host with a port not in digits", get + "Host: a:b\r\n\r\n", "400").unlike_nginx("200", "grammar");
    t.add("Host a broken IPv6 literal", get + "Host: [::g]\r\n\r\n", "400").unlike_nginx("200", "grammar");
    t.add("empty Host", get + "Host:\r\n\r\n", "200", kept).unlike_nginx("400", "grammar").serving(moon);
    t.add("two Host fields", get + "Host: a\r\nHost: b\r\n\r\n", "400").as_nginx();
    t.add("no Host in HTTP/1.1", get + "\r\n", "400").as_nginx();
    t.add("HTTP/1.0 without Host", "GET /moon/800.jpg HTTP/1.0\r\n\r\n", "200").as_nginx().serving(moon);

    t.group("versions");
    t.add("a later HTTP/1.x", "GET /moon/800.jpg HTTP/1.2\r\nHost: a\r\n\r\n", "200", kept).as_nginx().serving(moon);
    t.add("HTTP/2.0", "GET /moon/800.jpg HTTP/2.0\r\nHost: a\r\n\r\n", "505").as_nginx().says("version not supported");
    t.add("lower-case version", "GET /moon/800.jpg http/1.1\r\nHost: a\r\n\r\n", "400").as_nginx();
    t.add("no version", "GET /moon/800.jpg\r\nHost: a\r\n\r\n", "400").unlike_nginx("-", "grammar");

    t.group("line_ends");
    t.add("lone LF line ends", "GET /moon/800.jpg HTTP/1.1\nHost: a\n\n", "400").unlike_nginx("200", "smuggling");
    // A reader that takes the lone LF for the blank line ends the request there and answers hidden
    // as a second one, hence 200 200. A single 400 shows that hidden got no answer.
    t.add("lone LF after the fields", get + "Host: a\r\n\n" + hidden, "400").unlike_nginx("200 200", "smuggling");
    t.add("lone CR in a field", get + "Host: a\rX-B: c\r\n\r\n", "400").as_nginx();
    // The cut comes after the 7 bytes of "Host: a" and the CR, at 28 + 8 = 36, so the first piece
    // ends in a CR whose next byte is still unknown. The next row cuts at 37, after a full CRLF.
    t.add("lone CR at the end of a piece", get + "Host: a\rX-B: c\r\n\r\n", "400")
        .as_nginx()
        .in_two(static_cast<long>(get.size() + 8));
    t.add("lone LF at the start of a piece", get + "Host: a\r\n\nX-B: c\r\n\r\n", "400")
        .in_two(static_cast<long>(get.size() + 9));
    t.add("valid request, then lone LFs in the same write", whole + bare_lf, "200 400")
        .unlike_nginx("200 200", "smuggling");
    t.add("valid request, then lone LFs 0.3 s later", whole + bare_lf, "200 400")
        .unlike_nginx("200 200", "smuggling")
        .in_two(static_cast<long>(whole.size()), 300);

    t.group("framing");
    // hidden is 50 bytes long, so a reader going by the second length takes it whole as a body,
    // while one going by the first sees another request. If its text changes, the 50 here and in
    // the folded field below must follow.
    t.add("two different Content-Length",
          get + "Host: a\r\nContent-Length: 0\r\nContent-Length: 50\r\n\r\n" + hidden, "400")
        .as_nginx();
    t.add("two equal Content-Length", get + "Host: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "400")
        .as_nginx();
    t.add("Content-Length as a list", get + "Host: a\r\nContent-Length: 5, 5\r\n\r\nhello", "400").as_nginx();
    // The last chunk, 0 CRLF CRLF, is 5 bytes, the same as the Content-Length, so both framings
    // end the body at one place with hidden next. The refusal has to come from seeing both fields,
    // not from lengths that disagree.
    t.add("Content-Length and Transfer-Encoding",
          get + "Host: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden, "400")
        .as_nginx();
    t.add("Transfer-Encoding and Content-Length",
          get + "Host: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + hidden, "400");
    t.add("signed Content-Length", get + "Host: a\r\nContent-Length: +0\r\n\r\n", "400").as_nginx();
    t.add("hexadecimal Content-Length", get + "Host: a\r\nContent-Length: 0x0\r\n\r\n", "400").as_nginx();
    t.add("empty Content-Length", get + "Host: a\r\nContent-Length:\r\n\r\n", "400").as_nginx();
    t.add("body on GET", get + "Host: a\r\nContent-Length: 5\r\n\r\nhello", "400").unlike_nginx("200", "body");
    t.add("body on GET that is a request",
          get + "Host: a\r\nContent-Length: " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden, "400");
    t.add("chunked body on GET", get + "Host: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden, "400")
        .unlike_nginx("200 200", "body");
    t.add("other transfer coding", get + "Host: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + hidden, "400")
        .unlike_nginx("501", "body");

    t.group("field_lines");
    t.add("folded field", get + "Host: a\r\nX-A: b\r\n c\r\n\r\n", "400").as_nginx();
    t.add("Content-Length hidden in a fold", get + "Host: a\r\nX-A: b\r\n Content-Length: 50\r\n\r\n" + hidden,
          "400")
        .as_nginx();
    t.add("white space before the colon", get + "Host: a\r\nTransfer-Encoding : chunked\r\n\r\n" + hidden, "400")
        .as_nginx();
    t.add("NUL in a field value", get + "Host: a" + nul + "b\r\n\r\n", "400").as_nginx();
    t.add("NUL in a field name", get + "Host: a\r\nX" + nul + "Y: b\r\n\r\n", "400").as_nginx();
    t.add("empty field name", get + "Host: a\r\n: x\r\n\r\n", "400").as_nginx();
    t.add("field without a colon", get + "Host: a\r\nBogus\r\n\r\n", "400").unlike_nginx("200", "grammar");

    // Whole and split where the 16 KiB end: just within is answered, just
    // beyond is refused and closed.
    t.group("limits");
    // Host counts too: fields(63) makes 64 in all, fields(64) makes 65.
    t.add("64 fields", get + "Host: a\r\n" + fields(63) + "\r\n", "200", kept).as_nginx().serving(moon);
    t.add("65 fields", get + "Host: a\r\n" + fields(64) + "\r\n", "431").unlike_nginx("200", "limits");
    t.add("16 KiB in all", padded(16384), "200", kept).as_nginx().serving(moon);
    t.add("a byte over 16 KiB", padded(16385), "431").unlike_nginx("200", "limits");
    t.add("a byte over 16 KiB, split at 16 KiB", padded(16385), "431")
        .unlike_nginx("200", "limits")
        .in_two(16384);
    t.add("request line over 16 KiB", "GET /" + std::string(16384, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", "414")
        .as_nginx();
    // The line and its CRLF fill 16382 + 2 = 16384 bytes exactly, so the line fits and the Host
    // field goes over, which is 431. One more byte in the line, as in the next row, makes it 414.
    t.add("16382-byte request line and a field",
          "GET /" + std::string(16382 - 14, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", "431")
        .unlike_nginx("404", "limits");
    t.add("16383-byte request line, whole", long_line + "\r\nHost: a\r\n\r\n", "414").as_nginx();
    // The first 16384 bytes are the line and its CR, so the LF comes in the second piece. However
    // the bytes arrive, the status must be the same.
    t.add("16383-byte request line, split after byte 16384", long_line + "\r\nHost: a\r\n\r\n", "414")
        .as_nginx()
        .in_two(16384);
    t.add("16383-byte request line, byte by byte", long_line + "\r\nHost: a\r\n\r\n", "414")
        .as_nginx()
        .byte_by_byte();

    t.group("conditions");
    t.add("If-None-Match the tag", get + "Host: a\r\nIf-None-Match: {etag}\r\n\r\n", "304", kept).as_nginx();
    t.add("If-None-Match the weak tag", get + "Host: a\r\nIf-None-Match: W/{etag}\r\n\r\n", "304", kept)
        .as_nginx();
    t.add("If-None-Match a list", get + "Host: a\r\nIf-None-Match: \"x\", {etag}\r\n\r\n", "304", kept).as_nginx();
    t.add("If-None-Match *", get + "Host: a\r\nIf-None-Match: *\r\n\r\n", "304", kept).as_nginx();
    t.add("If-None-Match another tag", get + "Host: a\r\nIf-None-Match: \"x\"\r\n\r\n", "200", kept)
        .as_nginx()
        .serving(moon);
    // The * may only stand alone, so this list is invalid. Had the * been honoured, the answer
    // would be 304, as in its own row above.
    t.add("If-None-Match of invalid syntax", get + "Host: a\r\nIf-None-Match: W/\"zz\", *\r\n\r\n", "200", kept)
        .as_nginx()
        .serving(moon);
    // 304 here and 200 for a date one second earlier hold together only if the picture's
    // modification time is exactly this second, so the server under test must be set up that way.
    t.add("If-Modified-Since, IMF-fixdate",
          get + "Host: a\r\nIf-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n\r\n", "304", kept)
        .as_nginx();
    t.add("If-Modified-Since, RFC 850",
          get + "Host: a\r\nIf-Modified-Since: Tuesday, 14-Nov-23 22:13:20 GMT\r\n\r\n", "304", kept)
        .as_nginx();
    t.add("If-Modified-Since, asctime", get + "Host: a\r\nIf-Modified-Since: Tue Nov 14 22:13:20 2023\r\n\r\n",
          "304", kept)
        .as_nginx();
    t.add("If-Modified-Since a second early",
          get + "Host: a\r\nIf-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n\r\n", "200", kept)
        .as_nginx()
        .serving(moon);
    // The year lies far ahead, so a parser that accepted the -1 fields would find the picture
    // unmodified and answer 304. The 200 shows the date was ignored.
    t.add("If-Modified-Since with negative fields",
          get + "Host: a\r\nIf-Modified-Since: Fri, 01 Jan 2100 -1:-1:-1 GMT\r\n\r\n", "200", kept)
        .as_nginx()
        .serving(moon);
    t.add("If-Modified-Since not a date", get + "Host: a\r\nIf-Modified-Since: yesterday\r\n\r\n", "200", kept)
        .as_nginx()
        .serving(moon);
    t.add("a tag that does not match wins over a date",
          get + "Host: a\r\nIf-None-Match: \"x\"\r\nIf-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n\r\n",
          "200", kept)
        .as_nginx()
        .serving(moon);

    t.group("http_1_0");
    t.add("HTTP/1.0 keep-alive", "GET /moon/800.jpg HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "200", kept)
        .as_nginx()
        .carries("connection: keep-alive")
        .serving(moon);
    t.add("HTTP/1.0 keep-alive, unknown path", "GET /nope HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "404", kept)
        .as_nginx()
        .carries("connection: keep-alive");
    t.add("HTTP/1.0 keep-alive, 304",
          "GET /moon/800.jpg HTTP/1.0\r\nConnection: keep-alive\r\nIf-None-Match: {etag}\r\n\r\n", "304", kept)
        .as_nginx()
        .carries("connection: keep-alive");
    t.add("HTTP/1.0 closes", "GET /nope HTTP/1.0\r\n\r\n", "404").as_nginx().carries("connection: close");
    return t.rows();
}

// Takes the request by value, so the table's row keeps its placeholder. The search restarts from
// the front after each replacement, so an etag containing the placeholder itself would keep the
// loop going for ever.
std::string with_tag(std::string request, const std::string &etag)
{
    for (size_t at; (at = request.find("{etag}")) != std::string::npos;)
        request.replace(at, 6, etag);
    return request;
}

size_t count_answers(const char *statuses)
{
    size_t n = 0;
    // Counts the first character of each word: not a space, with a space or the start of the
    // string before it. A word starting with a dash is left out, so "200 400" gives 2 and "-"
    // gives 0.
    for (const char *p = statuses; *p; p++)
        n += *p != ' ' && (p == statuses || p[-1] == ' ') && *p != '-';
    return n;
}

}  // namespace

const std::vector<RequestShape> &request_shapes()
{
    // Built by the first call and kept until the program ends, so references to its rows stay
    // valid between calls.
    static const std::vector<RequestShape> shapes = make_shapes();
    return shapes;
}

std::vector<std::string> request_shape_groups()
{
    std::vector<std::string> groups;
    // Compares a row only with the last group listed, so the rows of a group must stay together in
    // the table: a group taken up again later would be listed twice.
    for (const RequestShape &s : request_shapes())
        if (groups.empty() || groups.back() != s.group)
            groups.push_back(s.group);
    return groups;
}

// expected is apart from the row so that one shape can be sent to either server. It only sets how
// many answers to wait for; comparing the statuses is left to the caller.
ShapeOutcome send_shape(HttpConnection &c, const RequestShape &s, const std::string &etag,
                        const char *expected, bool watch_close)
{
    ShapeOutcome o;
    const std::string request = with_tag(s.request, etag);
    if (s.split < 0) {
        for (char ch : request)
            c.send(std::string(1, ch));
    } else if (s.split > 0) {
        c.send(request.substr(0, static_cast<size_t>(s.split)));
        usleep(s.pause_ms * 1000);
        c.send(request.substr(static_cast<size_t>(s.split)));
    } else {
        c.send(request);
    }
    // A HEAD answer has no body whatever its Content-Length says, so the reader must be told. One
    // flag serves all the answers, so a row cannot mix HEAD with other methods.
    const bool head = request.compare(0, 5, "HEAD ") == 0;
    // The answers expected, then a short look for any more.
    const size_t answers = count_answers(expected);
    // Goes round once more than the answers expected: for "200 400" two reads with 3000, then one
    // with 100. An extra answer is added to the statuses and makes them differ; a missing one
    // leaves them short.
    for (size_t i = 0; i <= answers; i++) {
        HttpReply r = c.next_reply(head, i < answers ? 3000 : 100);
        if (r.status == 0)
            break;
        o.statuses += (o.statuses.empty() ? "" : " ") + std::to_string(r.status);
        o.last = r;
    }
    if (o.statuses.empty())
        o.statuses = "-";
    // The row's After picks only how long to wait for the close, not the result. Without
    // watch_close, closed stays false and says nothing about the connection.
    if (watch_close)
        o.closed = c.closed_by_server(s.after == After::closed ? 3000 : 100);
    return o;
}
