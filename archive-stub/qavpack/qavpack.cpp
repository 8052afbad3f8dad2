// qavpack - packs files and directories into a QAV archive, plain or behind
// the self-extracting stub.
//
// usage: qavpack [-0..-9] [-T N] [-S | -s STUB] [-c TEXT] -o OUTPUT PATH...
//
// Every PATH is checked and every directory walked before anything is
// written: a path that would extract outside the target directory (absolute,
// or with a '..' component) stops the run with nothing written. Inside a
// walked directory, what cannot be packed (a dangling symbolic link, a pipe,
// a socket, a device) is passed over with a warning, and the run ends with
// status 1 once the archive is written. An existing regular OUTPUT is
// written in place, keeping its mode and links; anything else is replaced by
// a temporary file beside it, renamed onto it at the end. A failed or
// interrupted run leaves no part of an archive. A file that changes while it
// is read fails the run rather than give an entry that is none of its
// versions. With
// SOURCE_DATE_EPOCH set, the same files give the same archive on any day.
//
// Files are compressed on every core: whole files side by side, and a large
// file in pieces, each given the window of bytes before it, whose streams
// are joined bit to bit. The pieces do not depend on the number of threads,
// so neither does the archive.
#include "qavpack_archive.h"
#include "qavpack_compress.h"
#include "qavpack_inspect.h"
#include "qavpack_io.h"
#include "qavpack_pool.h"
#include "qavpack_shown.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <sched.h>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

using namespace qavpack;

constexpr int exit_failure = 1; // also: written, but something was passed over
constexpr int exit_usage = 2;
constexpr size_t io_chunk = size_t{1} << 20;
// Files larger than this are packed in pieces of this size, side by side.
constexpr int64_t piece_size = int64_t{4} << 20;
// Bytes of files being packed, or packed and waiting for their turn in the
// archive, at most at once (beyond one per thread): enough for the threads
// to run on past a large file through the small ones after it.
constexpr uint64_t ahead_budget = uint64_t{64} << 20;
constexpr int threads_max = 1024;
// The stub looks for the archive's first header no further into its own
// file than this: a longer stub would never find the archive after it.
constexpr int64_t stub_size_max = QAV_LAST_ARCHIVE_START;

const char usage_text[] =
    "usage: qavpack [-0..-9] [-T N] [-S | -s STUB] [-c TEXT] [-v] -o OUTPUT PATH...\n"
    "       qavpack -l | -t [-s STUB] ARCHIVE\n"
    "       qavpack -x [-d DIR] ARCHIVE\n";

const char help_text[] =
    "Packs files and directories into a QAV archive, or a self-extracting file.\n"
    "\n"
    "  -o OUTPUT     the file to write (required)\n"
    "  -S, --sfx     put the stub installed with qavpack (qavsfxjr) first\n"
    "  -s STUB       put the program STUB first instead\n"
    "  -c TEXT       the archive comment; \"))OPTIONS}\" passes options to the stub\n"
    "  -0            store without compression\n"
    "  -1 .. -9      compression effort, fastest to smallest (default -6)\n"
    "  -T, --threads N  compress on N threads (default: every core)\n"
    "  -v            show each entry as it is packed, and a summary\n"
    "  -l ARCHIVE    list the entries of an archive or self-extracting file, after\n"
    "                what its program part is: the stub (or -s STUB) or not\n"
    "  -t ARCHIVE    test every entry's data against its CRC-32\n"
    "  -x ARCHIVE    extract, into DIR with -d DIR, as the stub would\n"
    "  -h, --help    show this help\n"
    "      --version show the version\n";

// The one way a run fails: a message naming what failed, then exit status 1.
struct pack_error {
    std::string what; // the file or setting concerned
    std::string why;
};

[[noreturn]] void fail(const std::string &what, const std::string &why)
{
    throw pack_error{what, why};
}

[[noreturn]] void fail_errno(const std::string &what)
{
    fail(what, std::strerror(errno));
}

void warn(const std::string &what, const std::string &why)
{
    std::fprintf(stderr, "qavpack: warning: %s: %s\n", shown(what).c_str(), why.c_str());
}

