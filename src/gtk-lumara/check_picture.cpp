// lumara-check-picture FILE: exit status 0 only when FILE is a whole JPEG or
// PNG that lumara-desktop would draw, within the limits both share. The
// download script asks it before an answer of the server may replace the
// wallpaper. It prints nothing: the script only needs the verdict.
#include "check_picture.h"
#include "picture_decode.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

static_assert(LUMARA_MAX_PICTURE_BYTES == 52428800 && 51200 * 1024 == LUMARA_MAX_PICTURE_BYTES,
              "the texts in check_picture.h must say the same size");

bool picture_is_whole(const char *path)
{
    // Only a regular file: a FIFO or device would block or never end, and a
    // symbolic link is not what the script wrote.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string reason;
    bool whole = picture_is_acceptable(fd, &reason);
    close(fd);
    return whole;
}

int check_picture_main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    limit_decoding_process();
    return picture_is_whole(argv[1]) ? 0 : 1;
}
