#pragma once

#include <cstddef>

// Whole writes and reads on a pipe or socket: short transfers are continued
// and interruptions retried. False on an error or an early end.
bool write_all(int fd, const void *data, size_t size);
bool read_all(int fd, void *data, size_t size);
