// File reading and error reporting shared by the two selection libraries.
// Private to them: it is not installed, and their version scripts keep these
// inline functions out of their interfaces.
#pragma once

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <dirent.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace selection_io
{

// Every failure is a runtime_error whose text names the file first, or,
// where no file is concerned, what is wrong alone.
[[noreturn]] inline void fail(const std::string &what)
{
    throw std::runtime_error(what);
}

[[noreturn]] inline void fail(const std::string &path, const std::string &what)
{
    fail(path + ": " + what);
}

[[noreturn]] inline void fail_errno(const std::string &path, const std::string &what)
{
    fail(path, what + ": " + strerror(errno));
}

// The most that is read of a configuration or database file: more is not
// such a file, and reading on would only exhaust the memory.
constexpr size_t largest_file = 64u << 20;

// Reads the open descriptor `fd` of `path` to its end and closes it, also
// when the read fails.  Only a regular file is read: a FIFO or a device
// (opened without blocking) could block or never end.
inline std::string read_and_close(int fd, const std::string &path)
{
    struct file_closer {
        int fd;
        ~file_closer()
        {
            close(fd);
        }
    } closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0)
        fail_errno(path, "cannot read");
    if (!S_ISREG(st.st_mode))
        fail(path, "not a regular file, refusing");
    const std::string too_large =
        "larger than " + std::to_string(largest_file >> 20) + " MiB, refusing";
    if (static_cast<unsigned long long>(st.st_size) > largest_file)
        fail(path, too_large);
    std::string data;
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail_errno(path, "cannot read");
        }
        if (data.size() + static_cast<size_t>(n) > largest_file)
            fail(path, too_large);
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

// `length` random letters and digits, for names that others cannot guess.
inline std::string random_letters(size_t length)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[32];
    if (length > sizeof bytes)
        length = sizeof bytes;
    size_t got = 0;
    while (got < length) {
        ssize_t n = getrandom(bytes + got, length - got, 0);
        if (n < 0 && errno != EINTR)
            fail_errno("getrandom", "cannot make a random name");
        got += n > 0 ? static_cast<size_t>(n) : 0;
    }
    std::string out;
    for (size_t i = 0; i < length; ++i)
        out += letters[bytes[i] % (sizeof letters - 1)];
    return out;
}

// Calls each(name) for every name in `directory`.  The reading goes through
// a copy of the descriptor, which shares its offset; an earlier reading may
// have left that at the end, so it starts again from the beginning.  A
// directory that cannot be read is passed over: what is looked for there
// is only what killed writers left behind.
template <class Each> void for_each_name(int directory, Each each)
{
    int fd = dup(directory);
    DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
    if (!dir) {
        if (fd >= 0)
            close(fd);
        return;
    }
    rewinddir(dir);
    while (dirent *e = readdir(dir))
        each(e->d_name);
    closedir(dir);
}

// Removes the files of `directory` whose names begin with `prefix`: what
// writers killed before their rename left behind.
inline void remove_prefixed(int directory, const std::string &prefix)
{
    for_each_name(directory, [&](const char *name) {
        if (strncmp(name, prefix.c_str(), prefix.size()) == 0)
            unlinkat(directory, name, 0);
    });
}

} // namespace selection_io
