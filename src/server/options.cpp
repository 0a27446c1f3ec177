/*
 * Turns command-line arguments and a small options file into one Options struct. Both routes end
 * in set_value, which checks a single name and value and stores the result; each route has its own
 * list of names it lets through, so some settings work in only one of them. The small parsers
 * underneath reject a text unless the whole of it fits. A bad argument ends command-line parsing
 * with an error, while a bad line in the file is reported on stderr and skipped. Neither route
 * resets the struct first, so values already in it stay until something replaces them.
 */
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace lumara {

// Takes a whole decimal number within lo..hi and writes *out only on success, so a caller's
// earlier value survives a bad text. The bounds passed must fit an int, since the range check is
// what makes the narrowing cast lossless.
static bool parse_int(const char *s, long lo, long hi, int *out)
{
    if (!s || !*s)
        return false;
    char *end = nullptr;
    // strtol reports overflow only through errno and never clears it, so a stale value from an
    // earlier call would otherwise reject a good number.
    errno = 0;
    long v = std::strtol(s, &end, 10);
    // The test of *end refuses trailing text: "80x" stops at 'x' and fails, where strtol alone
    // would have given 80.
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
        // The terminating NUL fails this test too, so a text that is too short ends the loop
        // before anything past its end is read. *p and *out change only once all n digits are
        // there.
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    *p += n;
    *out = v;
    return true;
}

// Steps over c if it is next, and otherwise leaves *p where it was. That is what lets callers try
// alternatives in a row, such as 'T', 't' or a space.
static bool expect(const char **p, char c)
{
    if (**p != c)
        return false;
    ++*p;
    return true;
}

// Needs m in 1..12, as it indexes the table with m - 1; the caller checks the month first. By the
// Gregorian rule 2000 and 2024 have 29 days in February, 1900 has 28.
static int days_in_month(int y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// Accepts a date, a time to the minute, optional seconds with an optional fraction, and a zone
// that must be given as Z or as ±hh:mm. *unix_seconds is written only when everything has passed.
bool parse_iso8601(const std::string &text, double *unix_seconds)
{
    const char *p = text.c_str();
    // Only s starts with a value, because seconds may be left out: "2024-03-20T12:00Z" is accepted
    // and means second 0.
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
            // At least one digit has to follow the point or comma, so "12:00:00.Z" is refused.
            if (*p < '0' || *p > '9')
                return false;
            while (*p >= '0' && *p <= '9') {
                // Each digit adds a tenth of the weight of the one before: ".25" gives 2 * 0.1 + 5
                // * 0.01 = 0.25. Any number of digits is taken.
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
        // Seconds east of UTC, subtracted at the end: 12:00:00+02:00 has offset 7200 and so
        // becomes 10:00:00 UTC.
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return false;
    }
    // The digits were only counted so far, so the ranges are checked here. The month tests must
    // stay ahead of days_in_month, as the short circuit keeps a month of 0 or 13 out of its table.
    // Second 60 is let through for leap seconds, and timegm carries it into the next minute.
    if (*p != '\0' || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59
        || s > 60)
        return false;
    struct tm tm{};
    // struct tm counts years from 1900 and months from 0. timegm reads the fields as UTC, so the
    // machine's time zone has no effect on the result.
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
    // The text is a printf format whose one conversion takes the program's name; a literal percent
    // sign added to it has to be doubled. The widths listed here are repeated in parse_widths and
    // in set_value's error message, and the three must be changed together.
    std::printf(
        "Usage: %s [OPTION]...\n"
        "Renders the current day/night pictures of the Earth and the moon and\n"
        "serves them over HTTP, or writes them to a directory. By default it\n"
        "listens for this user alone, on $XDG_RUNTIME_DIR/lumara-server.sock.\n"
        "\n"
        "  --address ADDR      serve over TCP on this address instead, for every\n"
        "                      account that can reach it (127.0.0.1 unless given;\n"
        "                      ::1 for IPv6)\n"
        "  --port N            serve over TCP on this port instead (8642 unless\n"
        "                      given; 0 picks a free one)\n"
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
        "  --size WIDTH|auto   answer the classic paths at this screen width (snapped\n"
        "                      to the sizes served), or the largest monitor's\n"
        "  --longitude DEG|auto  centre the maps and turn the globe to this\n"
        "                      longitude (east positive), or the time zone's\n"
        "  --widths LIST|all   with --output-dir: also write these widths, e.g.\n"
        "                      1920,3840\n"
        "  --login             as the login entry starts it: exit at once, printing\n"
        "                      nothing, for an account that never used gtk-lumara\n"
        "  --help              show this help and exit\n"
        "\n"
        "Paths served: /earth/mercator/1600.jpg /earth/peters/1600.jpg\n"
        "/earth/mollweide/1600.jpg /earth/rectangular/1600.jpg\n"
        "/earth/hemisphere/1600.jpg /moon/800.jpg, and each picture at the\n"
        "widths 1024 1280 1366 1440 1600 1920 2048 2560 3440 3840 5120 7680\n"
        "(the moon 768 800 900 1080 1200 1440 1600 2160 2880 4320),\n"
        "e.g. /earth/mercator/3840.jpg, /moon/2160.jpg.\n"
        "Options are also read from $XDG_CONFIG_HOME/lumara-server/options; there\n"
        "alone, and followed while running: 'clouds on|off' (live clouds, off\n"
        "unless asked for), 'clouds-metered allow|skip' (fetch them on a metered\n"
        "connection, or not), 'cloud-source URL' (one a line, in place of the\n"
        "built-in sources).\n",
        program);
}

// Either form marks the longitude as set and writes longitude_auto, so a number given after "auto"
// replaces it and the other way round. For "auto" the longitude field itself is left alone.
static bool parse_longitude_value(const std::string &v, Options *out)
{
    if (v == "auto") {
        out->longitude_set = true;
        out->longitude_auto = true;
        return true;
    }
    if (v.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    const double d = std::strtod(v.c_str(), &end);
    // Written as a negated range so that NaN, which strtod accepts as text and which fails every
    // comparison, is refused as well.
    if (errno != 0 || *end != '\0' || !(d >= -180 && d <= 180))
        return false;
    out->longitude_set = true;
    out->longitude_auto = false;
    out->longitude = d;
    return true;
}

static bool parse_widths(const std::string &v, std::vector<int> *out)
{
    // The only widths a list may name; "all" copies the table as it stands.
    static const int all[] = {1024, 1280, 1366, 1440, 1600, 1920, 2048, 2560, 3440, 3840, 5120, 7680};
    // Cleared first, so a second list replaces the first rather than adding to it. After a failure
    // *out may be empty or hold the items read before the bad one.
    out->clear();
    if (v == "all") {
        out->assign(std::begin(all), std::end(all));
        return true;
    }
    // Every item a width: "1920,", ",1920" and "1920,,3840" are not lists.
    if (v.empty() || v.front() == ',' || v.back() == ',' || v.find(",,") != std::string::npos)
        return false;
    std::stringstream in(v);
    std::string item;
    while (std::getline(in, item, ',')) {
        int w;
        if (!parse_int(item.c_str(), 1, 100000, &w))
            return false;
        // Being a number in range is not enough: 1920 passes, 1921 fails the whole list. Order and
        // repeats are kept as given.
        if (std::find(std::begin(all), std::end(all), w) == std::end(all))
            return false;
        out->push_back(w);
    }
    return !out->empty();
}

// A URL libcurl is handed as it stands: one word of printable ASCII, over
// HTTP or HTTPS, with a host.
static bool plain_web_url(const std::string &v)
{
    const size_t scheme = v.rfind("https://", 0) == 0 ? 8 : v.rfind("http://", 0) == 0 ? 7 : 0;
    if (scheme == 0 || v.size() <= scheme || v[scheme] == '/' || v.size() > 2048)
        return false;
    // Refuses spaces, control characters and DEL, and also bytes from 128 up, whether char is
    // signed (they are negative) or not (they exceed 127).
    return std::all_of(v.begin(), v.end(), [](char c) { return c > ' ' && c < 127; });
}

// Sets an option that takes a value; false with the reason for a bad one.
static bool set_value(const std::string &arg, const std::string &v, Options *out, std::string *error)
{
    // Names arrive with their leading dashes from both callers; the file reader adds them. Giving
    // an address or a port is each enough to switch to TCP.
    if (arg == "--address") {
        if (v.empty()) {
            *error = "option '--address' needs an address";
            return false;
        }
        out->address = v;
        out->tcp = true;
    } else if (arg == "--port") {
        if (!parse_int(v.c_str(), 0, 65535, &out->port)) {
            *error = "invalid port '" + v + "' (expected 0..65535)";
            return false;
        }
        out->tcp = true;
    } else if (arg == "--period") {
        if (!parse_int(v.c_str(), 1, 86400, &out->period)) {
            *error = "invalid period '" + v + "' (expected 1..86400 seconds)";
            return false;
        }
    } else if (arg == "--output-dir") {
        if (v.empty()) {
            *error = "option '--output-dir' needs a directory";
            return false;
        }
        out->output_dir = v;
    } else if (arg == "--time") {
        if (!parse_iso8601(v, &out->time)) {
            *error = "invalid time '" + v + "' (expected e.g. 2024-03-20T12:00:00Z)";
            return false;
        }
        out->fixed_time = true;
    } else if (arg == "--day-map" || arg == "--night-map" || arg == "--moon-map") {
        if (v.empty()) {
            *error = "option '" + arg + "' needs a file";
            return false;
        }
        (arg == "--day-map" ? out->day_map : arg == "--night-map" ? out->night_map : out->moon_map) = v;
    } else if (arg == "--size") {
        int w = 0;
        // Both branches write size and size_auto together, so whichever --size comes last holds
        // alone, with no trace of the earlier one.
        if (v == "auto") {
            out->size_auto = true;
            out->size = 0;
        } else if (parse_int(v.c_str(), 1, 100000, &w)) {
            out->size_auto = false;
            out->size = w;
        } else {
            *error = "invalid size '" + v + "' (expected a screen width in pixels or 'auto')";
            return false;
        }
    } else if (arg == "--longitude") {
        if (!parse_longitude_value(v, out)) {
            *error = "invalid longitude '" + v + "' (expected -180..180 degrees east or 'auto')";
            return false;
        }
    } else if (arg == "--widths") {
        if (!parse_widths(v, &out->widths)) {
            *error = "invalid widths '" + v
                     + "' (expected 'all' or a list of 1024 1280 1366 1440 1600 1920 2048 2560 3440 3840 5120"
                       " 7680, e.g. 1920,3840)";
            return false;
        }
    } else if (arg == "--clouds" || arg == "--clouds-metered") {
        // The two switches share one path and differ only in their words: on/off for clouds,
        // allow/skip for clouds-metered. Any other word is an error rather than being taken as
        // off.
        const char *yes = arg == "--clouds" ? "on" : "allow", *no = arg == "--clouds" ? "off" : "skip";
        if (v != yes && v != no) {
            *error = "invalid value '" + v + "' for '" + arg.substr(2) + "' (expected '" + yes + "' or '" + no
                     + "')";
            return false;
        }
        (arg == "--clouds" ? out->clouds : out->clouds_metered) = v == yes;
    } else if (arg == "--cloud-source") {
        if (!plain_web_url(v)) {
            *error = "invalid cloud source '" + v + "' (expected one http:// or https:// URL)";
            return false;
        }
        // Adds to the list, where the other options replace their value, so several cloud-source
        // lines build up in the order they are read.
        out->cloud_sources.push_back(v);
    } else {
        *error = "unknown option '" + arg + "'";
        return false;
    }
    return true;
}

// Goes through the arguments from left to right and stops at the first error or request for help.
// Options before that point have already been stored in *out.
ParseResult parse_options(int argc, char **argv, Options *out, std::string *error)
{
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        size_t eq = arg.find('=');
        // Splits at the first '=', so the value may contain more of them. "--size=" counts as
        // having a value, an empty one, and does not go on to take the next argument.
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        if (arg == "--help" || arg == "-h")
            return ParseResult::help;
        // Flags match only without a value; "--repeat=yes" falls through to the lookup below and
        // is reported as unknown.
        if (arg == "--repeat" && !has_value) {
            out->repeat = true;
            continue;
        }
        if (arg == "--login" && !has_value) {
            out->login = true;
            continue;
        }
        // The names that may be given on the command line with a value. The cloud settings are
        // left out, which keeps them to the options file although set_value knows them.
        static const char *const with_value[] = {"--address", "--port", "--period", "--output-dir", "--time",
                                                 "--day-map", "--night-map", "--moon-map", "--size",
                                                 "--longitude", "--widths"};
        if (std::find(std::begin(with_value), std::end(with_value), arg) == std::end(with_value)) {
            *error = "unknown option '" + std::string(argv[i]) + "'";
            return ParseResult::error;
        }
        if (!has_value) {
            if (i + 1 >= argc) {
                *error = "option '" + arg + "' needs a value";
                return ParseResult::error;
            }
            // Takes the next argument whatever it looks like, so "--longitude -5" works with its
            // leading dash. The increment keeps the loop from reading it again as an option.
            value = argv[++i];
        }
        if (!set_value(arg, value, out, error))
            return ParseResult::error;
    }
    // Checked after the loop, so that --repeat or --widths may come before the --output-dir they
    // depend on.
    if (out->repeat && out->output_dir.empty()) {
        *error = "option '--repeat' needs '--output-dir'";
        return ParseResult::error;
    }
    if (!out->widths.empty() && out->output_dir.empty()) {
        *error = "option '--widths' needs '--output-dir' (serving, every width is served)";
        return ParseResult::error;
    }
    return ParseResult::run;
}

// Applies the file's lines to *out in order. A file that cannot be used as a whole changes
// nothing, as no line is looked at until all of it has been read.
void read_options_file(const std::string &path, Options *out)
{
    if (path.empty())
        return;
    // Not blocking on a FIFO, not following a terminal; what is not a
    // regular file of sensible size is refused before anything is read.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // A missing file, or a missing directory on the way to it, is normal and passes silently;
        // other failures, such as lacking permission, are reported.
        if (errno != ENOENT && errno != ENOTDIR)
            std::fprintf(stderr, "lumara-server: cannot read options file '%s': %s; using the defaults\n",
                         path.c_str(), std::strerror(errno));
        return;
    }
    struct stat st;
    std::string text;
    const char *refused = nullptr;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        refused = "not a regular file";
    else if (st.st_size > kMaxOptionsBytes)
        refused = "larger than 64 KiB";
    if (!refused) {
        char buf[4096];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            // A signal can interrupt the read before any data arrives; that is no error, so it is
            // tried again.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                refused = "read error";
                break;
            }
            if (n == 0)
                break;
            text.append(buf, static_cast<size_t>(n));
            // The size is checked again while reading because the file may grow after fstat. At
            // most one buffer beyond the limit is ever held.
            if (static_cast<long>(text.size()) > kMaxOptionsBytes) {
                refused = "larger than 64 KiB";
                break;
            }
        }
    }
    // Reached on every path once the file is open, refused or not, so the descriptor is not
    // leaked.
    close(fd);
    if (refused) {
        std::fprintf(stderr, "lumara-server: options file '%s' ignored: %s; using the defaults\n", path.c_str(),
                     refused);
        return;
    }
    // The names a file may use, without dashes. Options that choose how the program runs, such as
    // output-dir, repeat, time and login, are missing, so a file line naming them is reported as
    // unknown.
    static const char *const allowed[] = {"address", "port", "period", "size", "longitude",
                                          "day-map", "night-map", "moon-map", "clouds", "clouds-metered",
                                          "cloud-source"};
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        // Counted before any line is skipped, so the number in a message is the line's place in
        // the file, starting from 1.
        number++;
        std::string key, value;
        if (!split_option_line(line, &key, &value))
            continue;
        std::string error;
        if (std::find_if(std::begin(allowed), std::end(allowed), [&](const char *a) { return key == a; })
            == std::end(allowed)) {
            error = "unknown option '" + key + "'";
        } else {
            // Tried on a copy that replaces *out only on success, so a line that fails halfway
            // leaves no partial change. An earlier good line for the same option then stays in
            // force.
            Options trial = *out;
            if (set_value("--" + key, value, &trial, &error))
                *out = trial;
        }
        if (!error.empty())
            std::fprintf(stderr, "lumara-server: %s:%d: %s; using the default\n", path.c_str(), number,
                         error.c_str());
    }
}

} // namespace lumara
