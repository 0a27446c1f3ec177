// Both decoders report failure by longjmp. Everything that lives across a
// decoder call therefore sits in one state record whose address the decoder
// holds, never in a local object of the function that calls setjmp.
#include "picture_decode.h"

#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <jpeglib.h>
#include <png.h>

namespace {

const size_t kReasonLength = 256;

// ------------------------------------------------------------- scaling

// Averages the kept part of each decoded row into the output as the rows
// arrive: every input pixel counts once, in the output pixel it falls in.
struct Scaler {
    int in_x = 0, in_y = 0, in_w = 0, in_h = 0;  // kept part, in decoded rows
    int out_w = 0, out_h = 0, channels = 0;
    std::vector<int> column_to;      // kept input column -> output column
    std::vector<int> column_count;   // output column -> input columns in it
    std::vector<uint64_t> sums;      // the output row being gathered
    int row = -1;                    // which one it is
    int rows_in = 0;                 // how many input rows it holds
    unsigned char *out = nullptr;
};

void scaler_start(Scaler *s, int in_x, int in_y, int in_w, int in_h, int out_w, int out_h,
                  int channels, unsigned char *out)
{
    s->in_x = in_x;
    s->in_y = in_y;
    s->in_w = in_w;
    s->in_h = in_h;
    s->out_w = out_w;
    s->out_h = out_h;
    s->channels = channels;
    s->out = out;
    s->column_to.resize(in_w);
    s->column_count.assign(out_w, 0);
    for (int x = 0; x < in_w; x++) {
        int to = static_cast<int>(static_cast<int64_t>(x) * out_w / in_w);
        s->column_to[x] = to;
        s->column_count[to]++;
    }
    s->sums.assign(static_cast<size_t>(out_w) * channels, 0);
    s->row = -1;
    s->rows_in = 0;
}

void scaler_flush(Scaler *s)
{
    if (s->row < 0)
        return;
    unsigned char *dest = s->out + static_cast<size_t>(s->row) * s->out_w * s->channels;
    for (int x = 0; x < s->out_w; x++) {
        uint64_t n = static_cast<uint64_t>(s->column_count[x]) * s->rows_in;
        for (int c = 0; c < s->channels; c++) {
            size_t i = static_cast<size_t>(x) * s->channels + c;
            dest[i] = static_cast<unsigned char>((s->sums[i] + n / 2) / n);
        }
    }
    std::fill(s->sums.begin(), s->sums.end(), 0);
    s->rows_in = 0;
}

// row holds decoded pixels from column 0; y is its number among decoded rows.
void scaler_row(Scaler *s, int y, const unsigned char *row)
{
    if (y < s->in_y || y >= s->in_y + s->in_h)
        return;
    int to = static_cast<int>(static_cast<int64_t>(y - s->in_y) * s->out_h / s->in_h);
    if (to != s->row) {
        scaler_flush(s);
        s->row = to;
    }
    const unsigned char *from = row + static_cast<size_t>(s->in_x) * s->channels;
    int ch = s->channels;
    for (int x = 0; x < s->in_w; x++) {
        uint64_t *sum = &s->sums[static_cast<size_t>(s->column_to[x]) * ch];
        for (int c = 0; c < ch; c++)
            sum[c] += from[static_cast<size_t>(x) * ch + c];
    }
    s->rows_in++;
}

void scaler_finish(Scaler *s)
{
    scaler_flush(s);
}

// The plan's wishes made to fit a width x height picture.
PictureRegion clamp_region(PictureRegion r, int width, int height)
{
    r.x = std::clamp(r.x, 0, width - 1);
    r.y = std::clamp(r.y, 0, height - 1);
    r.width = std::clamp(r.width, 1, width - r.x);
    r.height = std::clamp(r.height, 1, height - r.y);
    r.out_width = std::clamp(r.out_width, 1, r.width);
    r.out_height = std::clamp(r.out_height, 1, r.height);
    return r;
}

long mebibytes(long bytes)
{
    return (bytes + (1 << 20) - 1) >> 20;
}

const char kSideRefusal[] = "it claims %ld x %ld pixels, more than %d a side";

// ---------------------------------------------------------------- JPEG

const size_t kJpegPiece = 64 * 1024;

struct JpegState {
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    jpeg_source_mgr source;
    jpeg_progress_mgr progress;
    jmp_buf jump;
    char reason[kReasonLength];
    int fd;
    unsigned char piece[kJpegPiece];
    const PlanRegion *plan;
    PicturePixels *out;
    Scaler scaler;
    std::vector<unsigned char> row;
};

JpegState *jpeg_state(j_common_ptr info)
{
    return reinterpret_cast<JpegState *>(info->client_data);
}

// No function between here and the setjmp may own an object with a
// destructor: the reason is formatted straight into the state.
[[noreturn]] __attribute__((format(printf, 2, 3))) void jpeg_refuse(j_common_ptr info,
                                                                  const char *format, ...)
{
    JpegState *s = jpeg_state(info);
    va_list args;
    va_start(args, format);
    vsnprintf(s->reason, sizeof s->reason, format, args);
    va_end(args);
    longjmp(s->jump, 1);
}

void jpeg_on_error(j_common_ptr info)
{
    char text[JMSG_LENGTH_MAX];
    info->err->format_message(info, text);
    jpeg_refuse(info, "%s", text);
}

// libjpeg only warns about corrupt data, and pads what it could not decode
// with grey; for a wallpaper either means a broken picture.
void jpeg_on_message(j_common_ptr info, int level)
{
    if (level >= 0)
        return;
    char text[JMSG_LENGTH_MAX];
    info->err->format_message(info, text);
    jpeg_refuse(info, "its data is corrupt (%s)", text);
}

void jpeg_source_start(j_decompress_ptr) {}
void jpeg_source_end(j_decompress_ptr) {}

// Unlike libjpeg's own readers, the end of the file is an error here, not a
// cue to invent an end marker.
boolean jpeg_source_fill(j_decompress_ptr info)
{
    JpegState *s = jpeg_state(reinterpret_cast<j_common_ptr>(info));
    ssize_t got;
    do
        got = read(s->fd, s->piece, sizeof s->piece);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        jpeg_refuse(reinterpret_cast<j_common_ptr>(info), "%s", strerror(errno));
    if (got == 0)
        jpeg_refuse(reinterpret_cast<j_common_ptr>(info), "it is cut off before its end");
    s->source.next_input_byte = s->piece;
    s->source.bytes_in_buffer = static_cast<size_t>(got);
    return TRUE;
}

void jpeg_source_skip(j_decompress_ptr info, long count)
{
    JpegState *s = jpeg_state(reinterpret_cast<j_common_ptr>(info));
    if (count <= 0)
        return;
    if (static_cast<size_t>(count) <= s->source.bytes_in_buffer) {
        s->source.next_input_byte += count;
        s->source.bytes_in_buffer -= count;
        return;
    }
    // Past the end is noticed by the next read.
    lseek(s->fd, count - static_cast<long>(s->source.bytes_in_buffer), SEEK_CUR);
    s->source.bytes_in_buffer = 0;
}

void jpeg_count_scans(j_common_ptr common)
{
    auto *info = reinterpret_cast<j_decompress_ptr>(common);
    if (info->input_scan_number > LUMARA_MAX_JPEG_SCANS)
        jpeg_refuse(common, "it has more than %d scans", LUMARA_MAX_JPEG_SCANS);
}

// What holding all coefficients until the last scan costs.
long jpeg_coefficient_bytes(const jpeg_decompress_struct &info)
{
    long total = 0;
    for (int c = 0; c < info.num_components; c++) {
        const jpeg_component_info &comp = info.comp_info[c];
        total += static_cast<long>(comp.width_in_blocks) * comp.height_in_blocks *
                 static_cast<long>(sizeof(JBLOCK));
    }
    return total;
}

// Adobe's writers store CMYK inverted, and mark their files; others do not.
void cmyk_to_rgb(unsigned char *row, int width, bool inverted)
{
    for (int x = 0; x < width; x++) {
        const unsigned char *in = row + x * 4;
        int c = in[0], m = in[1], y = in[2], k = in[3];
        if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        unsigned char *o = row + x * 3;
        o[0] = static_cast<unsigned char>((c * k + 127) / 255);
        o[1] = static_cast<unsigned char>((m * k + 127) / 255);
        o[2] = static_cast<unsigned char>((y * k + 127) / 255);
    }
}

void jpeg_body(JpegState *s)
{
    jpeg_decompress_struct &info = s->info;
    jpeg_read_header(&info, TRUE);
    long width = info.image_width, height = info.image_height;
    j_common_ptr common = reinterpret_cast<j_common_ptr>(&info);
    if (width > LUMARA_MAX_SIDE || height > LUMARA_MAX_SIDE)
        jpeg_refuse(common, kSideRefusal, width, height, LUMARA_MAX_SIDE);
    if (info.arith_code)
        jpeg_refuse(common, "it uses arithmetic coding");
    if (jpeg_has_multiple_scans(&info)) {
        long bytes = jpeg_coefficient_bytes(info);
        if (bytes > LUMARA_MAX_JPEG_COEFFICIENT_BYTES)
            jpeg_refuse(common,
                        "a progressive JPEG of %ld x %ld pixels needs %ld MB, over the %ld MB limit",
                        width, height, mebibytes(bytes),
                        mebibytes(LUMARA_MAX_JPEG_COEFFICIENT_BYTES));
    }

    PictureRegion region;
    (*s->plan)(static_cast<int>(width), static_cast<int>(height), &region);
    region = clamp_region(region, static_cast<int>(width), static_cast<int>(height));

    bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    // The smallest of libjpeg's eighths that still gives the size asked for.
    int eighths = 8;
    for (int n = 1; n < 8; n++) {
        if (static_cast<long>(region.out_width) * 8 <= static_cast<long>(region.width) * n &&
            static_cast<long>(region.out_height) * 8 <= static_cast<long>(region.height) * n) {
            eighths = n;
            break;
        }
    }
    info.scale_num = eighths;
    info.scale_denom = 8;
    jpeg_start_decompress(&info);

    // The region in decoded rows.
    long dw = info.output_width, dh = info.output_height;
    int x0 = static_cast<int>(region.x * dw / width);
    int x1 = static_cast<int>(std::min(dw, ((region.x + region.width) * dw + width - 1) / width));
    int y0 = static_cast<int>(region.y * dh / height);
    int y1 = static_cast<int>(std::min(dh, ((region.y + region.height) * dh + height - 1) / height));
    x1 = std::max(x1, x0 + 1);
    y1 = std::max(y1, y0 + 1);
    JDIMENSION crop_x = static_cast<JDIMENSION>(x0);
    JDIMENSION crop_w = static_cast<JDIMENSION>(x1 - x0);
    if (crop_w < info.output_width)
        jpeg_crop_scanline(&info, &crop_x, &crop_w);  // widens it to whole blocks
    else
        crop_x = 0;
    region.out_width = std::min(region.out_width, x1 - x0);
    region.out_height = std::min(region.out_height, y1 - y0);

    s->out->width = static_cast<int>(width);
    s->out->height = static_cast<int>(height);
    s->out->region = region;
    s->out->channels = 3;
    s->out->pixels.assign(static_cast<size_t>(region.out_width) * region.out_height * 3, 0);
    scaler_start(&s->scaler, x0 - static_cast<int>(crop_x), y0, x1 - x0, y1 - y0,
                 region.out_width, region.out_height, 3, s->out->pixels.data());

    s->row.resize(static_cast<size_t>(info.output_width) * info.output_components);
    JSAMPROW rows[1] = {s->row.data()};
    while (info.output_scanline < info.output_height) {
        int y = static_cast<int>(info.output_scanline);
        jpeg_read_scanlines(&info, rows, 1);
        if (y < y0 || y >= y1)
            continue;
        if (cmyk)
            cmyk_to_rgb(s->row.data(), static_cast<int>(info.output_width),
                        info.saw_Adobe_marker);
        scaler_row(&s->scaler, y, s->row.data());
    }
    scaler_finish(&s->scaler);
    // Reads up to the end marker, which is what makes the picture whole;
    // nothing after it is read.
    jpeg_finish_decompress(&info);
}

bool decode_jpeg(int fd, const PlanRegion &plan, PicturePixels *out, std::string *error)
{
    auto *s = new JpegState();
    s->fd = fd;
    s->plan = &plan;
    s->out = out;
    s->info.err = jpeg_std_error(&s->errors);
    s->errors.error_exit = jpeg_on_error;
    s->errors.emit_message = jpeg_on_message;
    bool ok = false;
    if (setjmp(s->jump) == 0) {
        jpeg_create_decompress(&s->info);
        s->info.client_data = s;
        // Besides the coefficient limit, a bound on everything libjpeg
        // allocates for its own arrays.
        s->info.mem->max_memory_to_use = LUMARA_MAX_JPEG_COEFFICIENT_BYTES + (16L << 20);
        s->source.init_source = jpeg_source_start;
        s->source.fill_input_buffer = jpeg_source_fill;
        s->source.skip_input_data = jpeg_source_skip;
        s->source.resync_to_restart = jpeg_resync_to_restart;
        s->source.term_source = jpeg_source_end;
        s->info.src = &s->source;
        s->progress.progress_monitor = jpeg_count_scans;
        s->info.progress = &s->progress;
        jpeg_body(s);
        ok = true;
    } else {
        *error = s->reason;
    }
    jpeg_destroy_decompress(&s->info);
    delete s;
    return ok;
}

// ----------------------------------------------------------------- PNG

struct PngState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    char reason[kReasonLength] = {};
    int fd = -1;
    const PlanRegion *plan = nullptr;
    PicturePixels *out = nullptr;
    Scaler scaler;
    std::vector<unsigned char> image;  // one row, or all of an interlaced picture
};

