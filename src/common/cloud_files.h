// The files through which lumara-server and gtk-lumara agree on live
// clouds: the server's options file, where the window turns them on and off
// and the server follows, and the cache folder's state file, where the
// server says which map it holds and the window reads how the clouds
// stand. Both programs read them through this one place, so that they
// cannot disagree on a path, a line's syntax or when a map is too old.
//
// Pure C++ and the C library: the server and the window both link it.
#pragma once

#include <map>
#include <string>

namespace lumara {

// The options file: $XDG_CONFIG_HOME/lumara-server/options, else
// ~/.config/lumara-server/options; "" without a home.
std::string options_file_path();

// A settings file is a few lines: anything larger is not one, and is
// neither read nor rewritten.
constexpr long kMaxOptionsBytes = 64 * 1024;

// One line of the options file, as on the command line without the dashes:
// "clouds on", "longitude=135", '#' starting a comment. False for a line
// that holds no option (blank, or a comment alone).
bool split_option_line(const std::string &line, std::string *key, std::string *value);

// $XDG_CACHE_HOME/lumara-server, else ~/.cache/lumara-server; "" if no home.
std::string cloud_cache_dir();
std::string cloud_map_path(const std::string &dir);    // dir/clouds.map
std::string cloud_state_path(const std::string &dir);  // dir/clouds.state

// Clouds fade out between these ages of their map and are then not drawn.
constexpr double kCloudFadeFrom = 12 * 3600.0;
constexpr double kCloudGoneAt = 24 * 3600.0;

// What the cache folder's state file holds.
struct CloudState {
    double map_time = 0;     // when the held map's clouds were seen; 0 none
    double fetched = 0;      // when a source last gave or confirmed it
    std::string source;      // the URL that gave it
    std::string etag;        // that source's validators for it
    double last_modified = -1;
    std::map<std::string, double> tried;  // URL -> when last asked
};

// A validator (an ETag) the server may send back in a header: short, and
// nothing in it that could end one.
bool header_safe(const std::string &value);

// Missing, unreadable or not a small regular file: none (never blocks on a
// FIFO in its place). Each bad line is skipped.
CloudState load_cloud_state(const std::string &dir);

enum class CloudStanding {
    none,     // no map held
    shown,    // a map younger than kCloudGoneAt (a future one counts as new)
    too_old,  // a map kCloudGoneAt old or older: not drawn
};
CloudStanding cloud_standing(const CloudState &state, double now);

// The line a map's source asks to be shown wherever its clouds are, for
// the sources known to ask one ("Contains modified EUMETSAT data"); ""
// for any other.
std::string cloud_attribution(const std::string &source_url);

// The host part of an http(s) URL, "" when there is none.
std::string url_host(const std::string &url);

} // namespace lumara