struct options {
    std::string output;
    std::string stub;
    bool installed_stub = false; // -S: the stub beside qavpack's own program
    std::string comment;
    int level = level_default;
    int threads = 0;               // 0: every core
    std::optional<uint32_t> epoch; // SOURCE_DATE_EPOCH: the packing time, the latest entry time
    bool verbose = false;
    std::optional<inspect_mode> inspect; // -l, -t or -x: look into an archive instead
    std::string inspect_dir;             // -d
    std::vector<std::string> paths;
};

struct entry {
    std::string name; // as stored in the archive
    std::string path; // as opened here
    struct stat st;
};

struct walk_state {
    std::vector<entry> entries;
    std::set<std::string> names;
    struct stat output_st;
    bool output_exists = false;
    std::string output_leaf;   // the output's name in its directory
    struct stat output_dir_st; // that directory
    bool passed_over = false;  // something inside a directory was skipped
};

// What is passed over inside a walked directory, and why; nullptr for what
// is packed or is an error.
const char *unpackable(const struct stat &st)
{
    if (S_ISFIFO(st.st_mode))
        return "a named pipe";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return "a device";
    return nullptr;
}

void pass_over(walk_state &w, const std::string &path, const char *why)
{
    warn(path, std::string("skipped: ") + why);
    w.passed_over = true;
}

// The output being written, undone by the failure path and by a fatal
// signal: a temporary file is removed; an existing file written in place is
// left empty rather than holding part of an archive.
char temp_path[PATH_MAX];
int in_place_fd = -1;

void undo_output()
{
    if (temp_path[0] != '\0')
        unlink(temp_path);
    temp_path[0] = '\0';
    if (in_place_fd >= 0 && ftruncate(in_place_fd, 0) != 0) {
        // nothing more can be done: the failure is reported already
    }
    in_place_fd = -1;
}

void on_fatal_signal(int sig)
{
    undo_output();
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

// The output met under its own name while walking a directory (`dir`, the
// directory walked, given) is left out; named on the command line, or met
// under another name (a hard link), it is a mistake that would destroy it.
void add_entry(walk_state &w, const std::string &name, const std::string &path,
               const struct stat &st, const struct stat *dir)
{
    if (name.empty() || w.names.count(name) != 0)
        return;
    if (w.output_exists && same_file(st, w.output_st)) {
        bool own_name = dir && same_file(*dir, w.output_dir_st) &&
                        path.substr(path.find_last_of('/') + 1) == w.output_leaf;
        if (!own_name)
            fail(path, "is the output file");
        return;
    }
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
    std::sort(names.begin(), names.end());
    return names;
}

void add_tree(walk_state &w, const std::string &name, const std::string &path,
              std::vector<struct stat> &ancestors);

// Adds one path: a file, or a directory with everything below it. Symbolic
// links are followed; the format has no entry type for them. A path found
// inside a directory (`inside`) that cannot be packed is passed over.
void add_path(walk_state &w, const std::string &name, const std::string &path,
              std::vector<struct stat> &ancestors, bool inside)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        int err = errno;
        struct stat link;
        if (inside && (err == ENOENT || err == ELOOP) && lstat(path.c_str(), &link) == 0 &&
            S_ISLNK(link.st_mode)) {
            pass_over(w, path, err == ENOENT ? "dangling symbolic link" : "symbolic link loop");
            return;
        }
        errno = err;
        fail_errno(path);
    }
    if (inside && unpackable(st)) {
        pass_over(w, path, unpackable(st));
        return;
    }
    const struct stat *dir = inside ? &ancestors.back() : nullptr;
    if (S_ISREG(st.st_mode)) {
        add_entry(w, name, path, st, dir);
    } else if (S_ISDIR(st.st_mode)) {
        for (const struct stat &a : ancestors)
            if (same_file(a, st))
                fail(path, "directory loop through a symbolic link");
        add_entry(w, name, path, st, dir);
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
        std::string child_path = path == "." ? child : path + "/" + child;
        add_path(w, child_name, child_path, ancestors, true);
    }
}

