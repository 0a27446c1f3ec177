#include "encode.h"

#include <turbojpeg.h>

// jpeglib.h needs FILE and size_t declared first.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <memory>

namespace lumara {

using TjHandle = std::unique_ptr<void, int (*)(tjhandle)>;

// Both encoders read img.rgb as width x height packed RGB.
static bool has_pixels(const Image &img, std::string *error)
{
    if (img.width <= 0 || img.height <= 0
        || img.rgb.size() != static_cast<size_t>(img.width) * img.height * 3) {
        *error = "no picture to encode";
        return false;
    }
    return true;
}

bool encode_jpeg(const Image &img, int quality, std::vector<uint8_t> *out, std::string *error)
{
    // One compressor per thread: setting one up costs about as much as
    // encoding a small picture.
    thread_local TjHandle tj(tjInitCompress(), tjDestroy);
    if (!tj) {
        *error = "cannot start the JPEG encoder";
        return false;
    }
    if (!has_pixels(img, error))
        return false;
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj.get(), img.rgb.data(), img.width, 0, img.height, TJPF_RGB, &buf, &size,
                    TJSAMP_420, quality, 0) != 0) {
        *error = std::string("JPEG encoding failed: ") + tjGetErrorStr2(tj.get());
        tjFree(buf);
        return false;
    }
    out->assign(buf, buf + size);
    tjFree(buf);
    return true;
}

// libjpeg reports errors by calling error_exit, which must not return.
struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

extern "C" void lumara_jpeg_error_exit(j_common_ptr cinfo)
{
    JpegError *err = reinterpret_cast<JpegError *>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    longjmp(err->jump, 1);
}

// A compressor kept per thread, set up as tjCompress2 sets up its own (fast
// integer DCT below quality 96, 4:2:0), so that both make the same file.
struct Compressor {
    jpeg_compress_struct cinfo{};
    JpegError err{};
    bool ready = false;
    Compressor()
    {
        cinfo.err = jpeg_std_error(&err.mgr);
        err.mgr.error_exit = lumara_jpeg_error_exit;
        if (setjmp(err.jump))
            return;
        jpeg_create_compress(&cinfo);
        ready = true;
    }
    ~Compressor()
    {
        if (ready)
            jpeg_destroy_compress(&cinfo);
    }
};

// No objects with destructors live between setjmp and the calls that may
// jump back to it.
static bool compress_rows(Compressor *c, int width, int height, int quality,
                          const std::function<const uint8_t *(int, int)> &band, unsigned char **buf,
                          unsigned long *size)
{
    jpeg_compress_struct *cinfo = &c->cinfo;
    if (setjmp(c->err.jump)) {
        jpeg_abort_compress(cinfo);
        return false;
    }
    jpeg_mem_dest(cinfo, buf, size);
    cinfo->image_width = static_cast<JDIMENSION>(width);
    cinfo->image_height = static_cast<JDIMENSION>(height);
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_EXT_RGB;
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, quality, TRUE);
    cinfo->dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_IFAST;
    cinfo->comp_info[0].h_samp_factor = 2;
    cinfo->comp_info[0].v_samp_factor = 2;
    for (int i = 1; i < 3; i++)
        cinfo->comp_info[i].h_samp_factor = cinfo->comp_info[i].v_samp_factor = 1;
    jpeg_start_compress(cinfo, TRUE);
    const size_t stride = static_cast<size_t>(width) * 3;
    // A band of rows at a time: two rows of blocks, as 4:2:0 consumes them.
    // jpeg_write_scanlines has taken the rows in when it returns.
    constexpr int kBand = 16;
    JSAMPROW rows[kBand];
    while (cinfo->next_scanline < cinfo->image_height) {
        const int y = static_cast<int>(cinfo->next_scanline);
        const int n = height - y < kBand ? height - y : kBand;
        const uint8_t *first = band(y, n);
        for (int i = 0; i < n; i++)
            rows[i] = const_cast<JSAMPROW>(first + i * stride);
        jpeg_write_scanlines(cinfo, rows, static_cast<JDIMENSION>(n));
    }
    jpeg_finish_compress(cinfo);
    return true;
}

bool encode_jpeg_bands(int width, int height, int quality, const std::function<const uint8_t *(int, int)> &band,
                       std::vector<uint8_t> *out, std::string *error)
{
    thread_local Compressor c;
    if (!c.ready) {
        *error = "cannot start the JPEG encoder";
        return false;
    }
    if (width <= 0 || height <= 0) {
        *error = "no picture to encode";
        return false;
    }
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    bool ok = compress_rows(&c, width, height, quality, band, &buf, &size);
    if (ok)
        out->assign(buf, buf + size);
    else
        *error = std::string("JPEG encoding failed: ") + c.err.message;
    std::free(buf);
    return ok;
}

bool encode_jpeg_rows(const Image &img, int quality, const std::function<void(int)> &rows_ready,
                      std::vector<uint8_t> *out, std::string *error)
{
    if (!has_pixels(img, error))
        return false;
    const size_t stride = static_cast<size_t>(img.width) * 3;
    return encode_jpeg_bands(
        img.width, img.height, quality,
        [&](int y, int n) {
            rows_ready(y + n);
            return img.rgb.data() + y * stride;
        },
        out, error);
}

} // namespace lumara
