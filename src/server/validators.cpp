// The validators a picture is answered with, made once per frame from the
// frame's own time and bytes, and read back from a request's conditions:
// HTTP dates and entity tags. A leaf both the store and the HTTP side use.
#include "validators.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace lumara {

std::string entity_tag(const std::vector<uint8_t> &bytes)
{
    // FNV-1a over the bytes: the same picture gets the same tag in any
    // server and any run.
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : bytes) {
        h ^= b;
        h *= 1099511628211ull;
    }
    char buf[24];
    std::snprintf(buf, sizeof buf, "\"%016llx\"", static_cast<unsigned long long>(h));
    return buf;
}

namespace {

const char *const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kLongDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
                                     "Saturday"};
const char *const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over a date's text; each reader moves it past what it read and
// fails on anything else.
struct DateText {
    const char *p;
    const char *end;
};

bool read_literal(DateText *t, const char *literal)
{
    size_t n = std::strlen(literal);
    if (static_cast<size_t>(t->end - t->p) < n || std::memcmp(t->p, literal, n) != 0)
        return false;
    t->p += n;
    return true;
}

// Exactly `count` digits.
bool read_digits(DateText *t, int count, int *out)
{
    if (t->end - t->p < count)
        return false;
    int v = 0;
    for (int i = 0; i < count; i++) {
        if (!std::isdigit(static_cast<unsigned char>(t->p[i])))
            return false;
        v = v * 10 + (t->p[i] - '0');
    }
    t->p += count;
    *out = v;
    return true;
}

// One of the names; its index.
template <size_t N>
bool read_name(DateText *t, const char *const (&names)[N], int *out)
{
    for (size_t i = 0; i < N; i++)
        if (read_literal(t, names[i])) {
            *out = static_cast<int>(i);
            return true;
        }
    return false;
}

bool read_time(DateText *t, struct tm *tm)
{
    return read_digits(t, 2, &tm->tm_hour) && read_literal(t, ":") && read_digits(t, 2, &tm->tm_min)
           && read_literal(t, ":") && read_digits(t, 2, &tm->tm_sec);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool read_imf_fixdate(DateText t, struct tm *tm)
{
    int day_name;
    return read_name(&t, kDayNames, &day_name) && read_literal(&t, ", ") && read_digits(&t, 2, &tm->tm_mday)
           && read_literal(&t, " ") && read_name(&t, kMonthNames, &tm->tm_mon) && read_literal(&t, " ")
           && read_digits(&t, 4, &tm->tm_year) && read_literal(&t, " ") && read_time(&t, tm)
           && read_literal(&t, " GMT") && t.p == t.end;
}

// "Sunday, 06-Nov-94 08:49:37 GMT": a two-digit year is the one with those
// digits that lies at most 50 years ahead.
bool read_rfc850_date(DateText t, struct tm *tm)
{
    int day_name, year;
    if (!(read_name(&t, kLongDayNames, &day_name) && read_literal(&t, ", ") && read_digits(&t, 2, &tm->tm_mday)
          && read_literal(&t, "-") && read_name(&t, kMonthNames, &tm->tm_mon) && read_literal(&t, "-")
          && read_digits(&t, 2, &year) && read_literal(&t, " ") && read_time(&t, tm)
          && read_literal(&t, " GMT") && t.p == t.end))
        return false;
    time_t now = time(nullptr);
    struct tm today{};
    gmtime_r(&now, &today);
    int this_year = today.tm_year + 1900;
    tm->tm_year = this_year - this_year % 100 + year;
    if (tm->tm_year > this_year + 50)
        tm->tm_year -= 100;
    return true;
}

// "Sun Nov  6 08:49:37 1994", the day of the month padded with a space.
bool read_asctime_date(DateText t, struct tm *tm)
{
    int day_name;
    if (!(read_name(&t, kDayNames, &day_name) && read_literal(&t, " ") && read_name(&t, kMonthNames, &tm->tm_mon)
          && read_literal(&t, " ")))
        return false;
    if (read_literal(&t, " ")) {
        if (!read_digits(&t, 1, &tm->tm_mday))
            return false;
    } else if (!read_digits(&t, 2, &tm->tm_mday)) {
        return false;
    }
    return read_literal(&t, " ") && read_time(&t, tm) && read_literal(&t, " ") && read_digits(&t, 4, &tm->tm_year)
           && t.p == t.end;
}

bool leap_year(int y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The fields read stand for an instant: a day the month has, a time of
// day (a leap second allowed).
bool in_range(const struct tm &tm)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int month_days = days[tm.tm_mon] + (tm.tm_mon == 1 && leap_year(tm.tm_year));
    return tm.tm_mday >= 1 && tm.tm_mday <= month_days && tm.tm_hour <= 23 && tm.tm_min <= 59 && tm.tm_sec <= 60;
}

} // namespace

std::string http_date(time_t t)
{
    struct tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDayNames[tm.tm_wday], tm.tm_mday,
                  kMonthNames[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

bool parse_http_date(const std::string &text, time_t *out)
{
    const DateText t{text.data(), text.data() + text.size()};
    struct tm tm{};
    bool read = read_imf_fixdate(t, &tm);
    if (!read) {
        tm = {};
        read = read_rfc850_date(t, &tm);
    }
    if (!read) {
        tm = {};
        read = read_asctime_date(t, &tm);
    }
    if (!read || !in_range(tm))
        return false;
    tm.tm_year -= 1900;
    *out = timegm(&tm);
    return true;
}

namespace {

// One entity tag at p: [W/] "chars"; its opaque part (with the quotes) in
// *tag. False when p holds none.
bool read_entity_tag(const char *&p, const char *end, std::string *tag)
{
    if (end - p >= 2 && p[0] == 'W' && p[1] == '/')
        p += 2;
    if (p == end || *p != '"')
        return false;
    const char *start = p++;
    for (; p < end && *p != '"'; p++) {
        unsigned char ch = static_cast<unsigned char>(*p);
        if (ch < 0x21 || ch == 0x7f)
            return false;
    }
    if (p == end)
        return false;
    p++;
    tag->assign(start, static_cast<size_t>(p - start));
    return true;
}

} // namespace

bool etag_matches(const std::string &header, const std::string &etag)
{
    const char *p = header.data(), *end = p + header.size();
    auto skip_space = [&] {
        while (p < end && (*p == ' ' || *p == '\t'))
            p++;
    };
    skip_space();
    const char *last = end;
    while (last > p && (last[-1] == ' ' || last[-1] == '\t'))
        last--;
    if (last - p == 1 && *p == '*')
        return true;
    // A list of tags, empty members allowed; anything else in it makes the
    // whole field invalid, which matches nothing.
    bool matched = false;
    std::string tag;
    while (p < end) {
        skip_space();
        if (p < end && *p != ',') {
            if (!read_entity_tag(p, end, &tag))
                return false;
            // If-None-Match compares weakly: W/"x" matches "x".
            matched = matched || tag == etag;
            skip_space();
        }
        if (p < end && *p++ != ',')
            return false;
    }
    return matched;
}

} // namespace lumara
