// The command line.
#pragma once

#include "cloud_files.h"

#include <string>
#include <vector>

namespace lumara {

struct Options {
    std::string address = "127.0.0.1";
    int port = 8642;
    // --address or --port given: serve over TCP there, reachable by every
    // account of the machine and beyond; otherwise the user's own socket.
    bool tcp = false;
    int period = 300;              // seconds a picture may get old
    std::string output_dir;        // write files instead of serving
    bool repeat = false;           // with output_dir: keep rewriting
    bool login = false;            // started by the login entry
    bool fixed_time = false;
    double time = 0;               // Unix seconds, when fixed_time
    std::string day_map = "/usr/share/marble/data/maps/earth/bluemarble/bluemarble.jpg";
    std::string night_map = "/usr/share/marble/data/maps/earth/citylights/citylights.jpg";
    std::string moon_map = "/usr/share/marble/data/maps/moon/clementine/clementine.jpg";
    // The screen the classic paths answer for: its width (snapped to the
    // size set), or the largest monitor's; 0 and false: their own sizes.
    int size = 0;
    bool size_auto = false;
    // The maps' centre and the globe's; unset: Greenwich, the globe
    // trailing the sun.
    bool longitude_set = false;
    bool longitude_auto = false;
    double longitude = 0;
    std::vector<int> widths;       // with output_dir: these sizes of the set too
    // Live clouds, from the options file alone (the running server follows
    // its changes): off unless asked for, so that nothing is fetched from
    // anyone by default.
    bool clouds = false;
    bool clouds_metered = false;            // fetch on a metered connection too
    std::vector<std::string> cloud_sources; // tried in order; none: the built-in list
};

// Reads the options file, if there is one, into *out: one option a line,
// as on the command line without the dashes ("size auto", "longitude
// 135"), '#' starting a comment. A bad line or an unreadable file is said
// in one line on standard error and changes nothing; never blocks.
void read_options_file(const std::string &path, Options *out);

enum class ParseResult { run, help, error };

ParseResult parse_options(int argc, char **argv, Options *out, std::string *error);
void print_usage(const char *program);

// "2024-03-20T03:06:00Z", seconds and their fraction optional, "Z" or a
// "+hh:mm" / "-hh:mm" offset required.
bool parse_iso8601(const std::string &text, double *unix_seconds);

} // namespace lumara
