#pragma once
// The refresh runs its download script as a child and ends from the main
// loop; tests turn the loop until it has. Some need a mount namespace of
// their own.
#include "bench.h"
#include "lumara.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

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

// Runs the current test again in a private mount namespace, where it may
// mount a small file system over the user's folders; true in the outer run,
// which has then checked the inner one's verdict.
inline bool checked_in_own_mount_namespace()
{
    if (getenv("LUMARA_TEST_FULL_DISK"))
        return false;
    char *self = g_file_read_link("/proc/self/exe", nullptr);
    EXPECT_NE(self, nullptr);
    if (!self)
        return true;
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    bench::RunResult r = bench::run({"unshare", "--mount", "--propagation", "private", self,
                                     "--gtest_filter=" + filter},
                                    {{"LUMARA_TEST_FULL_DISK", "1"}}, 60);
    g_free(self);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
    return true;
}

}  // namespace harness
