/*
 * Exits with check_picture_main's verdict: 0 whole, 1 not, 2 without exactly one argument.
 */
#include "check_picture.h"

int main(int argc, char **argv)
{
    return check_picture_main(argc, argv);
}
