#include "zone.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace lumara {

static std::string without_database_prefix(std::string name)
{
    if (!name.empty() && name[0] == ':')
        name.erase(0, 1);
    const std::string marker = "zoneinfo/";
    const size_t at = name.rfind(marker);
    if (at != std::string::npos)
        name.erase(0, at + marker.size());
    // The posix/ and right/ trees hold the same zones.
    for (const char *tree : {"posix/", "right/"})
        if (name.rfind(tree, 0) == 0)
            name.erase(0, std::string(tree).size());
    return name;
}

std::string local_zone_name()
{
    const char *tz = std::getenv("TZ");
    if (tz && *tz)
        return without_database_prefix(tz);
    char buf[4096];
    const ssize_t n = readlink("/etc/localtime", buf, sizeof buf - 1);
    if (n > 0) {
        buf[n] = '\0';
        return without_database_prefix(buf);
    }
    std::ifstream in("/etc/timezone");
    std::string name;
    if (in && std::getline(in, name))
        return without_database_prefix(name);
    return "";
}

// "+0230" .. "-1181434": sign, degrees (three digits), minutes, seconds.
static bool parse_longitude(const std::string &text, double *lon)
{
    if (text.size() != 6 && text.size() != 8)
        return false;
    if (text[0] != '+' && text[0] != '-')
        return false;
    for (size_t i = 1; i < text.size(); i++)
        if (text[i] < '0' || text[i] > '9')
            return false;
    const double deg = std::stoi(text.substr(1, 3)), min = std::stoi(text.substr(4, 2));
    const double sec = text.size() == 8 ? std::stoi(text.substr(6, 2)) : 0;
    *lon = (text[0] == '-' ? -1 : 1) * (deg + min / 60 + sec / 3600);
    return true;
}

// The longitude of `zone` in one of the database's tables.
static bool from_table(const std::string &path, const std::string &zone, double *lon)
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
        const std::string &coords = fields[1];
        const size_t split = coords.find_first_of("+-", 1);
        return split != std::string::npos && parse_longitude(coords.substr(split), lon);
    }
    return false;
}

bool zone_longitude(const std::string &zone, const std::string &zoneinfo_dir, double *lon, std::string *error)
{
    static const char *const utc[] = {"UTC", "UCT", "GMT", "Zulu", "Universal", "Greenwich", "Etc/UTC",
                                      "Etc/UCT", "Etc/GMT", "Etc/Zulu", "Etc/Universal", "Etc/Greenwich",
                                      "GMT0", "Etc/GMT0", "Etc/GMT+0", "Etc/GMT-0"};
    if (zone.empty()) {
        *error = "the system's time zone is not set";
        return false;
    }
    for (const char *name : utc)
        if (zone == name) {
            *lon = 0;
            return true;
        }
    // Etc/GMT+5 is five hours behind UTC: 75 degrees west.
    if (zone.rfind("Etc/GMT", 0) == 0 && zone.size() > 8 && (zone[7] == '+' || zone[7] == '-')) {
        const std::string hours = zone.substr(8);
        if (hours.size() <= 2 && hours.find_first_not_of("0123456789") == std::string::npos) {
            const int h = std::stoi(hours);
            *lon = (zone[7] == '+' ? -15.0 : 15.0) * h;
            if (*lon > 180)
                *lon -= 360;
            return true;
        }
    }
    if (from_table(zoneinfo_dir + "/zone1970.tab", zone, lon) || from_table(zoneinfo_dir + "/zone.tab", zone, lon))
        return true;
    *error = "the time zone database gives no place for the zone '" + zone + "'";
    return false;
}

} // namespace lumara
