#pragma once
// The refresh runs its download script as a child and ends from the main
// loop; tests turn the loop until it has.
#include "bench.h"
#include "lumara.h"

#include <gtk/gtk.h>

namespace harness {

// True once no refresh runs or waits to run; false after timeout_s.
inline bool finish_refresh(AppState *app, double timeout_s = 100)
{
    return bench::wait_for(
        [&] {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            return app->refresh_pid == 0 && !app->refresh_again;
        },
        timeout_s);
}

}  // namespace harness
