// The longitude the system's time zone stands for: its name (TZ, else
// where /etc/localtime points into the zone database) and the coordinates
// the database gives for the zone's principal place.
#pragma once

#include <string>

namespace lumara {

// The zone's name: TZ if set (a leading ':' and a path into the database
// dropped), else /etc/localtime's link, else /etc/timezone.
std::string local_zone_name();

// Longitude of a zone, degrees east: from zone1970.tab, else zone.tab,
// under zoneinfo_dir; UTC and its aliases are 0, Etc/GMT+N -15 N. False,
// with the reason, for a zone the database does not place.
bool zone_longitude(const std::string &zone, const std::string &zoneinfo_dir, double *lon, std::string *error);

} // namespace lumara
