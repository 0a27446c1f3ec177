// The command line.
#pragma once

#include <string>

namespace lumara {

struct Options {
    std::string address = "127.0.0.1";
    int port = 8642;
    int period = 300;              // seconds a picture may get old
    std::string output_dir;        // write files instead of serving
    bool repeat = false;           // with output_dir: keep rewriting
    bool login = false;            // started by the login entry
    bool fixed_time = false;
    double time = 0;               // Unix seconds, when fixed_time
    std::string day_map = "/usr/share/marble/data/maps/earth/bluemarble/bluemarble.jpg";
    std::string night_map = "/usr/share/marble/data/maps/earth/citylights/citylights.jpg";
    std::string moon_map = "/usr/share/marble/data/maps/moon/clementine/clementine.jpg";
};

enum class ParseResult { run, help, error };

ParseResult parse_options(int argc, char **argv, Options *out, std::string *error);
void print_usage(const char *program);

// "2024-03-20T03:06:00Z", seconds and their fraction optional, "Z" or a
// "+hh:mm" / "-hh:mm" offset required.
bool parse_iso8601(const std::string &text, double *unix_seconds);

} // namespace lumara
