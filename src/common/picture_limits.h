#pragma once
// The largest picture any of the programs takes as a wallpaper: what
// gtk-lumara lets reach the desktop is exactly what lumara-desktop agrees to
// draw. A few bytes of a file can claim a picture that would take gigabytes
// to hold, or hours to decode, so both refuse anything beyond these before
// doing the work.

#define LUMARA_MAX_SIDE 16384                          // pixels, either side
#define LUMARA_MAX_PICTURE_BYTES (50L * 1024 * 1024)   // 50 MiB

// A progressive (or otherwise multi-scan) JPEG is held as coefficients, two
// bytes per sample, until its last scan: 64 MiB is about 22 megapixels of
// colour at the usual 4:2:0. Each scan walks all of them, so the number of
// scans is bounded too.
#define LUMARA_MAX_JPEG_COEFFICIENT_BYTES (64L * 1024 * 1024)
#define LUMARA_MAX_JPEG_SCANS 100

// Inflating a PNG's rows is the bulk of its cost; 256 MiB of rows is about
// 89 megapixels of 8-bit RGB, decoded in well under a second.
#define LUMARA_MAX_PNG_ROW_BYTES (256L * 1024 * 1024)
// An interlaced PNG is only whole after its last pass, so it is held whole.
#define LUMARA_MAX_PNG_INTERLACED_BYTES (64L * 1024 * 1024)
// Ancillary chunks are skipped unread; should one ever be kept, these bound
// their number and the most allocated for one (compressed text inflates).
#define LUMARA_MAX_PNG_CACHED_CHUNKS 128
#define LUMARA_MAX_PNG_CHUNK_BYTES (4L * 1024 * 1024)
