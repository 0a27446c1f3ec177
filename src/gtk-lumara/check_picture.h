#pragma once
// What counts as a whole picture: the download script asks
// lumara-check-picture, which applies these bounds.

#include "picture_limits.h"

#define LUMARA_MAX_PICTURE_TEXT "52428800"             // that size as text, for curl
#define LUMARA_MAX_PICTURE_KIB "51200"                 // and for ulimit -f

bool picture_is_whole(const char *path);
int  check_picture_main(int argc, char **argv);
