#include "encode.h"

#include <turbojpeg.h>

#include <memory>

namespace lumara {

using TjHandle = std::unique_ptr<void, int (*)(tjhandle)>;

bool encode_jpeg(const Image &img, int quality, std::vector<uint8_t> *out, std::string *error)
{
    // One compressor per thread: setting one up costs about as much as
    // encoding a small picture.
    thread_local TjHandle tj(tjInitCompress(), tjDestroy);
    if (!tj) {
        *error = "cannot start the JPEG encoder";
        return false;
    }
    if (img.width <= 0 || img.height <= 0
        || img.rgb.size() != static_cast<size_t>(img.width) * img.height * 3) {
        *error = "no picture to encode";
        return false;
    }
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

} // namespace lumara
