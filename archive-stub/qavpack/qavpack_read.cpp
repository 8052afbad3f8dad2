// qavpack's reads: every file through one interrupted-read loop (and the
// test seam of qavpack_io.h), opened without waiting, held to what the walk
// saw before and after its bytes are read.
#include "qavpack_read.h"

#include "qavpack_archive.h"
#include "qavpack_io.h"

#include <algorithm>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

namespace qavpack
{

namespace
{

// The stub looks for the archive's first header no further into its own
// file than this: a longer stub would never find the archive after it.
constexpr int64_t stub_size_max = QAV_LAST_ARCHIVE_START;

// Whether the file open on fd is still the one the walk saw, with the size
// and times it had then. A file written to, grown, cut or replaced while
// being packed would give an archive whose entry is none of its versions.
bool unchanged_since_walk(int fd, const struct stat &walked)
{
    struct stat now;
    return fstat(fd, &now) == 0 && same_file(now, walked) && now.st_size == walked.st_size &&
           now.st_mtim.tv_sec == walked.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == walked.st_mtim.tv_nsec &&
           now.st_ctim.tv_sec == walked.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == walked.st_ctim.tv_nsec;
}

[[noreturn]] void fail_closing(int fd, const std::string &path, int err)
{
    close(fd);
    errno = err;
    fail_errno(path);
}

// Reads up to `n` bytes of the file at `at`, again after an interruption:
// the count, 0 at its end. A read error fails, naming the file.
size_t read_piece(int fd, const std::string &path, uint8_t *to, size_t n, off_t at)
{
    for (;;) {
        ssize_t got = read_at(fd, to, n, at);
        if (got >= 0)
            return static_cast<size_t>(got);
        if (errno != EINTR)
            fail_closing(fd, path, errno);
    }
}

// Closes a file whose bytes have been read; one of the walk (`walked`
// given) must still be as the walk saw it, and all there (not `cut_short`).
void close_read_file(int fd, const std::string &path, const struct stat *walked,
                     bool cut_short = false)
{
    if (cut_short || (walked && !unchanged_since_walk(fd, *walked))) {
        close(fd);
        fail(path, "changed while being packed");
    }
    close(fd);
}

// Opens a file to read: never waiting on a FIFO, and only a regular file.
// One of the walk (`walked` given) must still be the file the walk saw, of
// the size it had: anything else put in its place (a FIFO, a device, a
// link to /dev/zero) is never read.
int open_for_reading(const std::string &path, const struct stat *walked, struct stat &st)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        fail_errno(path);
    if (fstat(fd, &st) != 0)
        fail_closing(fd, path, errno);
    bool same =
        !walked || (S_ISREG(st.st_mode) && same_file(st, *walked) && st.st_size == walked->st_size);
    if (!same) {
        close(fd);
        fail(path, "changed while being packed");
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        fail(path, "not a regular file");
    }
    return fd;
}

// Reads the whole regular file open on fd, `st` as it was when opened: at
// most its size and one byte more, which shows that it grew. A file of the
// walk (`walked` given) must still be as the walk saw it once its bytes are
// read.
std::vector<uint8_t> read_open_file(int fd, const std::string &path, const struct stat &st,
                                    const struct stat *walked)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size) + 1);
    size_t used = 0;
    for (size_t n; used < bytes.size(); used += n)
        if ((n = read_piece(fd, path, bytes.data() + used, bytes.size() - used,
                            static_cast<off_t>(used))) == 0)
            break;
    close_read_file(fd, path, walked, used != static_cast<size_t>(st.st_size));
    bytes.resize(used);
    return bytes;
}

} // namespace

std::vector<uint8_t> read_walked_file(const std::string &path, const struct stat &walked)
{
    struct stat st;
    int fd = open_for_reading(path, &walked, st);
    return read_open_file(fd, path, st, &walked);
}

// Reads `length` bytes of a walked file at `offset`. Each piece of a large
// file is read on its own, so each checks afterwards that the file is still
// as the walk saw it: a change between the reads of two pieces is seen by
// the later one.
void read_range(const std::string &path, const struct stat &walked, int64_t offset, int64_t length,
                uint8_t *to)
{
    struct stat st;
    int fd = open_for_reading(path, &walked, st);
    int64_t done = 0;
    while (done < length) {
        size_t n = read_piece(fd, path, to + done,
                              static_cast<size_t>(std::min<int64_t>(length - done, io_chunk)),
                              static_cast<off_t>(offset + done));
        if (n == 0)
            break;
        done += static_cast<int64_t>(n);
    }
    close_read_file(fd, path, &walked, done < length);
}

// The stub installed with qavpack: the program qavsfxjr in the directory
// that holds qavpack's own program, in the build tree as when installed.
std::string installed_stub()
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n < 0)
        fail("/proc/self/exe",
             std::string(std::strerror(errno)) + " (the stub is looked for beside qavpack)");
    self[n] = '\0';
    std::string dir = self;
    return dir.substr(0, dir.find_last_of('/') + 1) + "qavsfxjr";
}

// Reads the stub and checks that the archive after it will be found: the
// stub must be short enough for the search to reach past it. One that holds
// an archive already (an earlier self-extracting file) is warned about: the
// search finds that one first. Returns whether it warned.
bool read_stub(const std::string &path, std::vector<uint8_t> &stub)
{
    struct stat st;
    int fd = open_for_reading(path, nullptr, st);
    if (st.st_size > stub_size_max) {
        close(fd);
        fail(path, "stub longer than " + std::to_string(stub_size_max) +
                       " bytes: it would not find the archive after it");
    }
    stub = read_open_file(fd, path, st, nullptr);
    int64_t at = first_header(stub.data(), stub.size());
    if (at >= 0)
        warn(path, "stub already holds an archive (at offset " + std::to_string(at) +
                       "); it will extract that one, not the one packed now");
    return at >= 0;
}

} // namespace qavpack
