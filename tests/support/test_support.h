#pragma once
// All of the test support at once, for suites that use most of it.

#include "key_store.h"
#include "files.h"
#include "locales.h"
#include "pictures.h"
#include "processes.h"
#include "programs.h"
#include "session.h"
#include "wait.h"