walk_state collect_entries(const options &o)
{
    walk_state w;
    w.output_exists = stat(o.output.c_str(), &w.output_st) == 0 && S_ISREG(w.output_st.st_mode);
    size_t slash = o.output.find_last_of('/');
    w.output_leaf = o.output.substr(slash + 1);
    std::string output_dir = slash == std::string::npos ? "." : o.output.substr(0, slash + 1);
    if (w.output_exists && stat(output_dir.c_str(), &w.output_dir_st) != 0)
        fail_errno(output_dir);
    for (const std::string &arg : o.paths) {
        std::string name = archive_name(arg);
        std::vector<struct stat> ancestors;
        add_path(w, name, name.empty() ? "." : name, ancestors, false);
    }
    return w;
}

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
    int64_t offset = 0; // bytes written so far

    void write(const uint8_t *p, size_t n)
    {
        offset += static_cast<int64_t>(n);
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
    // Replaces bytes written earlier, leaving the write position as it is.
    void write_at(int64_t at, const std::vector<uint8_t> &v)
    {
        size_t done = 0;
        while (done < v.size()) {
            ssize_t k = pwrite(fd, v.data() + done, v.size() - done, static_cast<off_t>(at + done));
            if (k < 0 && errno == EINTR)
                continue;
            if (k < 0)
                fail_errno(name);
            done += static_cast<size_t>(k);
        }
    }
    // Drops everything from `at` on and writes from there again.
    void cut_back(int64_t at)
    {
        if (ftruncate(fd, static_cast<off_t>(at)) != 0 ||
            lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0)
            fail_errno(name);
        offset = at;
    }
};

// Appends coded streams to the archive one after the other, each starting at
// the bit where the one before ended; blocks are not byte-aligned, so later
// streams are shifted into place.
struct bit_joiner {
    archive_file &out;
    uint8_t carry = 0;  // bits of the last, partial byte, at the top
    int carry_bits = 0; // how many
    std::vector<uint8_t> joined;

    explicit bit_joiner(archive_file &f) : out(f) {}

    void append(const coded_stream &s)
    {
        size_t full = static_cast<size_t>((static_cast<uint64_t>(carry_bits) + s.bits) / 8);
        int rest = static_cast<int>((static_cast<uint64_t>(carry_bits) + s.bits) % 8);
        joined.assign(full + 1, 0);
        joined[0] = carry;
        for (size_t k = 0; k < s.bytes.size() && k <= full; k++) {
            joined[k] |= static_cast<uint8_t>(s.bytes[k] >> carry_bits);
            if (carry_bits != 0 && k + 1 <= full)
                joined[k + 1] = static_cast<uint8_t>(s.bytes[k] << (8 - carry_bits));
        }
        out.write(joined.data(), full);
        carry = rest != 0 ? joined[full] : 0;
        carry_bits = rest;
    }

    void finish()
    {
        if (carry_bits != 0) {
            out.write(&carry, 1);
        }
        carry_bits = 0;
    }
};

// One unit of work: a directory entry, a whole file, or one piece of a
// large file. Pieces are cut at fixed sizes, whatever the number of threads.
struct task {
    size_t entry;
    int piece;  // 0 .. pieces - 1
    int pieces; // 1 for a directory or a whole file
};

// What a task gives: for a whole file its data as the archive holds it; for
// a piece its coded stream (or, at level 0, its bytes), CRC and size.
struct task_result {
    header_fields header;       // a whole file or directory
    std::vector<uint8_t> bytes; // data after the header (whole file), or raw piece
    coded_stream coded;         // a compressed piece
    uint32_t crc = 0;
    int64_t size = 0;
};

struct packer {
    const options &o;
    const std::vector<entry> &entries;
    archive_file &out;
    std::vector<task> tasks;
    // The entry being written in pieces.
    int64_t header_at = 0;
    header_fields header;
    std::optional<bit_joiner> joiner;
    int64_t raw_size = 0;
    uint64_t bytes_in = 0; // of all files so far
    bool on_terminal = isatty(STDOUT_FILENO) == 1;
    bool progress_shown = false; // the line ends in progress, not a line end

    packer(const options &opts, const std::vector<entry> &list, archive_file &file)
        : o(opts), entries(list), out(file)
    {
    }

