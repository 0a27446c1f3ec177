#pragma once
// Every user-facing text of the program's own goes through _() (or N_() where
// it is only marked); the fixed messages on standard output do not.
#include "config.h"
#include <glib/gi18n-lib.h>
