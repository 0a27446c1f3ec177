#pragma once
// The largest picture any of the programs takes as a wallpaper: what
// gtk-lumara lets reach the desktop is exactly what lumara-desktop agrees to
// draw. A few bytes of a file can claim a picture that would take gigabytes
// to hold, so both refuse anything larger before decoding it.

#define LUMARA_MAX_SIDE 16384                          // pixels, either side
#define LUMARA_MAX_PICTURE_BYTES (50L * 1024 * 1024)   // 50 MiB
