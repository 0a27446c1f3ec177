#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace lumara {

static bool parse_int(const char *s, long lo, long hi, int *out)
{
    if (!s || !*s)
        return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// Reads exactly n digits at *p.
static bool digits(const char **p, int n, int *out)
{
    int v = 0;
    for (int i = 0; i < n; i++) {
        char c = (*p)[i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    *p += n;
    *out = v;
    return true;
}

static bool expect(const char **p, char c)
{
    if (**p != c)
        return false;
    ++*p;
    return true;
}

static int days_in_month(int y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

bool parse_iso8601(const std::string &text, double *unix_seconds)
{
    const char *p = text.c_str();
    int y, mo, d, h, mi, s = 0;
    if (!digits(&p, 4, &y) || !expect(&p, '-') || !digits(&p, 2, &mo) || !expect(&p, '-')
        || !digits(&p, 2, &d) || !(expect(&p, 'T') || expect(&p, 't') || expect(&p, ' '))
        || !digits(&p, 2, &h) || !expect(&p, ':') || !digits(&p, 2, &mi))
        return false;
    double frac = 0;
    if (expect(&p, ':')) {
        if (!digits(&p, 2, &s))
            return false;
        if (*p == '.' || *p == ',') {
            ++p;
            double scale = 0.1;
            if (*p < '0' || *p > '9')
                return false;
            while (*p >= '0' && *p <= '9') {
                frac += (*p - '0') * scale;
                scale /= 10;
                ++p;
            }
        }
    }
    int offset = 0;
    if (expect(&p, 'Z') || expect(&p, 'z')) {
        offset = 0;
    } else if (*p == '+' || *p == '-') {
        int sign = *p == '-' ? -1 : 1, oh, om;
        ++p;
        if (!digits(&p, 2, &oh) || !expect(&p, ':') || !digits(&p, 2, &om) || oh > 23 || om > 59)
            return false;
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return false;
    }
    if (*p != '\0' || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59
        || s > 60)
        return false;
    struct tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    *unix_seconds = static_cast<double>(timegm(&tm)) + frac - offset;
    return true;
}

void print_usage(const char *program)
{
    std::printf(
        "Usage: %s [OPTION]...\n"
        "Renders the current day/night pictures of the Earth and the moon and\n"
        "serves them over HTTP, or writes them to a directory.\n"
        "\n"
        "  --address ADDR      address to listen on (default 127.0.0.1; ::1 for IPv6)\n"
        "  --port N            port to listen on (default 8642; 0 picks a free one)\n"
        "  --period SECONDS    how old a picture may get (default 300): serving, it is\n"
        "                      rendered again when next asked for; with --repeat,\n"
        "                      the time between rounds\n"
        "  --output-dir DIR    write the six pictures under DIR and exit\n"
        "  --repeat            with --output-dir: keep rewriting them every period\n"
        "  --time ISO8601      show this instant instead of the current time,\n"
        "                      e.g. 2024-03-20T12:00:00Z\n"
        "  --day-map FILE      day texture (equirectangular JPEG)\n"
        "  --night-map FILE    night texture with city lights\n"
        "  --moon-map FILE     moon texture\n"
        "  --login             as the login entry starts it: exit at once, printing\n"
        "                      nothing, for an account that never used gtk-lumara\n"
        "  --help              show this help and exit\n"
        "\n"
        "Paths served: /earth/mercator/1600.jpg /earth/peters/1600.jpg\n"
        "/earth/mollweide/1600.jpg /earth/rectangular/1600.jpg\n"
        "/earth/hemisphere/1600.jpg /moon/800.jpg\n",
        program);
}

ParseResult parse_options(int argc, char **argv, Options *out, std::string *error)
{
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        auto need_value = [&](std::string *v) {
            if (has_value) {
                *v = value;
                return true;
            }
            if (i + 1 >= argc) {
                *error = "option '" + arg + "' needs a value";
                return false;
            }
            *v = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--help" || arg == "-h") {
            return ParseResult::help;
        } else if (arg == "--repeat" && !has_value) {
            out->repeat = true;
        } else if (arg == "--login" && !has_value) {
            out->login = true;
        } else if (arg == "--address") {
            if (!need_value(&v))
                return ParseResult::error;
            if (v.empty()) {
                *error = "option '--address' needs an address";
                return ParseResult::error;
            }
            out->address = v;
        } else if (arg == "--port") {
            if (!need_value(&v))
                return ParseResult::error;
            if (!parse_int(v.c_str(), 0, 65535, &out->port)) {
                *error = "invalid port '" + v + "' (expected 0..65535)";
                return ParseResult::error;
            }
        } else if (arg == "--period") {
            if (!need_value(&v))
                return ParseResult::error;
            if (!parse_int(v.c_str(), 1, 86400, &out->period)) {
                *error = "invalid period '" + v + "' (expected 1..86400 seconds)";
                return ParseResult::error;
            }
        } else if (arg == "--output-dir") {
            if (!need_value(&v))
                return ParseResult::error;
            if (v.empty()) {
                *error = "option '--output-dir' needs a directory";
                return ParseResult::error;
            }
            out->output_dir = v;
        } else if (arg == "--time") {
            if (!need_value(&v))
                return ParseResult::error;
            if (!parse_iso8601(v, &out->time)) {
                *error = "invalid time '" + v + "' (expected e.g. 2024-03-20T12:00:00Z)";
                return ParseResult::error;
            }
            out->fixed_time = true;
        } else if (arg == "--day-map" || arg == "--night-map" || arg == "--moon-map") {
            if (!need_value(&v))
                return ParseResult::error;
            (arg == "--day-map" ? out->day_map : arg == "--night-map" ? out->night_map : out->moon_map) = v;
        } else {
            *error = "unknown option '" + std::string(argv[i]) + "'";
            return ParseResult::error;
        }
    }
    if (out->repeat && out->output_dir.empty()) {
        *error = "option '--repeat' needs '--output-dir'";
        return ParseResult::error;
    }
    return ParseResult::run;
}

} // namespace lumara
