#include "bench.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // GLib remembers the home directory the first time anything asks, and the
    // toolkit asks during start-up: the private HOME must be in place first.
    bench::Home::reset();
    // Loading a themed icon brings in GVfs, whose connection to the session
    // bus ends the whole process (SIGTERM) when that bus goes away; the
    // window tests give each case a bus of its own and end it afterwards.
    // Local files are all the tests need.
    g_setenv("GIO_USE_VFS", "local", TRUE);
    // The schema of the GSettings store, compiled into the build tree; a run
    // may point elsewhere (at an installed one).
    g_setenv("GSETTINGS_SCHEMA_DIR", LUMARA_TEST_SCHEMA_DIR, FALSE);
    // Window tests need the toolkit; the rest run with or without a display.
    gtk_init_check(&argc, &argv);
    int status = RUN_ALL_TESTS();
    bench::Home::remove();
    return status;
}
