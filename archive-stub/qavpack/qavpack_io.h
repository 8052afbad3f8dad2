// Reads of the files being packed go through this one call, so that a test
// can link its own in its place and change a file between two reads.
#pragma once

#include <sys/types.h>

namespace qavpack
{

// pread: up to n bytes at offset, the count read, 0 at the end, -1 on error.
ssize_t read_at(int fd, void *to, size_t n, off_t offset);

} // namespace qavpack
