#include "lumara.h"
