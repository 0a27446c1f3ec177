// Helpers shared by the server's tests.
#pragma once

#include "options.h"
#include "texture.h"

#include <string>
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
