// qavpack - packs files and directories into a QAV archive, plain or behind
// the self-extracting stub.
//
// usage: qavpack [-0..-9] [-s STUB] [-c TEXT] -o OUTPUT PATH...
//
// Every PATH is checked and every directory walked before anything is
// written: a path that would extract outside the target directory (absolute,
// or with a '..' component) stops the run with nothing written. The archive is
// written to a temporary file beside OUTPUT and renamed onto it at the end, so
// a failed or interrupted run leaves OUTPUT as it was.
#include "qavpack_archive.h"
#include "qavpack_compress.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <new>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

using namespace qavpack;

// Turns a command line into an options value, the options into a flat list of entries, and that
// list into headers and data on one file descriptor. add_path and add_tree recurse into each other
// to build the list, sharing a walk_state, and write_archive then goes through it in the same
// order. Failures travel as pack_error up to main, which removes the temporary file and picks the
// exit status. The temporary file's name is global because the signal handler needs it too: empty
// means there is nothing to remove.
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
constexpr size_t io_chunk = size_t{1} << 20;

const char usage_text[] = "usage: qavpack [-0..-9] [-s STUB] [-c TEXT] -o OUTPUT PATH...\n";

// The one way a run fails: a message naming what failed, then exit status 1.
struct pack_error {
    std::string what; // the file or setting concerned
    std::string why;
};

[[noreturn]] void fail(const std::string &what, const std::string &why)
{
    throw pack_error{what, why};
}

// Reads errno on entry, so a caller that must clean up first has to save errno and put it back, as
// read_whole_file does around close.
[[noreturn]] void fail_errno(const std::string &what)
{
    fail(what, std::strerror(errno));
}

struct options {
    std::string output;
    std::string stub;
    std::string comment;
    int level = level_default;
    std::vector<std::string> paths;
};

struct entry {
    std::string name; // as stored in the archive
    std::string path; // as opened here
    // Taken during the walk; mode and time in the header come from here, while the sizes come from
    // the bytes read later.
    struct stat st;
};

struct walk_state {
    std::vector<entry> entries;
    // Names already taken. The first entry with a name wins, so the arguments "a a/b" store a/b
    // once.
    std::set<std::string> names;
    // Holds a result only when output_exists is true.
    struct stat output_st;
    bool output_exists = false;
};

// The temporary output, removed by the failure path and by a fatal signal.
char temp_path[4096];

void remove_temp()
{
    if (temp_path[0] != '\0')
        unlink(temp_path);
    temp_path[0] = '\0';
}

// Limits itself to unlink, signal and raise, which may be called from a signal handler. Raising
// the signal again under its default action lets the parent process see that the run died of it.
void on_fatal_signal(int sig)
{
    if (temp_path[0] != '\0')
        unlink(temp_path);
    signal(sig, SIG_DFL);
    raise(sig);
}

// The archive name of a command-line path: '/' separated, without empty and
// '.' components. Absolute paths and '..' components are refused.
std::string archive_name(const std::string &arg)
{
    if (arg.empty())
        fail("''", "empty path");
    if (arg[0] == '/')
        fail(arg, "absolute path refused: entries must stay inside the target directory");
    std::string name;
    size_t start = 0;
    // The bound is inclusive, so a trailing slash gives one last empty part, which is dropped:
    // "./a//b/" yields ".", "a", "", "b", "" and becomes "a/b". An argument of "." becomes the
    // empty name.
    while (start <= arg.size()) {
        size_t end = arg.find('/', start);
        if (end == std::string::npos)
            end = arg.size();
        std::string part = arg.substr(start, end - start);
        if (part == "..")
            fail(arg, "path with a '..' component refused: entries must stay inside the "
                      "target directory");
        if (!part.empty() && part != ".")
            name += (name.empty() ? "" : "/") + part;
        start = end + 1;
    }
    return name;
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void add_entry(walk_state &w, const std::string &name, const std::string &path,
               const struct stat &st)
{
    // The empty name stands for the current directory itself, which gets no entry although its
    // children do.
    if (name.empty() || w.names.count(name) != 0)
        return;
    // Keeps an earlier OUTPUT lying inside a packed directory out of the new archive. Comparing
    // device and inode finds it under any path or link.
    if (w.output_exists && same_file(st, w.output_st))
        return;
    if (name.size() > static_cast<size_t>(name_max))
        fail(path, "name longer than " + std::to_string(name_max) + " characters");
    if (S_ISREG(st.st_mode) && st.st_size > entry_size_max)
        fail(path, "file larger than the format's 2 GiB limit");
    w.names.insert(name);
    w.entries.push_back({name, path, st});
}

std::vector<std::string> sorted_children(const std::string &path)
{
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        fail_errno(path);
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared first and saved before closedir can change it.
    errno = 0;
    while (struct dirent *d = readdir(dir)) {
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
            names.push_back(d->d_name);
    }
    int err = errno;
    closedir(dir);
    if (err != 0) {
        errno = err;
        fail_errno(path);
    }
    // Directory order depends on the file system; sorting makes the entry order depend on the
    // names alone.
    std::sort(names.begin(), names.end());
    return names;
}

void add_tree(walk_state &w, const std::string &name, const std::string &path,
              std::vector<struct stat> &ancestors);

// Adds one path: a file, or a directory with everything below it. Symbolic
// links are followed; the format has no entry type for them.
void add_path(walk_state &w, const std::string &name, const std::string &path,
              std::vector<struct stat> &ancestors)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        fail_errno(path);
    if (S_ISREG(st.st_mode)) {
        add_entry(w, name, path, st);
    } else if (S_ISDIR(st.st_mode)) {
        // ancestors holds just the directories open on the current branch. Two links to one
        // directory side by side are therefore both packed, while a link inside a/ that leads back
        // to a/ is refused before it recurses without end.
        for (const struct stat &a : ancestors)
            if (same_file(a, st))
                fail(path, "directory loop through a symbolic link");
        // The directory goes in before its children, so its header precedes theirs in the archive.
        add_entry(w, name, path, st);
        ancestors.push_back(st);
        add_tree(w, name, path, ancestors);
        ancestors.pop_back();
    } else {
        fail(path, "not a regular file or directory");
    }
}

