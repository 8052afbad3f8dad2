// The packer's read seam for a test: the first read at offset 0 of a file
// larger than one piece (4 MiB) changes the file after it, rewriting the
// last bytes of that first piece as another program might. The next piece
// is compressed against those bytes as its history, so an archive made
// regardless would not extract to any version of the file.
#include "qavpack_io.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qavpack
{

ssize_t read_at(int fd, void *to, size_t n, off_t offset)
{
    static bool changed = false;
    const off_t piece = off_t{4} << 20;
    ssize_t got = pread(fd, to, n, offset);
    struct stat st;
    if (changed || offset != 0 || fstat(fd, &st) != 0 || st.st_size <= piece)
        return got;
    changed = true;
    int writer = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY);
    const char other[] = "changed by someone else";
    if (writer < 0 || pwrite(writer, other, sizeof other, piece - 4096) != sizeof other)
        _exit(99);
    close(writer);
    return got;
}

} // namespace qavpack
