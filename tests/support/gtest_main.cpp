#include <gtest/gtest.h>
#include <gtk/gtk.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Window tests need the toolkit; the rest run with or without a display.
    gtk_init_check(&argc, &argv);
    return RUN_ALL_TESTS();
}