void add_tree(walk_state &w, const std::string &name, const std::string &path,
              std::vector<struct stat> &ancestors)
{
    for (const std::string &child : sorted_children(path)) {
        std::string child_name = name.empty() ? child : name + "/" + child;
        // Leaves out a "./" prefix, so below the current directory the path opened equals the name
        // stored.
        std::string child_path = path == "." ? child : path + "/" + child;
        add_path(w, child_name, child_path, ancestors);
    }
}

std::vector<entry> collect_entries(const options &o)
{
    walk_state w;
    w.output_exists = stat(o.output.c_str(), &w.output_st) == 0;
    for (const std::string &arg : o.paths) {
        std::string name = archive_name(arg);
        std::vector<struct stat> ancestors;
        // Opens the cleaned name rather than the argument as typed: "./a//b" is read as "a/b".
        add_path(w, name, name.empty() ? "." : name, ancestors);
    }
    // The explicit move matters: a member of a local object is not moved implicitly on return, and
    // the whole list would be copied.
    return std::move(w.entries);
}

std::vector<uint8_t> read_whole_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail_errno(path);
    std::vector<uint8_t> bytes;
    struct stat st;
    // The size is just a hint for the allocation; the loop below reads until end of file, whatever
    // fstat reported.
    if (fstat(fd, &st) == 0 && st.st_size > 0 && st.st_size <= entry_size_max)
        bytes.reserve(static_cast<size_t>(st.st_size));
    size_t used = 0;
    for (;;) {
        if (bytes.size() - used < io_chunk)
            bytes.resize(used + io_chunk);
        ssize_t n = read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            errno = err;
            fail_errno(path);
        }
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
        // Checked again while reading, because the file may have grown since add_entry looked at
        // its size, and a stub never passed that check. Exactly 2147483647 bytes still pass.
        if (used > static_cast<size_t>(entry_size_max)) {
            close(fd);
            fail(path, "file larger than the format's 2 GiB limit");
        }
    }
    close(fd);
    bytes.resize(used);
    return bytes;
}

// Clamps to the header's 32-bit field instead of wrapping: -1 gives 0, and 4294967296 gives
// 4294967295.
uint32_t unix_seconds(time_t t)
{
    if (t < 0)
        return 0;
    if (static_cast<uint64_t>(t) > UINT32_MAX)
        return UINT32_MAX;
    return static_cast<uint32_t>(t);
}

struct archive_file {
    std::string name; // OUTPUT, for messages
    int fd = -1;

    // write may accept fewer bytes than asked; if 60 of 100 are taken, the loop goes on with the
    // remaining 40.
    void write(const uint8_t *p, size_t n)
    {
        while (n > 0) {
            ssize_t k = ::write(fd, p, n);
            if (k < 0 && errno == EINTR)
                continue;
            if (k < 0)
                fail_errno(name);
            p += k;
            n -= static_cast<size_t>(k);
        }
    }
    void write(const std::vector<uint8_t> &v)
    {
        write(v.data(), v.size());
    }
};

