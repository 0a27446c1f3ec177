#include "zone.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace lumara {

namespace {

// Longer than any zone name the database has; a first line of
// /etc/timezone without its end within this is not a name.
constexpr size_t kMaxZoneLine = 255;

// A linked name reaches its zone in one step in the database as shipped;
// the bound only stops a loop someone made.
constexpr int kMaxLinkSteps = 8;

std::string without_trees(std::string name)
{
    // The posix/ and right/ trees hold the same zones.
    for (const char *tree : {"posix/", "right/"})
        if (name.rfind(tree, 0) == 0)
            name.erase(0, std::strlen(tree));
    return name;
}

std::string without_database_prefix(std::string name)
{
    if (!name.empty() && name[0] == ':')
        name.erase(0, 1);
    const std::string marker = "zoneinfo/";
    const size_t at = name.rfind(marker);
    if (at != std::string::npos)
        name.erase(0, at + marker.size());
    return without_trees(name);
}

bool contains_marker(const std::string &path)
{
    return path.find("zoneinfo/") != std::string::npos;
}

std::string real_path(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The name under the database's folder that `path` is or leads to through
// its links; empty when it ends outside.
std::string resolved_in(const std::string &path, const std::string &zoneinfo)
{
    const std::string real = real_path(path), root = real_path(zoneinfo);
    if (real.empty() || root.empty() || real.size() <= root.size() + 1 || real.compare(0, root.size(), root) != 0
        || real[root.size()] != '/')
        return "";
    return without_trees(real.substr(root.size() + 1));
}

// The zone a file stands for, as /etc/localtime does: the name its link
// gives, else its own path's, else where its links end in the database.
std::string zone_of_file(const std::string &path, const std::string &zoneinfo)
{
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    if (n > 0) {
        buf[n] = '\0';
        if (contains_marker(buf))
            return without_database_prefix(buf);
    }
    if (contains_marker(path))
        return without_database_prefix(path);
    return resolved_in(path, zoneinfo);
}

bool same_file(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev
           && sa.st_ino == sb.st_ino;
}

// Its first line, from a regular file only: a FIFO would block the start,
// a device or a huge file would be read without end.
bool read_timezone_file(const std::string &path, std::string *name, std::string *error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return true;
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *error = path + " is not a regular file";
        return false;
    }
    char buf[kMaxZoneLine + 1];
    size_t got = 0;
    while (got < sizeof buf) {
        const ssize_t k = read(fd, buf + got, sizeof buf - got);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            break;
        got += static_cast<size_t>(k);
    }
    close(fd);
    std::string line(buf, got);
    const size_t end = line.find('\n');
    if (end == std::string::npos && got == sizeof buf) {
        *error = path + "'s first line is longer than " + std::to_string(kMaxZoneLine) + " bytes";
        return false;
    }
    line.erase(std::min(end, line.size()));
    const size_t first = line.find_first_not_of(" \t\r"), last = line.find_last_not_of(" \t\r");
    line = first == std::string::npos ? "" : line.substr(first, last - first + 1);
    for (unsigned char ch : line)
        if (ch < 0x20 || ch == 0x7f) {
            *error = path + " does not hold a zone name";
            return false;
        }
    *name = without_database_prefix(line);
    return true;
}

// "+0230" .. "-1181434": sign, degrees (three digits), minutes, seconds;
// only what a longitude can be.
bool parse_longitude(const std::string &text, double *lon)
{
    if (text.size() != 6 && text.size() != 8)
        return false;
    if (text[0] != '+' && text[0] != '-')
        return false;
    for (size_t i = 1; i < text.size(); i++)
        if (text[i] < '0' || text[i] > '9')
            return false;
    const int deg = std::stoi(text.substr(1, 3)), min = std::stoi(text.substr(4, 2));
    const int sec = text.size() == 8 ? std::stoi(text.substr(6, 2)) : 0;
    if (min > 59 || sec > 59 || deg * 3600 + min * 60 + sec > 180 * 3600)
        return false;
    *lon = (text[0] == '-' ? -1 : 1) * (deg + min / 60.0 + sec / 3600.0);
    return true;
}

enum class Row { none, placed, unplaceable };

// The longitude of `zone` in one of the database's tables; *coords the
// field of a row that gives none.
Row from_table(const std::string &path, const std::string &zone, double *lon, std::string *coords)
{
    std::ifstream in(path);
    std::string line;
    while (in && std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        std::istringstream cols(line);
        std::string f;
        while (std::getline(cols, f, '\t'))
            fields.push_back(f);
        if (fields.size() < 3 || fields[2] != zone)
            continue;
        // Latitude first: its sign starts the field, the longitude's sign
        // comes after it.
        *coords = fields[1];
        const size_t split = coords->find_first_of("+-", 1);
        return split != std::string::npos && parse_longitude(coords->substr(split), lon) ? Row::placed
                                                                                         : Row::unplaceable;
    }
    return Row::none;
}

bool is_utc(const std::string &zone)
{
    static const char *const utc[] = {"UTC", "UCT", "GMT", "Zulu", "Universal", "Greenwich", "Etc/UTC",
                                      "Etc/UCT", "Etc/GMT", "Etc/Zulu", "Etc/Universal", "Etc/Greenwich",
                                      "GMT0", "Etc/GMT0", "Etc/GMT+0", "Etc/GMT-0", "GMT+0", "GMT-0"};
    for (const char *name : utc)
        if (zone == name)
            return true;
    return false;
}

// Etc/GMT+5 is five hours behind UTC: 75 degrees west. The database has
// Etc/GMT+1 to +12 and Etc/GMT-1 to -14, spelt without leading zeros.
bool from_etc_gmt(const std::string &zone, double *lon)
{
    if (zone.rfind("Etc/GMT", 0) != 0 || zone.size() < 9 || zone.size() > 10 || (zone[7] != '+' && zone[7] != '-'))
        return false;
    const std::string hours = zone.substr(8);
    if (hours.find_first_not_of("0123456789") != std::string::npos || hours[0] == '0')
        return false;
    const int h = std::stoi(hours);
    if (h > (zone[7] == '+' ? 12 : 14))
        return false;
    *lon = (zone[7] == '+' ? -15.0 : 15.0) * h;
    if (*lon > 180)
        *lon -= 360;
    return true;
}

// Where the database places this very name; *refused says why a table's
// row for it gives no longitude.
bool place_of(const std::string &zone, const std::string &zoneinfo_dir, double *lon, std::string *refused)
{
    if (is_utc(zone)) {
        *lon = 0;
        return true;
    }
    if (from_etc_gmt(zone, lon))
        return true;
    for (const char *table : {"zone1970.tab", "zone.tab"}) {
        std::string coords;
        const Row row = from_table(zoneinfo_dir + "/" + table, zone, lon, &coords);
        if (row == Row::placed)
            return true;
        if (row == Row::unplaceable && refused->empty())
            *refused = "the time zone database's " + std::string(table) + " gives the zone '" + zone
                       + "' no longitude within -180..180 ('" + coords + "')";
    }
    return false;
}

// The zone a linked name stands for: where its link in the folder ends,
// else what the compiled source tzdata.zi links it to (for trees whose
// links are hard links or copies); empty for a name that is no link.
std::string linked_zone(const std::string &name, const std::string &zoneinfo_dir)
{
    struct stat st;
    const std::string path = zoneinfo_dir + "/" + name;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        const std::string target = resolved_in(path, zoneinfo_dir);
        if (!target.empty() && target != name)
            return target;
    }
    std::ifstream in(zoneinfo_dir + "/tzdata.zi");
    std::string line;
    while (in && std::getline(in, line)) {
        if (line.compare(0, 2, "L ") != 0)
            continue;
        std::istringstream fields(line.substr(2));
        std::string target, link;
        if (fields >> target >> link && link == name && target != name)
            return target;
    }
    return "";
}

} // namespace