    header_fields header_of(const entry &e) const
    {
        header_fields h;
        h.timestamp = unix_seconds(e.st.st_mtime);
        if (o.epoch && h.timestamp > *o.epoch)
            h.timestamp = *o.epoch;
        h.mode = static_cast<uint16_t>(e.st.st_mode & 07777);
        h.name = e.name;
        if (S_ISDIR(e.st.st_mode))
            h.file_type = type_directory;
        return h;
    }

    void plan()
    {
        for (size_t i = 0; i < entries.size(); i++) {
            int64_t size = entries[i].st.st_size;
            int pieces = 1;
            if (S_ISREG(entries[i].st.st_mode) && size > piece_size)
                pieces = static_cast<int>((size + piece_size - 1) / piece_size);
            for (int p = 0; p < pieces; p++)
                tasks.push_back({i, p, pieces});
        }
    }

    // Bytes of a file in pieces that piece p holds.
    static int64_t piece_bytes(const entry &e, int p)
    {
        return std::min(piece_size, e.st.st_size - p * piece_size);
    }

    // What a task reads: a file, or a piece of one.
    uint64_t task_bytes(const task &t) const
    {
        const entry &e = entries[t.entry];
        if (!S_ISREG(e.st.st_mode))
            return 0;
        return static_cast<uint64_t>(t.pieces == 1 ? e.st.st_size : piece_bytes(e, t.piece));
    }

    task_result work(const task &t) const
    {
        const entry &e = entries[t.entry];
        task_result r;
        if (t.pieces == 1) {
            r.header = header_of(e);
            if (!S_ISDIR(e.st.st_mode)) {
                std::vector<uint8_t> bytes = read_walked_file(e.path, e.st);
                std::vector<uint8_t> packed = encode_entry_data(bytes, o.level, r.header);
                r.bytes = r.header.method == method_stored ? std::move(bytes) : std::move(packed);
            }
            return r;
        }
        int64_t start = t.piece * piece_size;
        r.size = piece_bytes(e, t.piece);
        int64_t history = std::min<int64_t>(start, window_size);
        std::vector<uint8_t> data(static_cast<size_t>(history + r.size));
        read_range(e.path, e.st, start - history, history + r.size, data.data());
        r.crc = crc32(data.data() + history, static_cast<size_t>(r.size));
        if (o.level <= 0) {
            data.erase(data.begin(), data.begin() + history);
            r.bytes = std::move(data);
        } else {
            r.coded =
                compress_piece(data.data(), data.size(), static_cast<size_t>(history), o.level);
        }
        return r;
    }

    // -v: one line per entry once its data is written, in place of the
    // progress shown for it.
    void report(const entry &e, const header_fields &h)
    {
        bytes_in += h.unpacked_size;
        if (!o.verbose)
            return;
        const char *how = S_ISDIR(e.st.st_mode)       ? "directory"
                          : h.method == method_stored ? "stored"
                                                      : "packed";
        std::printf("%s%s: %s, %u -> %u bytes\n", progress_shown ? "\r\033[K" : "",
                    shown(e.name).c_str(), how, h.unpacked_size, h.packed_size);
        progress_shown = false;
    }

    // -v on a terminal: a large file shows how far it has got, piece by
    // piece, on its line until the line is written whole.
    void show_progress(const task &t)
    {
        if (!o.verbose || !on_terminal || t.piece == t.pieces - 1)
            return;
        std::printf("\r%s: %d%%", shown(entries[t.entry].name).c_str(),
                    (t.piece + 1) * 100 / t.pieces);
        std::fflush(stdout);
        progress_shown = true;
    }

    void consume(const task &t, task_result &r)
    {
        if (t.pieces == 1) {
            out.write(encode_header(r.header));
            out.write(r.bytes);
            report(entries[t.entry], r.header);
            return;
        }
        if (t.piece == 0)
            begin_pieces(entries[t.entry]);
        header.data_crc = crc32_combine(header.data_crc, r.crc, static_cast<uint64_t>(r.size));
        raw_size += r.size;
        if (o.level <= 0)
            out.write(r.bytes);
        else
            joiner->append(r.coded);
        show_progress(t);
        if (t.piece == t.pieces - 1)
            end_pieces(entries[t.entry]);
    }