void write_entry(archive_file &out, const entry &e, int level)
{
    header_fields h;
    h.timestamp = unix_seconds(e.st.st_mtime);
    h.mode = static_cast<uint16_t>(e.st.st_mode & 07777);
    h.name = e.name;
    if (S_ISDIR(e.st.st_mode)) {
        // A directory is a header alone, with its size and CRC fields left at 0.
        h.file_type = type_directory;
        out.write(encode_header(h));
        return;
    }
    std::vector<uint8_t> bytes = read_whole_file(e.path);
    // Must run before encode_header, since it fills in the method, sizes and CRC that the header
    // carries. For stored data it returns an empty vector, so the original bytes are written
    // instead.
    std::vector<uint8_t> packed = encode_entry_data(bytes, level, h);
    out.write(encode_header(h));
    out.write(h.method == method_stored ? bytes : packed);
}

std::string base_name(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return base.substr(0, static_cast<size_t>(name_max));
}

void write_archive(archive_file &out, const options &o, const std::vector<entry> &entries)
{
    if (!o.stub.empty())
        out.write(read_whole_file(o.stub));
    header_fields main_header;
    main_header.file_type = type_main;
    main_header.timestamp = unix_seconds(time(nullptr));
    main_header.name = base_name(o.output);
    main_header.comment = o.comment;
    out.write(encode_header(main_header));
    for (const entry &e : entries)
        write_entry(out, e, o.level);
    out.write(end_marker());
}

// The umask can be read only by setting it, hence the two calls. With a umask of 022 a plain
// archive gets 0644 and a self-extracting one 0755.
mode_t creation_mode(bool executable)
{
    mode_t mask = umask(0);
    umask(mask);
    return (executable ? 0777 : 0666) & ~mask;
}

void pack(const options &o)
{
    // The walk finishes before the temporary file exists, so that file cannot end up among the
    // entries.
    std::vector<entry> entries = collect_entries(o);
    // The suffix takes 7 characters and the terminating NUL one more; the longest OUTPUT accepted
    // is 4087 characters.
    if (o.output.size() + 8 >= sizeof temp_path)
        fail(o.output, "name too long");
    std::snprintf(temp_path, sizeof temp_path, "%s.XXXXXX", o.output.c_str());
    archive_file out{o.output};
    out.fd = mkostemp(temp_path, O_CLOEXEC);
    if (out.fd < 0) {
        // No file was created, so the name is cleared to keep the failure path from unlinking
        // anything.
        temp_path[0] = '\0';
        fail_errno(o.output);
    }
    write_archive(out, o, entries);
    // mkostemp creates the file readable and writable by its owner alone, so the usual mode is set
    // here. The result of close counts as well, as some file systems report a failed write only
    // then.
    if (fchmod(out.fd, creation_mode(!o.stub.empty())) != 0 || close(out.fd) != 0)
        fail_errno(o.output);
    if (rename(temp_path, o.output.c_str()) != 0)
        fail_errno(o.output);
    // After the rename the temporary name no longer belongs to this run, and a late signal must
    // not unlink it.
    temp_path[0] = '\0';
}

// The comment is shown by the extractor just before its first line of
// progress, so it is given a line end of its own.
std::string comment_text(const char *arg)
{
    std::string text = arg;
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    // Measured after the line end is added, so that character counts towards the limit.
    if (text.size() > static_cast<size_t>(comment_max))
        fail("comment", "longer than " + std::to_string(comment_max) + " characters");
    return text;
}

[[noreturn]] void usage()
{
    std::fputs(usage_text, stderr);
    std::exit(exit_usage);
}

options parse_options(int argc, char **argv)
{
    options o;
    int c;
    while ((c = getopt(argc, argv, "0123456789c:o:s:")) != -1) {
        // Each digit is an option of its own and the last one wins: -12 sets level 1, then level
        // 2.
        if (c >= '0' && c <= '9')
            o.level = c - '0';
        else if (c == 'c')
            o.comment = comment_text(optarg);
        else if (c == 'o')
            o.output = optarg;
        else if (c == 's')
            o.stub = optarg;
        else
            usage();
    }
    if (o.output.empty() || optind >= argc)
        usage();
    o.paths.assign(argv + optind, argv + argc);
    return o;
}

// Signals ignored at start (as in a background job) stay ignored.
void catch_fatal_signals()
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        if (signal(sig, on_fatal_signal) == SIG_IGN)
            signal(sig, SIG_IGN);
}

} // namespace

int main(int argc, char **argv)
{
    try {
        options o = parse_options(argc, argv);
        // Comes before pack, so the handler is in place by the time a temporary file exists.
        catch_fatal_signals();
        pack(o);
    } catch (const pack_error &e) {
        // Does nothing when the failure came before pack set temp_path, for example from an
        // overlong comment.
        remove_temp();
        std::fprintf(stderr, "qavpack: %s: %s\n", e.what.c_str(), e.why.c_str());
        return exit_failure;
    } catch (const std::bad_alloc &) {
        remove_temp();
        std::fputs("qavpack: out of memory\n", stderr);
        return exit_failure;
    }
    return 0;
}