// The first reason stands: libpng may add its own on the way out.
[[noreturn]] __attribute__((format(printf, 2, 3))) void png_refuse(png_structp png,
                                                                 const char *format, ...)
{
    auto *s = static_cast<PngState *>(png_get_error_ptr(png));
    if (!s->reason[0]) {
        va_list args;
        va_start(args, format);
        vsnprintf(s->reason, sizeof s->reason, format, args);
        va_end(args);
    }
    png_longjmp(png, 1);
}

void png_on_error(png_structp png, png_const_charp message)
{
    png_refuse(png, "%s", message);
}

// Warnings are about ancillary chunks (colour profiles and the like); the
// picture itself is still whole.
void png_on_warning(png_structp, png_const_charp) {}

void png_read_fd(png_structp png, png_bytep data, size_t length)
{
    auto *s = static_cast<PngState *>(png_get_io_ptr(png));
    while (length > 0) {
        ssize_t got = read(s->fd, data, length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            png_refuse(png, "%s", strerror(errno));
        if (got == 0)
            png_refuse(png, "it is cut off before its end");
        data += got;
        length -= static_cast<size_t>(got);
    }
}

void png_body(PngState *s)
{
    png_structp png = s->png;
    png_infop info = s->info;
    png_set_read_fn(png, s, png_read_fd);
    // Our own limit below names the size; this only keeps libpng's own from
    // speaking first.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_chunk_cache_max(png, LUMARA_MAX_PNG_CACHED_CHUNKS);
    png_set_chunk_malloc_max(png, LUMARA_MAX_PNG_CHUNK_BYTES);
    // Only the pixels matter: every chunk but IHDR, PLTE, tRNS, IDAT and IEND
    // (text, profiles, unknown ones) is skipped unread, so none can inflate.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_read_info(png, info);

    long width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    if (width > LUMARA_MAX_SIDE || height > LUMARA_MAX_SIDE)
        png_refuse(png, kSideRefusal, width, height, LUMARA_MAX_SIDE);
    if (width * height > LUMARA_MAX_PNG_PIXELS)
        png_refuse(png, "its %ld x %ld pixels are %.1f megapixels, over the %.0f megapixel limit", width,
                   height, width * height / 1e6, LUMARA_MAX_PNG_PIXELS / 1e6);
    long row_bytes = static_cast<long>(png_get_rowbytes(png, info)) + 1;
    const long row_limit = LUMARA_MAX_PNG_ROW_BYTES / (png_get_bit_depth(png, info) == 16 ? 2 : 1);
    if (row_bytes * height > row_limit)
        png_refuse(png, "its %ld x %ld pixels are %ld MB of rows, over the %ld MB limit", width,
                   height, mebibytes(row_bytes * height), mebibytes(row_limit));

    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    int channels = png_get_channels(png, info);
    size_t stride = png_get_rowbytes(png, info);
    if (channels != 3 && channels != 4)
        png_refuse(png, "its pixels are of an unknown kind");

    PictureRegion region;
    (*s->plan)(static_cast<int>(width), static_cast<int>(height), &region);
    region = clamp_region(region, static_cast<int>(width), static_cast<int>(height));
    s->out->width = static_cast<int>(width);
    s->out->height = static_cast<int>(height);
    s->out->region = region;
    s->out->channels = channels;
    s->out->pixels.assign(static_cast<size_t>(region.out_width) * region.out_height * channels, 0);
    scaler_start(&s->scaler, region.x, region.y, region.width, region.height, region.out_width,
                 region.out_height, channels, s->out->pixels.data());

    if (passes > 1) {
        long bytes = static_cast<long>(stride) * height;
        if (bytes > LUMARA_MAX_PNG_INTERLACED_BYTES)
            png_refuse(png,
                       "an interlaced PNG of %ld x %ld pixels needs %ld MB, over the %ld MB limit",
                       width, height, mebibytes(bytes), mebibytes(LUMARA_MAX_PNG_INTERLACED_BYTES));
        s->image.assign(static_cast<size_t>(bytes), 0);
        for (int pass = 0; pass < passes; pass++)
            for (long y = 0; y < height; y++)
                png_read_row(png, s->image.data() + y * stride, nullptr);
        for (long y = 0; y < height; y++)
            scaler_row(&s->scaler, static_cast<int>(y), s->image.data() + y * stride);
    } else {
        s->image.resize(stride);
        for (long y = 0; y < height; y++) {
            png_read_row(png, s->image.data(), nullptr);
            scaler_row(&s->scaler, static_cast<int>(y), s->image.data());
        }
    }
    scaler_finish(&s->scaler);
    // Up to IEND, which also checks that nothing after the pixels is cut;
    // nothing after IEND is read.
    png_read_end(png, nullptr);
}

bool decode_png(int fd, const PlanRegion &plan, PicturePixels *out, std::string *error)
{
    auto *s = new PngState();
    s->fd = fd;
    s->plan = &plan;
    s->out = out;
    s->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, s, png_on_error, png_on_warning);
    if (s->png)
        s->info = png_create_info_struct(s->png);
    bool ok = false;
    if (!s->png || !s->info) {
        *error = "out of memory";
    } else if (setjmp(png_jmpbuf(s->png)) == 0) {
        png_body(s);
        ok = true;
    } else {
        *error = s->reason[0] ? s->reason : "it cannot be decoded";
    }
    if (s->png)
        png_destroy_read_struct(&s->png, s->info ? &s->info : nullptr, nullptr);
    delete s;
    return ok;
}

}  // namespace

