#include "bench.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // GLib remembers the home directory the first time anything asks, and the
    // toolkit asks during start-up: the private HOME must be in place first.
    bench::Home::reset();
    // Window tests need the toolkit; the rest run with or without a display.
    gtk_init_check(&argc, &argv);
    int status = RUN_ALL_TESTS();
    bench::Home::remove();
    return status;
}
