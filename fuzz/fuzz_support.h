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

// The length of the valid UTF-8 sequence at s[i], 0 if none starts there.
// The first continuation byte's range rules out overlong forms, surrogates
// and code points past U+10FFFF.
inline size_t utf8_sequence(const std::string &s, size_t i)
{
    unsigned c = static_cast<unsigned char>(s[i]);
    size_t len = c >= 0xc2 && c <= 0xdf   ? 2
                 : c >= 0xe0 && c <= 0xef ? 3
                 : c >= 0xf0 && c <= 0xf4 ? 4
                                          : 0;
    unsigned lo = c == 0xe0 ? 0xa0 : c == 0xf0 ? 0x90 : 0x80;
    unsigned hi = c == 0xed ? 0x9f : c == 0xf4 ? 0x8f : 0xbf;
    if (len == 0 || i + len > s.size())
        return 0;
    unsigned first = static_cast<unsigned char>(s[i + 1]);
    if (first < lo || first > hi)
        return 0;
    for (size_t k = 2; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80)
            return 0;
    return len;
}

// True when text holds a control character: C0 (NUL included), DEL, or
// C1, whether a byte 0x80-0x9F outside a valid UTF-8 sequence or U+0080 to
// U+009F encoded in UTF-8.  Printable UTF-8 is not one.
inline bool has_control(const std::string &text)
{
    for (size_t i = 0; i < text.size();) {
        unsigned c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f)
            return true;
        size_t len = c < 0x80 ? 1 : utf8_sequence(text, i);
        if (len == 0 && c <= 0x9f)
            return true;
        if (len == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f)
            return true;
        i += len ? len : 1;
    }
    return false;
}

} // namespace fuzz
