/*
 * Finds the paths of the options, cloud map and state files, reads option lines and the saved
 * state, and judges from them how a cloud map stands and which credit its source needs.
 * load_cloud_state() takes its path from cloud_state_path(), reads a bounded amount of text and
 * parses it line by line into the CloudState that cloud_standing() judges. cloud_attribution()
 * reduces a source URL to its host and looks that up in a short table. Nothing here writes a file
 * or keeps state between calls.
 */
#include "cloud_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace lumara {

// An XDG_CONFIG_HOME that is not an absolute path is ignored, as the XDG specification wants. The
// empty string means that there is no place to look.
std::string options_file_path()
{
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/')
        return std::string(xdg) + "/lumara-server/options";
    const char *home = std::getenv("HOME");
    if (home && *home)
        return std::string(home) + "/.config/lumara-server/options";
    return "";
}

// A "#" anywhere starts a comment. "port = 80 # web" is cut to "port = 80", the key ends at the
// first blank or "=", and the run " = " is skipped, giving "port" and "80". Blanks inside a value
// stay, and a lone key gets an empty value. False, for a blank or comment line, leaves both
// outputs untouched.
bool split_option_line(const std::string &text, std::string *key, std::string *value)
{
    std::string line = text.substr(0, text.find('#'));
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return false;
    line.erase(0, first);
    line.erase(line.find_last_not_of(" \t\r") + 1);
    const size_t split = line.find_first_of(" \t=");
    *key = line.substr(0, split);
    value->clear();
    if (split != std::string::npos) {
        const size_t v = line.find_first_not_of(" \t=", split + 1);
        if (v != std::string::npos)
            *value = line.substr(v);
    }
    return true;
}

std::string cloud_cache_dir()
{
    const char *xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && *xdg == '/')
        return std::string(xdg) + "/lumara-server";
    const char *home = std::getenv("HOME");
    if (home && *home == '/')
        return std::string(home) + "/.cache/lumara-server";
    return "";
}

std::string cloud_map_path(const std::string &dir) { return dir + "/clouds.map"; }
std::string cloud_state_path(const std::string &dir) { return dir + "/clouds.state"; }

// Takes 1 to 512 bytes without control characters, so no line break can get in. The unsigned char
// matters: as a signed char, a byte above 127 would be negative and count as below the space.
bool header_safe(const std::string &s)
{
    if (s.empty() || s.size() > 512)
        return false;
    for (unsigned char c : s)
        if (c < ' ' || c == 127)
            return false;
    return true;
}

// The whole string must be a number: "12x" fails on the leftover text, and "inf" or "nan", which
// strtod accepts, on isfinite. errno is cleared first because strtod sets it only on a range
// error. *out changes only on success.
static bool parse_seconds(const std::string &s, double *out)
{
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    if (s.empty() || errno != 0 || *end != '\0' || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

// The state file names a few sources: far less than this.
static constexpr long kMaxStateBytes = 256 * 1024;

// A file that is missing, too large or not a regular one yields an empty text, which
// load_cloud_state() turns into a default state.
static std::string read_state_text(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string text;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxStateBytes) {
        char buf[4096];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            text.append(buf, static_cast<size_t>(n));
            // The file may grow after fstat. The text is then dropped whole, since cutting it off
            // could leave half a line to be parsed as a value.
            if (static_cast<long>(text.size()) > kMaxStateBytes) {
                text.clear();
                break;
            }
        }
    }
    close(fd);
    return text;
}

CloudState load_cloud_state(const std::string &dir)
{
    CloudState state;
    std::istringstream in(read_state_text(cloud_state_path(dir)));
    std::string line;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        if (space == std::string::npos)
            continue;
        // Only the first space splits, so a value may hold more of them. Unknown keys and values
        // that do not parse are passed over, leaving the field as it was, and a repeated key takes
        // the later value.
        const std::string key = line.substr(0, space), value = line.substr(space + 1);
        double t;
        if (key == "map-time" && parse_seconds(value, &t))
            state.map_time = t;
        else if (key == "fetched" && parse_seconds(value, &t))
            state.fetched = t;
        else if (key == "last-modified" && parse_seconds(value, &t))
            state.last_modified = t;
        else if (key == "source")
            state.source = value;
        else if (key == "etag" && header_safe(value))
            state.etag = value;
        else if (key == "tried") {
            // The value splits once more, into a time and the rest of the line: "tried 1700 abc"
            // sets tried["abc"] to 1700.
            const size_t split = value.find(' ');
            if (split != std::string::npos && parse_seconds(value.substr(0, split), &t))
                state.tried[value.substr(split + 1)] = t;
        }
    }
    return state;
}

CloudStanding cloud_standing(const CloudState &state, double now)
{
    if (state.map_time <= 0)
        return CloudStanding::none;
    // An age of exactly kCloudGoneAt already counts as too old.
    return now - state.map_time >= kCloudGoneAt ? CloudStanding::too_old : CloudStanding::shown;
}

std::string url_host(const std::string &url)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return "";
    std::string host = url.substr(scheme + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    const size_t at = host.rfind('@');
    if (at != std::string::npos)
        host.erase(0, at + 1);
    // A bracketed IPv6 address has colons of its own, so it is cut after the "]": "[::1]:80" gives
    // "[::1]".
    if (!host.empty() && host[0] == '[')
        host = host.substr(0, host.find(']') + 1);
    else
        host = host.substr(0, host.find(':'));
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    return host;
}

// The dot before the match keeps out names that merely end alike: "a.eumetsat.int" is within
// "eumetsat.int", "myeumetsat.int" is not. The size test comes first so that the subtractions
// cannot wrap below zero.
static bool host_within(const std::string &host, const std::string &domain)
{
    return host == domain
           || (host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0
               && host[host.size() - domain.size() - 1] == '.');
}

std::string cloud_attribution(const std::string &source_url)
{
    // The volunteer's maps are made from EUMETSAT's imagery and carry its
    // terms; NASA asks for an acknowledgement of GIBS.
    static const struct {
        const char *domain, *line;
    } known[] = {
        {"matteason.co.uk", "Contains modified EUMETSAT data"},
        {"eumetsat.int", "Contains modified EUMETSAT data"},
        {"earthdata.nasa.gov", "Imagery from NASA's Global Imagery Browse Services (GIBS)"},
    };
    const std::string host = url_host(source_url);
    for (const auto &k : known)
        if (host_within(host, k.domain))
            return k.line;
    return "";
}

} // namespace lumara
