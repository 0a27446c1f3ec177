// The drawing loops' signatures, without a guard on purpose: kernels.h
// declares them once in lumara itself (the entry points the renderer
// calls) and once in each of the namespaces plain and avx2 (the two builds
// of kernels.cpp the entry points choose between).

// cos Z of the pixels of a row in full day (> 0): the day map scaled.
void shade_day_run(const float *cz, const uint8_t *day, int n, const EarthShader &k, uint8_t *dst);
// Twilight, fully covered: both maps by their weights.
void shade_twilight_run(const float *cz, const uint8_t *day, const uint8_t *night, int n, const EarthShader &k,
                        uint8_t *dst);
// cos Z of pixels b .. e - 1 of row y of a disc of radius r centred in a
// w x h picture, the sun at s.
void disc_cosines(const float *s, float r, int w, int h, int y, int b, int e, float *cz);
// Longitude from the view centre and colatitude of pixels from .. to - 1
// of such a row, seen from latitude lat0; the rim counts as the disc's edge.
void disc_row_coords(float r, int w, int h, int y, double lat0, int from, int to, float *lon, float *colat);
// Texel coordinates in 1/256 texel of pixels b .. e - 1 of a disc's row
// from the right half's longitudes and colatitudes (the left mirrors them).
void disc_texel_coords(const float *lon, const float *colat, int b, int e, int w, float center, float sx, float sy,
                       int tw, int32_t *tx, int32_t *ty);
// Where the four texels around each pixel b .. e - 1 lie (see kWraps).
void texel_spots(const int32_t *tx, const int32_t *ty, int b, int e, int tw, int th, uint32_t *off, uint32_t *down,
                 uint32_t *wts);
// Pixels from .. to - 1 sampled bilinearly at the spots texel_spots found.
void sample_run(const uint8_t *tex, int tw, const uint32_t *off, const uint32_t *down, const uint32_t *wts, int from,
                int to, uint8_t *dst);
// n bytes as the weighted sum of the rows the taps name.
void sum_rows(const uint8_t *const *rows, const Layout::Taps &t, size_t n, uint8_t *dst);
// A padded texture row resampled to a separable map's columns, from its
// taps or, where every column blends two texels, its column blends.
void resample_columns(const uint8_t *padded, const Layout &layout, uint8_t *dst);
// Running sums of a row of n RGB texels: pre[3 (i + 1) + c] adds up
// channel c of texels 0 .. i, pre[0 .. 2] are zero; pre holds 3 n + 4.
void running_sums(const uint8_t *row, size_t n, uint32_t *pre);
// Pixels x0 .. x1 - 1 of a row, each the mean of the row's stretch from
// ends[x] + off to ends[x + 1] + off (in texels), from its running sums
// pre; inv[x] is one over the stretch's length, sums room for 4 (x1 + 1).
void stretch_means(const uint32_t *pre, const uint8_t *row, const float *ends, const float *inv, float off, int x0,
                   int x1, float *sums, uint8_t *dst);
// Pixels from .. to - 1 of a row, each the texel at pos (in 1/256 texel)
// blended with the next; src is read up to seven bytes past the last.
void lerp_run(const uint8_t *src, const int32_t *pos, int from, int to, uint8_t *dst);
// The same on the day and the night map at once.
void lerp_run2(const uint8_t *day_src, const uint8_t *night_src, const int32_t *pos, int from, int to, uint8_t *day,
               uint8_t *night);
// cos Z = a + b cc[i] of a Mollweide row's pixels from .. to - 1, i the
// pixel's step through the fine grid of longitudes.
void mollweide_cosines(const float *from_centre, float step, float middle, int steps, const float *cc, float a,
                       float b, int from, int to, float *cz);
// The moon's texture at pixels b .. e - 1 of a row whose texel coordinates
// are tx, ty (ty the same across most of the row, the moon's axis being
// upright); room has space for texel_spots' three arrays of the row and a
// blended texture row (tw + 1 texels of 16 bits).
void moon_row_samples(const uint8_t *tex, int tw, int th, const int32_t *tx, const int32_t *ty, int b, int e,
                      int mid, MoonRoom room, uint8_t *dst);
// Two rows of a cloud sky (opacity bytes) blended, fy/256 of the way to the
// second: n opacities in 1/65280.
void cloud_rows(const uint8_t *r0, const uint8_t *r1, uint32_t fy, int n, uint16_t *dst);
// Opacity of pixels from .. to - 1 of a row, in 1/32768: each between the
// blended entries pos >> 8 and the next, (pos & 255)/256 of the way,
// scaled by scale/65536 (cloud_scale of the fade).
void cloud_columns(const uint16_t *blended, const uint32_t *pos, uint32_t scale, int from, int to, uint16_t *alpha);
// The same at texel coordinates in 1/256 texel of the sky, bilinearly: the
// globe's pixels.
void cloud_spots(const uint8_t *sky, size_t stride, int sw, int sh, const int32_t *tx, const int32_t *ty,
                 uint32_t scale, int from, int to, uint16_t *alpha);
// Fully covered pixels under cloud of opacity alpha (1/32768, not zero), in
// any light: the cloudless colour moved towards the cloud's own light.
void shade_cloudy_run(const float *cz, const uint8_t *day, const uint8_t *night, const uint16_t *alpha, int n,
                      const EarthShader &k, uint8_t *dst);
