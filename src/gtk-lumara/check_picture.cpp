// lumara-check-picture FILE: exit status 0 only when FILE is a whole JPEG or
// PNG that decodes, at most LUMARA_MAX_SIDE pixels a side and
// LUMARA_MAX_PICTURE_BYTES long. The download script asks it before an answer
// of the server may replace the wallpaper. It prints nothing: the script only
// needs the verdict.
//
// The decoders report failure by longjmp, so no function below keeps an object
// with a destructor alive across a decoder call.
#include "check_picture.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>
#include <png.h>

static_assert(LUMARA_MAX_PICTURE_BYTES == 52428800 && 51200 * 1024 == LUMARA_MAX_PICTURE_BYTES,
              "the texts in check_picture.h must say the same size");

namespace {

// ------------------------------------------------------------------ JPEG

struct JpegFailure {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

void jpeg_fail(j_common_ptr info)
{
    longjmp(reinterpret_cast<JpegFailure *>(info->err)->jump, 1);
}

// libjpeg only warns about a body that ends early (it pads the rest with
// grey) or about corrupt data; for us either means "not a whole picture".
void jpeg_message(j_common_ptr info, int level)
{
    if (level < 0)
        jpeg_fail(info);
}

void jpeg_silent(j_common_ptr) {}

bool jpeg_is_whole(FILE *file)
{
    jpeg_decompress_struct info;
    JpegFailure failure;
    info.err = jpeg_std_error(&failure.pub);
    failure.pub.error_exit = jpeg_fail;
    failure.pub.emit_message = jpeg_message;
    failure.pub.output_message = jpeg_silent;
    JSAMPLE *volatile row = nullptr;
    if (setjmp(failure.jump)) {
        jpeg_destroy_decompress(&info);
        free(row);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    if (info.image_width == 0 || info.image_height == 0 ||
        info.image_width > LUMARA_MAX_SIDE || info.image_height > LUMARA_MAX_SIDE)
        longjmp(failure.jump, 1);

    // Every coefficient is still read, so a cut-off body is still noticed,
    // but only an eighth of each side is ever drawn.
    info.scale_num = 1;
    info.scale_denom = 8;
    info.dct_method = JDCT_IFAST;
    info.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&info);
    row = static_cast<JSAMPLE *>(malloc((size_t)info.output_width * info.output_components));
    if (!row)
        longjmp(failure.jump, 1);
    JSAMPROW rows[1] = {row};
    while (info.output_scanline < info.output_height)
        jpeg_read_scanlines(&info, rows, 1);
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    free(row);
    return true;
}

// ------------------------------------------------------------------- PNG

void png_fail(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

// Warnings are about ancillary chunks (colour profiles and the like); the
// picture itself is still whole.
void png_ignore(png_structp, png_const_charp) {}

bool png_is_whole(FILE *file)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_ignore);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    png_bytep volatile row = nullptr;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        free(row);
        return false;
    }
    png_init_io(png, file);
    // A header over the limit is refused here, before anything is allocated.
    png_set_user_limits(png, LUMARA_MAX_SIDE, LUMARA_MAX_SIDE);
    png_read_info(png, info);
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    png_uint_32 height = png_get_image_height(png, info);
    row = static_cast<png_bytep>(malloc(png_get_rowbytes(png, info)));
    if (!row)
        png_longjmp(png, 1);
    // One row is enough to run the whole body through the decoder.
    for (int pass = 0; pass < passes; pass++)
        for (png_uint_32 y = 0; y < height; y++)
            png_read_row(png, row, nullptr);
    // Reading up to IEND also checks that nothing after the pixels is cut.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    free(row);
    return true;
}

// Bounds on the process itself: the body limit and the side limit keep an
// honest picture well inside them, while a hostile one (a progressive JPEG
// that needs all its coefficients at once, a PNG that inflates forever) ends
// in a refused allocation or a stop instead of a stalled refresh.
void limit_self()
{
    rlimit memory{LUMARA_CHECK_MEMORY_BYTES, LUMARA_CHECK_MEMORY_BYTES};
    setrlimit(RLIMIT_AS, &memory);
    rlimit cpu{LUMARA_CHECK_CPU_SECONDS, LUMARA_CHECK_CPU_SECONDS};
    setrlimit(RLIMIT_CPU, &cpu);
}

}  // namespace

bool picture_is_whole(const char *path)
{
    // Only a regular file: a FIFO or device would block or never end, and a
    // symbolic link is not what the script wrote.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > LUMARA_MAX_PICTURE_BYTES) {
        close(fd);
        return false;
    }
    FILE *file = fdopen(fd, "rb");
    if (!file) {
        close(fd);
        return false;
    }
    unsigned char magic[8] = {};
    size_t got = fread(magic, 1, sizeof magic, file);
    rewind(file);

    static const unsigned char jpeg_magic[3] = {0xFF, 0xD8, 0xFF};
    bool whole = false;
    if (got >= 3 && memcmp(magic, jpeg_magic, 3) == 0)
        whole = jpeg_is_whole(file);
    else if (got == 8 && png_sig_cmp(magic, 0, 8) == 0)
        whole = png_is_whole(file);
    fclose(file);
    return whole;
}

int check_picture_main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    limit_self();
    return picture_is_whole(argv[1]) ? 0 : 1;
}