    // A file in pieces: its header is written first with the sizes and CRC
    // still open, and written again once its data is.
    void begin_pieces(const entry &e)
    {
        header = header_of(e);
        header_at = out.offset;
        out.write(encode_header(header));
        joiner.emplace(out);
        raw_size = 0;
    }

    void end_pieces(const entry &e)
    {
        int64_t data_at = header_at + static_cast<int64_t>(encode_header(header).size());
        header.unpacked_size = static_cast<uint32_t>(raw_size);
        if (o.level > 0) {
            joiner->finish();
            header.method = method_compressed;
        }
        header.packed_size = static_cast<uint32_t>(out.offset - data_at);
        if (o.level > 0 && out.offset - data_at >= raw_size)
            store_again(e, data_at);
        out.write_at(header_at, encode_header(header));
        joiner.reset();
        report(e, header);
    }

    // The pieces came out no smaller than the file: its bytes are written
    // in their place, read once more, and must be what was compressed.
    void store_again(const entry &e, int64_t data_at)
    {
        out.cut_back(data_at);
        std::vector<uint8_t> chunk(io_chunk);
        uint32_t crc = 0;
        for (int64_t done = 0; done < raw_size;) {
            int64_t n = std::min<int64_t>(raw_size - done, io_chunk);
            read_range(e.path, e.st, done, n, chunk.data());
            crc = crc32_update(crc, chunk.data(), static_cast<size_t>(n));
            out.write(chunk.data(), static_cast<size_t>(n));
            done += n;
        }
        if (crc != header.data_crc)
            fail(e.path, "changed while being packed");
        header.method = method_stored;
        header.packed_size = header.unpacked_size;
    }

    void run(int threads)
    {
        plan();
        run_in_order<task_result>(
            tasks.size(), threads, [&](size_t i) { return task_bytes(tasks[i]); }, ahead_budget,
            [&](size_t i) { return work(tasks[i]); },
            [&](size_t i, task_result &r) { consume(tasks[i], r); });
    }
};