ZoneFiles system_zone_files()
{
    ZoneFiles files;
    if (const char *tz = std::getenv("TZ")) {
        files.tz_set = true;
        files.tz = tz;
    }
    struct stat st;
    const char *dir = std::getenv("TZDIR");
    if (dir && *dir && stat(dir, &st) == 0 && S_ISDIR(st.st_mode))
        files.zoneinfo = dir;
    return files;
}

bool local_zone_name(const ZoneFiles &files, std::string *name, std::string *error)
{
    name->clear();
    if (files.tz_set && !files.tz.empty()) {
        const std::string tz = files.tz[0] == ':' ? files.tz.substr(1) : files.tz;
        if (tz.empty() || tz[0] != '/') {
            *name = without_database_prefix(tz);
            return true;
        }
        *name = zone_of_file(tz, files.zoneinfo);
        if (!name->empty())
            return true;
        // Only the system's own file is named again in /etc/timezone.
        if (!same_file(tz, files.localtime)) {
            *error = "TZ names the file '" + tz + "', which is not in the time zone database";
            return false;
        }
    } else {
        *name = zone_of_file(files.localtime, files.zoneinfo);
        if (!name->empty())
            return true;
    }
    return read_timezone_file(files.timezone, name, error);
}

bool zone_longitude(const std::string &zone, const std::string &zoneinfo_dir, double *lon, std::string *error)
{
    if (zone.empty()) {
        *error = "the system's time zone is not set";
        return false;
    }
    std::string name = zone, refused;
    for (int step = 0; step <= kMaxLinkSteps && !name.empty(); step++) {
        if (place_of(name, zoneinfo_dir, lon, &refused))
            return true;
        name = linked_zone(name, zoneinfo_dir);
    }
    *error = refused.empty() ? "the time zone database gives no place for the zone '" + zone + "'" : refused;
    return false;
}

bool local_zone_longitude(const ZoneFiles &files, double *lon, std::string *error)
{
    std::string zone;
    return local_zone_name(files, &zone, error) && zone_longitude(zone, files.zoneinfo, lon, error);
}

} // namespace lumara
