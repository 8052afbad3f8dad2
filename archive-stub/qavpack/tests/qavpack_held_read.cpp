// The packer's read seam for a test: the first read of a file of 1 MiB or
// more creates the file that QAVPACK_HOLD names and waits, up to a minute,
// until the test has removed it.  The test changes the files that come
// later meanwhile, between the walk that saw them and the reads.
#include "qavpack_io.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace qavpack
{

static void held_until_released(const char *hold)
{
    int fd = open(hold, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        _exit(98);
    close(fd);
    struct timespec tick = {0, 10 * 1000 * 1000};
    for (int i = 0; i < 6000 && access(hold, F_OK) == 0; ++i)
        nanosleep(&tick, nullptr);
}

ssize_t read_at(int fd, void *to, size_t n, off_t offset)
{
    static bool held = false;
    const char *hold = getenv("QAVPACK_HOLD");
    struct stat st;
    if (!held && hold && offset == 0 && fstat(fd, &st) == 0 && st.st_size >= (off_t{1} << 20)) {
        held = true;
        held_until_released(hold);
    }
    return pread(fd, to, n, offset);
}

} // namespace qavpack