PictureFormat picture_format(const unsigned char *head, size_t length)
{
    static const unsigned char jpeg_magic[3] = {0xFF, 0xD8, 0xFF};
    if (length >= 3 && memcmp(head, jpeg_magic, 3) == 0)
        return PictureFormat::Jpeg;
    if (length >= 8 && png_sig_cmp(head, 0, 8) == 0)
        return PictureFormat::Png;
    return PictureFormat::Other;
}

bool decode_picture(int fd, const PlanRegion &plan, PicturePixels *out, std::string *error)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file";
        return false;
    }
    if (st.st_size > LUMARA_MAX_PICTURE_BYTES) {
        *error = "it is " + std::to_string(st.st_size) + " bytes, over the " +
                 std::to_string(mebibytes(LUMARA_MAX_PICTURE_BYTES)) + " MB limit";
        return false;
    }
    off_t start = lseek(fd, 0, SEEK_CUR);
    unsigned char head[8] = {};
    ssize_t got = pread(fd, head, sizeof head, start < 0 ? 0 : start);
    if (got <= 0) {
        *error = got == 0 ? "the file is empty" : strerror(errno);
        return false;
    }
    switch (picture_format(head, static_cast<size_t>(got))) {
    case PictureFormat::Jpeg:
        return decode_jpeg(fd, plan, out, error);
    case PictureFormat::Png:
        return decode_png(fd, plan, out, error);
    case PictureFormat::Other:
        break;
    }
    *error = "it is neither a JPEG nor a PNG picture";
    return false;
}

bool picture_is_acceptable(int fd, std::string *error)
{
    // A thumbnail's worth of output: every byte is still decoded.
    PlanRegion plan = [](int width, int height, PictureRegion *region) {
        *region = {0, 0, width, height, std::min(width, 64), std::min(height, 64)};
    };
    PicturePixels pixels;
    return decode_picture(fd, plan, &pixels, error);
}
