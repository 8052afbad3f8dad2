// The log file: see log_file.h.
#include "log_file.h"
#include "program.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum {
    LOG_BUFFER = 64 << 10, // log lines gathered for one write
    TAIL_CHUNK = 4096,     // bytes read at a time when looking for the last line end
};

// The log file: its descriptor and the whole lines not yet written.  While
// the disk is full the lines that cannot be written are dropped and
// counted; the state outlasts a rotation's reopening.
struct log_stream {
    int fd;
    const char *path;
    size_t used;
    int paused;        // the last write failed for want of room
    long long dropped; // lines dropped since then
    char data[LOG_BUFFER];
};

static log_stream log_buffer;
log_stream *fp_log; // NULL while a rotation has the log closed

// A failed write or close of the log: what failed, status 1.
[[noreturn]] static void log_error(void)
{
    system_error(log_buffer.path);
}

// Cuts the file back to the end of its last whole line, so that what comes
// after a crash in the middle of a write neither glues onto the next line
// nor reads as a report.
static int cut_partial_line(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode) || st.st_size == 0)
        return 0;
    char chunk[TAIL_CHUNK];
    off_t end = st.st_size;
    while (end > 0) {
        size_t n = end < TAIL_CHUNK ? (size_t)end : (size_t)TAIL_CHUNK;
        ssize_t got = pread(fd, chunk, n, end - (off_t)n);
        if (got != (ssize_t)n)
            return -1;
        const char *nl = (const char *)memrchr(chunk, '\n', n);
        if (nl) {
            end -= (off_t)n - (nl - chunk) - 1;
            break;
        }
        end -= (off_t)n;
    }
    return end == st.st_size ? 0 : ftruncate(fd, end);
}

// Opens the log, for appending (fresh = 0) or created empty; -1 on failure.
int log_open(const char *path, int fresh)
{
    int flags = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | (fresh ? O_TRUNC : 0);
    int fd = open(path, flags, 0666);
    if (fd < 0)
        return -1;
    if (!fresh && cut_partial_line(fd) != 0) {
        close(fd);
        return -1;
    }
    log_buffer.fd = fd;
    log_buffer.path = path;
    log_buffer.used = 0;
    fp_log = &log_buffer;
    return 0;
}

// Failures of a write for want of room: a full file system or quota, the
// file-size limit, or a device error.  Room may come back (a file erased,
// the quota raised), so they pause logging rather than end the daemon.
static int want_of_room(int error)
{
    return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EIO;
}

// Counts the lines in the buffer from `from` on, and drops them; the first
// of a pause says so.
static void log_drop(log_stream *log, size_t from, int error)
{
    for (const char *p = log->data + from; p < log->data + log->used; ++p)
        log->dropped += *p == '\n';
    if (!log->paused)
        fprintf(stderr, "can't write log file %s: %s; dropping reports\n", log->path,
                strerror(error));
    log->paused = 1;
    log->used = 0;
}

// Writes out the buffered lines: 0, or -1 when they were dropped.  A write
// that fails part way is cut back to the last whole line it wrote, so the
// log only ever holds whole lines.  For want of room the rest is dropped
// and the daemon goes on, trying again with the next lines; the first
// write that succeeds after that says how many were lost.  Any other
// failure ends the daemon.
int log_flush(void)
{
    log_stream *log = fp_log;
    size_t done = 0;
    while (done < log->used) {
        ssize_t n = write(log->fd, log->data + done, log->used - done);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = ENOSPC;
        int saved = errno;
        const char *nl = (const char *)memrchr(log->data, '\n', done);
        size_t whole = nl ? (size_t)(nl - log->data) + 1 : 0;
        struct stat st;
        if (done > whole && fstat(log->fd, &st) == 0)
            (void)!ftruncate(log->fd, st.st_size - (off_t)(done - whole));
        errno = saved;
        if (!want_of_room(saved))
            log_error();
        log_drop(log, whole, saved);
        return -1;
    }
    if (log->used > 0 && log->paused) {
        fprintf(stderr, "log file %s written again: %lld reports dropped\n", log->path,
                log->dropped);
        log->paused = 0;
        log->dropped = 0;
    }
    log->used = 0;
    return 0;
}

// Appends one line; the buffer is written out first if the line does not
// fit, so that every write ends at the end of a line.
void log_line(const char *line, size_t len)
{
    log_stream *log = fp_log;
    if (log->used + len + 1 > sizeof log->data)
        log_flush();
    memcpy(log->data + log->used, line, len);
    log->data[log->used + len] = '\n';
    log->used += len + 1;
}

// Writes out and closes the log: 0, or -1 when lines were dropped.
int log_close(void)
{
    int status = log_flush();
    fp_log = NULL;
    if (close(log_buffer.fd) != 0) {
        if (!want_of_room(errno))
            log_error();
        log_drop(&log_buffer, 0, errno);
        status = -1;
    }
    return status;
}

int log_is_open(void)
{
    return fp_log != NULL;
}

int log_stat(struct stat *st)
{
    return fstat(log_buffer.fd, st);
}

int log_paused(void)
{
    return log_buffer.paused;
}

int log_say_dropped(void)
{
    if (!log_buffer.paused)
        return 0;
    fprintf(stderr, "log file %s: %lld reports dropped\n", log_buffer.path, log_buffer.dropped);
    return 1;
}
