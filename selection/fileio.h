// File reading and error reporting shared by the two selection libraries.
// Private to them: it is not installed, and their version scripts keep these
// inline functions out of their interfaces.
#pragma once

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace selection_io
{

// Every failure is a runtime_error whose text names the file first.
[[noreturn]] inline void fail(const std::string &path, const std::string &what)
{
    throw std::runtime_error(path + ": " + what);
}

[[noreturn]] inline void fail_errno(const std::string &path, const std::string &what)
{
    fail(path, what + ": " + strerror(errno));
}

// Reads the open descriptor `fd` of `path` to its end and closes it, also
// when the read fails.
inline std::string read_and_close(int fd, const std::string &path)
{
    std::string data;
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int saved = errno;
            close(fd);
            errno = saved;
            fail_errno(path, "cannot read");
        }
        data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return data;
}

} // namespace selection_io
