// The longitude the system's time zone stands for: its name (TZ, else
// where /etc/localtime points into the zone database) and the coordinates
// the database gives for the zone's principal place.
#pragma once

#include <string>

namespace lumara {

// Where the system's zone is written down. Tests name files of their own.
struct ZoneFiles {
    bool tz_set = false;
    std::string tz;                            // TZ's value when set
    std::string localtime = "/etc/localtime";
    std::string timezone = "/etc/timezone";
    std::string zoneinfo = "/usr/share/zoneinfo";
};

// This process's: TZ from the environment, the database under TZDIR when
// that names a folder (as the C library takes it).
ZoneFiles system_zone_files();

// The zone's name: TZ if set (a leading ':' and a path into the database
// dropped; a file outside the database read as /etc/localtime is), else
// /etc/localtime's link, else /etc/timezone's first line. Empty when none
// is set; false, with the reason, when /etc/timezone cannot be taken.
bool local_zone_name(const ZoneFiles &files, std::string *name, std::string *error);

// Longitude of a zone, degrees east: from zone1970.tab, else zone.tab,
// under zoneinfo_dir, a linked name followed to the zone it names; UTC and
// its aliases are 0, Etc/GMT+N -15 N. False, with the reason, for a zone
// the database does not place.
bool zone_longitude(const std::string &zone, const std::string &zoneinfo_dir, double *lon, std::string *error);

// Both of the above.
bool local_zone_longitude(const ZoneFiles &files, double *lon, std::string *error);

} // namespace lumara
