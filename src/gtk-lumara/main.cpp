/*
 * Hands the command line to lumara_main, whose result becomes the exit status.
 */
#include "lumara.h"

int main(int argc, char **argv)
{
    return lumara_main(argc, argv);
}
