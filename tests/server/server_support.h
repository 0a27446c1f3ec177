// What the server's tests need of lumara-server beyond the common support.
#pragma once

#include "files.h"
#include "options.h"
#include "processes.h"
#include "texture.h"
#include "wait.h"

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// The server's tests name the common helpers as their own.
using lumara_test::make_temp_dir;
using lumara_test::read_file;
using lumara_test::remove_tree;
using lumara_test::run_command;

// A picture of one colour, and one of noise from a seed.
lumara::Image flat(int w, int h, uint8_t r, uint8_t g, uint8_t b);
lumara::Image noise(int w, int h, unsigned seed);

// Earth textures of one level from a day and a night picture.
std::shared_ptr<const lumara::EarthSource> earth_of(lumara::Image day, lumara::Image night);

// Unix time of an ISO 8601 instant; fails the calling test on bad input.
double at(const std::string &iso);

// Decodes a JPEG from memory; false if it is not a whole, valid JPEG.
bool decode_jpeg(const std::vector<unsigned char> &data, lumara::Image *out);

// Starts lumara-server with these arguments on a free port; its standard
// output goes to dir/log. Returns its pid and port (0 if it never said it
// was serving), or pid -1. With max_files, the server may open no more
// descriptors than that (its hard limit too).
pid_t start_server(const std::string &dir, std::vector<std::string> args, int *port,
                   unsigned long max_files = 0);
