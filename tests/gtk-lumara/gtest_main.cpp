#include "test_support.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    lumara_test::use_test_settings();
    // GLib remembers the home directory the first time anything asks, and the
    // toolkit asks during start-up: the private HOME must be in place first.
    lumara_test::ProcessHome::reset();
    // Loading a themed icon brings in GVfs, whose connection to the session
    // bus ends the whole process (SIGTERM) when that bus goes away; the
    // window tests give each case a bus of its own and end it afterwards.
    // Local files are all the tests need.
    g_setenv("GIO_USE_VFS", "local", TRUE);
    // The schema of the GSettings store, compiled into the build tree; a run
    // may point elsewhere (at an installed one).
    lumara_test::use_test_schema();
    // dconf tells its readers of each write through a file in the runtime
    // folder, by default under the cache in HOME, which cases empty between
    // them; a reader still holding the emptied one would hear of nothing.
    lumara_test::TempDir runtime("lumara-runtime");
    if (lumara_test::key_store() == "gsettings")
        g_setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), TRUE);
    // Window tests need the toolkit; the rest run with or without a display.
    gtk_init_check(&argc, &argv);
    int status = RUN_ALL_TESTS();
    lumara_test::ProcessHome::remove();
    return status;
}
