// The packer's reads of its input files: plain pread.
#include "qavpack_io.h"

#include <unistd.h>

namespace qavpack
{

ssize_t read_at(int fd, void *to, size_t n, off_t offset)
{
    return pread(fd, to, n, offset);
}

} // namespace qavpack
