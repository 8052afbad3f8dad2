// What the fuzz targets share: an in-memory file that the code under test
// opens by name, the standard output of a call caught in a string, the one
// way a target reports a finding, and the test for the control characters
// that no name or logged text may carry.
#pragma once

#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace fuzz
{

// A finding: what differs, on standard error, then abort, which libFuzzer
// and the replay driver both take as a failed input.
[[noreturn]] __attribute__((format(printf, 1, 2))) inline void finding(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    abort();
}

// A file in memory, reached by the path /proc/self/fd/N like any other.
class MemoryFile
{
  public:
    explicit MemoryFile(const char *name) : fd_(memfd_create(name, 0))
    {
        if (fd_ < 0)
            finding("cannot make an in-memory file");
        snprintf(path_, sizeof path_, "/proc/self/fd/%d", fd_);
    }

    void fill(const void *data, size_t size)
    {
        if (ftruncate(fd_, 0) != 0 || pwrite(fd_, data, size, 0) != (ssize_t)size)
            finding("cannot fill the in-memory file");
    }

    std::string contents() const
    {
        std::string out;
        char buf[65536];
        ssize_t n;
        for (off_t at = 0; (n = pread(fd_, buf, sizeof buf, at)) > 0; at += n)
            out.append(buf, (size_t)n);
        return out;
    }

    const char *path() const
    {
        return path_;
    }

  private:
    int fd_;
    char path_[64];
};

// What `call` prints on standard output, caught instead of printed.
template <class Call> std::string output_of(Call call)
{
    fflush(stdout);
    char *text = nullptr;
    size_t length = 0;
    FILE *caught = open_memstream(&text, &length);
    if (!caught)
        finding("cannot catch standard output");
    FILE *saved = stdout;
    stdout = caught;
    call();
    stdout = saved;
    fclose(caught);
    std::string out(text, length);
    free(text);
    return out;
}

// True when text holds a control character: C0 (NUL included), DEL, or
// C1, whether a byte 0x80-0x9F outside a valid UTF-8 sequence or U+0080 to
// U+009F encoded in UTF-8.  Printable UTF-8 is not one.
inline bool has_control(const std::string &text)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned c = p[i];
        if (c < 0x20 || c == 0x7f)
            return true;
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len = c >= 0xc2 && c <= 0xdf   ? 2
                     : c >= 0xe0 && c <= 0xef ? 3
                     : c >= 0xf0 && c <= 0xf4 ? 4
                                              : 0;
        // The first continuation byte's range rules out overlong forms,
        // surrogates and code points past U+10FFFF.
        unsigned lo = c == 0xe0 ? 0xa0 : c == 0xf0 ? 0x90 : 0x80;
        unsigned hi = c == 0xed ? 0x9f : c == 0xf4 ? 0x8f : 0xbf;
        bool valid = len > 0 && i + len <= n && p[i + 1] >= lo && p[i + 1] <= hi;
        for (size_t k = 2; valid && k < len; ++k)
            valid = (p[i + k] & 0xc0) == 0x80;
        if (!valid) {
            if (c <= 0x9f)
                return true;
            ++i;
            continue;
        }
        if (c == 0xc2 && p[i + 1] <= 0x9f)
            return true;
        i += len;
    }
    return false;
}

} // namespace fuzz
