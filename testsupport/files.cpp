// File helpers for tests: a private temporary directory that removes itself,
// and whole-file reads and writes that throw, naming the file, when they fail.
#include "files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tsup
{

// Gives a test scratch space and moves whole files in and out of strings. TempDir owns its
// directory from construction to destruction. The two readers share read_all() and differ in what
// a failed open means: an exception or an empty string.
TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/syskit-test.XXXXXX";
    // mkdtemp writes the generated name over the X's in tmpl's own buffer and makes the directory
    // with mode 0700, hence the chmod below.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp " + tmpl + ": " + strerror(errno));
    // Tests may run programs as an unprivileged user inside this directory.
    chmod(tmpl.c_str(), 0755);
    path_ = tmpl;
}

TempDir::~TempDir()
{
    // FTW_DEPTH visits contents before their directory, since remove() needs it empty; FTW_PHYS
    // keeps the walk from following symbolic links out of the tree.
    nftw(
        path_.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

namespace
{

// Takes over fd and closes it.
std::string read_all(int fd)
{
    std::string data;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        data.append(buf, n);
    close(fd);
    return data;
}

} // namespace

std::string read_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("open " + path + ": " + strerror(errno));
    return read_all(fd);
}

std::string read_file_or_empty(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd < 0 ? "" : read_all(fd);
}

void write_file(const std::string &path, const std::string &data, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        throw std::runtime_error("create " + path + ": " + strerror(errno));
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0)
            throw std::runtime_error("write " + path + ": " + strerror(errno));
        done += n;
    }
    close(fd);
    // open's mode is cut by the umask and ignored for a file already there, so it is set again.
    chmod(path.c_str(), mode);
}

bool exists(const std::string &path)
{
    // lstat does not follow links, so a dangling symbolic link exists here, while file_size()
    // gives -1 for it.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

long long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        // "a\n\nb\n" gives "a", "", "b": an empty line is kept, but the closing newline adds none.
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

} // namespace tsup