std::string base_name(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return base.substr(0, static_cast<size_t>(name_max));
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

int cores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(std::min<long>(n, threads_max)) : 1;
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

// Writes the whole archive; returns the bytes of the files packed.
uint64_t write_archive(archive_file &out, const options &o, const std::vector<uint8_t> &stub,
                       const std::vector<entry> &entries)
{
    out.write(stub);
    header_fields main_header;
    main_header.file_type = type_main;
    main_header.timestamp = o.epoch ? *o.epoch : unix_seconds(time(nullptr));
    main_header.name = base_name(o.output);
    main_header.comment = o.comment;
    out.write(encode_header(main_header));
    packer p(o, entries, out);
    p.run(o.threads > 0 ? o.threads : cores());
    out.write(end_marker());
    return p.bytes_in;
}

mode_t creation_mode(bool executable)
{
    mode_t mask = umask(0);
    umask(mask);
    return (executable ? 0777 : 0666) & ~mask;
}

// An existing regular file named as the output is written in place,
// truncated first, so that its mode and its other names stay; it is opened
// without following a link or waiting on a FIFO, and must still be a
// regular file once open. Returns its descriptor, or -1 when nothing or
// something else stands there: that is replaced by renaming a new file
// onto it, never written through.
int open_in_place(const std::string &output)
{
    struct stat st;
    if (lstat(output.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    int fd = open(output.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        fail_errno(output);
    struct stat now;
    if (fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || !same_file(now, st)) {
        close(fd);
        fail(output, "changed while being opened");
    }
    return fd;
}

double seconds_since(const timespec &start)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec - start.tv_sec) + double(now.tv_nsec - start.tv_nsec) / 1e9;
}

// -v: the run in one line, on standard output after the entries.
void summary(size_t entries, uint64_t bytes_in, int64_t bytes_out, const timespec &started)
{
    std::printf("%zu entries, %llu bytes in, %lld bytes out", entries,
                static_cast<unsigned long long>(bytes_in), static_cast<long long>(bytes_out));
    if (bytes_in > 0)
        std::printf(" (%.1f%%)", 100.0 * double(bytes_out) / double(bytes_in));
    std::printf(", %.2f s\n", seconds_since(started));
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        fail_errno("standard output");
}

// A new output: a temporary file beside it, renamed onto it at the end.
int open_temp(const std::string &output)
{
    if (output.size() + 8 >= sizeof temp_path)
        fail(output, "name too long");
    std::snprintf(temp_path, sizeof temp_path, "%s.XXXXXX", output.c_str());
    std::string temp = temp_path;
    int fd = mkostemp(temp_path, O_CLOEXEC);
    if (fd < 0) {
        temp_path[0] = '\0';
        fail_errno(temp);
    }
    return fd;
}

// Returns whether something was passed over or warned about.
bool pack(options o)
{
    timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    walk_state walked = collect_entries(o);
    if (o.installed_stub)
        o.stub = installed_stub();
    std::vector<uint8_t> stub;
    bool warned = !o.stub.empty() && read_stub(o.stub, stub);
    archive_file out{o.output};
    out.fd = in_place_fd = open_in_place(o.output);
    if (out.fd >= 0 && ftruncate(out.fd, 0) != 0)
        fail_errno(o.output);
    if (out.fd < 0) {
        out.fd = open_temp(o.output);
        out.name = temp_path;
    }
    uint64_t bytes_in = write_archive(out, o, stub, walked.entries);
    // Everything that can fail comes before the archive takes the output's
    // place: a failure then leaves the output as it was (or, written in
    // place, empty), never a new archive behind a failed run.
    if (temp_path[0] != '\0' && fchmod(out.fd, creation_mode(!o.stub.empty())) != 0)
        fail_errno(out.name);
    if (o.verbose)
        summary(walked.entries.size(), bytes_in, out.offset, started);
    if (close(out.fd) != 0)
        fail_errno(out.name);
    in_place_fd = -1;
    if (temp_path[0] != '\0' && rename(temp_path, o.output.c_str()) != 0)
        fail(o.output,
             std::string("can't replace with ") + shown(temp_path) + ": " + std::strerror(errno));
    temp_path[0] = '\0';
    return walked.passed_over || warned;
}

// The comment is shown by the extractor just before its first line of
// progress, so it is given a line end of its own. The limit counts what is
// stored, that line end included.
std::string comment_text(const char *arg)
{
    std::string text = arg;
    bool added = !text.empty() && text.back() != '\n';
    if (added)
        text += '\n';
    if (text.size() > static_cast<size_t>(comment_max))
        fail("comment", std::to_string(text.size()) + " characters" +
                            (added ? " with the line feed added" : "") + ", more than the " +
                            std::to_string(comment_max) + " the stub keeps");
    return text;
}

[[noreturn]] void usage()
{
    std::fputs(usage_text, stderr);
    std::exit(exit_usage);
}

// Prints to standard output and ends the run; output that cannot be
// written (a full disk, a closed pipe) is a failure.
[[noreturn]] void print_and_exit(const std::string &text)
{
    std::fputs(text.c_str(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "qavpack: standard output: %s\n", std::strerror(errno));
        std::exit(exit_failure);
    }
    std::exit(0);
}

// What getopt would say of an unknown option or a missing argument, with
// the option's bytes shown escaped; then the usage.
[[noreturn]] void bad_option(const char *arg)
{
    bool is_long = std::strncmp(arg, "--", 2) == 0;
    std::string option =
        optopt != 0 && !is_long ? std::string("-") + static_cast<char>(optopt) : arg;
    const char *why = is_long                                       ? "bad option"
                      : optopt != 0 && std::strchr("cdosT", optopt) ? "option requires an argument"
                                                                    : "unknown option";
    std::fprintf(stderr, "qavpack: %s: %s\n", shown(option).c_str(), why);
    usage();
}

int thread_count(const char *arg)
{
    char *end;
    errno = 0;
    long n = std::strtol(arg, &end, 10);
    if (errno != 0 || end == arg || *end != '\0' || n < 0 || n > threads_max) {
        std::fprintf(stderr, "qavpack: -T: not a number of threads from 0 to %d: %s\n", threads_max,
                     shown(arg).c_str());
        usage();
    }
    return static_cast<int>(n);
}

// SOURCE_DATE_EPOCH, when set, is the time of the build the archive is made
// for: the archive's own time, and the latest time an entry may carry, so
// that the same files give the same archive on any later day.
std::optional<uint32_t> source_date_epoch()
{
    const char *value = std::getenv("SOURCE_DATE_EPOCH");
    if (value == nullptr)
        return std::nullopt;
    char *end;
    errno = 0;
    unsigned long long seconds = std::strtoull(value, &end, 10);
    if (errno != 0 || end == value || *end != '\0' || value[0] == '-' || seconds > UINT32_MAX)
        fail("SOURCE_DATE_EPOCH",
             std::string("not a time in seconds from 1970 to 2106: ") + shown(value));
    return static_cast<uint32_t>(seconds);
}

options parse_options(int argc, char **argv)
{
    static const struct option long_options[] = {
        {"sfx", no_argument, nullptr, 'S'},
        {"threads", required_argument, nullptr, 'T'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    options o;
    int c;
    opterr = 0; // complaints are made here, with the option shown escaped
    while ((c = getopt_long(argc, argv, "0123456789c:d:hlo:s:ST:tvx", long_options, nullptr)) !=
           -1) {
        if (c >= '0' && c <= '9')
            o.level = c - '0';
        else if (c == 'c')
            o.comment = comment_text(optarg);
        else if (c == 'o')
            o.output = optarg;
        else if (c == 's')
            o.stub = optarg, o.installed_stub = false;
        else if (c == 'S')
            o.stub.clear(), o.installed_stub = true;
        else if (c == 'T')
            o.threads = thread_count(optarg);
        else if (c == 'v')
            o.verbose = true;
        else if (c == 'l')
            o.inspect = inspect_mode::list;
        else if (c == 't')
            o.inspect = inspect_mode::test;
        else if (c == 'x')
            o.inspect = inspect_mode::extract;
        else if (c == 'd')
            o.inspect_dir = optarg;
        else if (c == 'h')
            print_and_exit(std::string(usage_text) + help_text);
        else if (c == 'V')
            print_and_exit("qavpack (syskit) " SYSKIT_VERSION "\n");
        else
            bad_option(argv[optind - 1]);
    }
    if (o.inspect) {
        // One archive; nothing of packing, and a directory only to extract.
        // -s names the stub that -l and -t hold the program part against.
        bool extract = *o.inspect == inspect_mode::extract;
        if (argc - optind != 1 || !o.output.empty() || (extract && !o.stub.empty()) ||
            o.installed_stub || (!o.inspect_dir.empty() && !extract))
            usage();
        o.paths.assign(argv + optind, argv + argc);
        return o;
    }
    if (o.output.empty() || optind >= argc || !o.inspect_dir.empty())
        usage();
    o.paths.assign(argv + optind, argv + argc);
    o.epoch = source_date_epoch();
    return o;
}

// Signals ignored at start (as in a background job) stay ignored.
void catch_fatal_signals()
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        if (signal(sig, on_fatal_signal) == SIG_IGN)
            signal(sig, SIG_IGN);
}

} // namespace

int main(int argc, char **argv)
{
    // A file-size limit makes a write fail with EFBIG, which takes the path
    // of a full disk (the partial output removed), instead of killing the
    // run and leaving it behind.
    signal(SIGXFSZ, SIG_IGN);
    try {
        options o = parse_options(argc, argv);
        if (o.inspect)
            return inspect_archive(*o.inspect, o.paths[0], o.inspect_dir,
                                   o.stub.empty() ? installed_stub() : o.stub);
        catch_fatal_signals();
        if (pack(o))
            return exit_failure;
    } catch (const pack_error &e) {
        undo_output();
        std::fprintf(stderr, "qavpack: %s: %s\n", shown(e.what).c_str(), e.why.c_str());
        return exit_failure;
    } catch (const std::bad_alloc &) {
        undo_output();
        std::fputs("qavpack: out of memory\n", stderr);
        return exit_failure;
    }
    return 0;
}
