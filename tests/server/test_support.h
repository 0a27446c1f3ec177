// Helpers shared by the server's tests.
#pragma once

#include "options.h"
#include "texture.h"

#include <string>
#include <sys/types.h>
#include <vector>

// Unix time of an ISO 8601 instant; fails the calling test on bad input.
double at(const std::string &iso);

// Decodes a JPEG from memory; false if it is not a whole, valid JPEG.
bool decode_jpeg(const std::vector<unsigned char> &data, lumara::Image *out);
bool read_file(const std::string &path, std::vector<unsigned char> *out);

// Runs a shell command and returns its exit status; output goes to *out.
int run_command(const std::string &cmd, std::string *out);

// A fresh directory under the system temporary directory, removed by the
// caller with remove_tree.
std::string make_temp_dir();
void remove_tree(const std::string &dir);

// Starts lumara-server with these arguments on a free port; its standard
// output goes to dir/log. Returns its pid and port (0 if it never said it
// was serving), or pid -1. With max_files, the server may open no more
// descriptors than that (its hard limit too).
pid_t start_server(const std::string &dir, std::vector<std::string> args, int *port,
                   unsigned long max_files = 0);
