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

// What one decoding may spend, whichever program decodes: lumara-check-picture
// judging a download, or lumara-desktop's decoder drawing it. With one set,
// a picture the check passes is never one the desktop then cannot afford to
// draw, on a slow machine as on a fast one. The bounds above keep every
// picture that passes far inside these; they are the last word should a
// decoder misbehave, or a format outside the bounds (one gdk-pixbuf reads
// for the desktop) turn out dearer than its header said.
//
// CPU: the dearest picture within the bounds takes a fraction of this on
// today's machines; the desktop waits for the decoding before it draws.
#define LUMARA_DECODE_CPU_SECONDS 2
// Memory, as data (heap, anonymous mappings, thread stacks): the most any
// picture within the bounds holds at once is 64 MiB (a multi-scan JPEG's
// coefficients, an interlaced PNG, a picture gdk-pixbuf decodes whole),
// and the desktop keeps beside it no more than the part of the picture the
// screen shows. Address space would count every library mapped, so would
// say more about the program than about the picture.
#define LUMARA_DECODE_DATA_BYTES (144L * 1024 * 1024)

// Puts the calling process under the limits above, with no core file should
// it be stopped by them, and with no more than two malloc arenas, which the
// data limit would otherwise be spent on by a decoder with many threads.
// Called first thing by a process that does nothing but decode.
void limit_decoding_process();
