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

// A PNG costs by the bytes of its rows (inflating them and undoing their
// filters, Paeth the dearest; 16-bit samples then cut to 8 bits) and by
// its pixels (each made RGB or RGBA and averaged down): one bit a pixel is
// 24 times fewer bytes than RGB, but as many pixels to expand. Both are
// bounded, so that the dearest picture of any kind that passes costs about
// as much as any other: 128 MiB of rows is 44 megapixels of 8-bit RGB; rows
// of 16-bit samples count twice; 36 megapixels take in 8K UHD (7680 x
// 4320) and a 6000 x 6000 square.
#define LUMARA_MAX_PNG_ROW_BYTES (128L * 1024 * 1024)
#define LUMARA_MAX_PNG_PIXELS 36000000L
// An interlaced PNG is only whole after its last pass, so it is held whole.
#define LUMARA_MAX_PNG_INTERLACED_BYTES (64L * 1024 * 1024)
// Ancillary chunks are skipped unread; should one ever be kept, these bound
// their number and the most allocated for one (compressed text inflates).
#define LUMARA_MAX_PNG_CACHED_CHUNKS 128
#define LUMARA_MAX_PNG_CHUNK_BYTES (4L * 1024 * 1024)
