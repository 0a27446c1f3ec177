// The limits every decoding process puts itself under, seen from outside as
// the kernel enforces them: in a child that asks for them and then spends.
#include "picture_limits.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// Runs body in a child under the limits, in dir, with core files allowed
// beforehand so that only the limits can keep one from being written; the
// child's wait status.
int under_limits(const std::string &dir, int (*body)())
{
    pid_t pid = fork();
    if (pid == 0) {
        rlimit cores{RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &cores);
        if (chdir(dir.c_str()) != 0)
            _exit(90);
        limit_decoding_process();
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

// A block of size bytes, written through so that it is really held: 0 when
// it could be had, 1 when it was refused.
int hold(long size)
{
    char *block = static_cast<char *>(malloc(static_cast<size_t>(size)));
    if (!block)
        return 1;
    memset(block, 1, static_cast<size_t>(size));
    volatile char sum = block[size - 1];
    (void)sum;
    free(block);
    return 0;
}

const long kMiB = 1024L * 1024;

TEST(DecodeLimits, MemoryAdmitsTheLargestHeldPictureButNoMore)
{
    lumara_test::TempDir dir("lumara-limits");
    struct Case {
        const char *what;
        int (*body)();
        int status;
    } cases[] = {
        // What a picture within the bounds holds at most, beside a 4K
        // screen's worth of RGBA it is drawn at.
        {"64 MiB and a 4K screen", [] { return hold(64 * kMiB + 3840L * 2160 * 4); }, 0},
        {"the whole limit at once", [] { return hold(LUMARA_DECODE_DATA_BYTES); }, 1},
        {"a gigabyte", [] { return hold(1024 * kMiB); }, 1},
    };
    for (const Case &c : cases) {
        int status = under_limits(dir.path, c.body);
        ASSERT_TRUE(WIFEXITED(status)) << c.what << ": status " << status;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.what;
    }
    EXPECT_TRUE(lumara_test::list_dir(dir.path).empty());
}

TEST(DecodeLimits, EndlessDecodingIsStoppedWithoutACoreFile)
{
    lumara_test::TempDir dir("lumara-limits");
    int status = under_limits(dir.path, [] {
        for (volatile unsigned long spin = 0;; spin = spin + 1) {
        }
        return 0;
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGXCPU);
    EXPECT_FALSE(WCOREDUMP(status));
    EXPECT_TRUE(lumara_test::list_dir(dir.path).empty());
}

}  // namespace
