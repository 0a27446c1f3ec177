#include "picture_limits.h"

#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>

void limit_decoding_process()
{
    // SIGXCPU at the soft limit, which a decoder cannot catch in time to
    // matter; SIGKILL a second later should it try.
    rlimit cpu{LUMARA_DECODE_CPU_SECONDS, LUMARA_DECODE_CPU_SECONDS + 1};
    setrlimit(RLIMIT_CPU, &cpu);
    rlimit data{static_cast<rlim_t>(LUMARA_DECODE_DATA_BYTES),
                static_cast<rlim_t>(LUMARA_DECODE_DATA_BYTES)};
    setrlimit(RLIMIT_DATA, &data);
    // A picture that breaks a limit is refused, not worth a core file the
    // size of what it took.
    rlimit core{0, 0};
    setrlimit(RLIMIT_CORE, &core);
    // Every thread's stack and malloc arena counts against the data limit,
    // and a decoder library that sizes its pool by the machine's cores
    // would spend it all on a large machine before decoding anything.
    mallopt(M_ARENA_MAX, 2);
    setenv("RAYON_NUM_THREADS", "2", 1);  // librsvg's pool
}
