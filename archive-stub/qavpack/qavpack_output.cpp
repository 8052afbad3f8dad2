// qavpack's output: the archive's headers and data, compressed on every core
// in fixed pieces whose streams are joined bit to bit, written into a
// temporary file that is renamed onto the output once the run has
// succeeded.
#include "qavpack_output.h"

#include "qavpack_archive.h"
#include "qavpack_pool.h"
#include "qavpack_read.h"
#include "qavpack_walk.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace qavpack
{

namespace
{

// Files larger than this are packed in pieces of this size, side by side.
constexpr int64_t piece_size = int64_t{4} << 20;
// Bytes of files being packed, or packed and waiting for their turn in the
// archive, at most at once (beyond one per thread): enough for the threads
// to run on past a large file through the small ones after it.
constexpr uint64_t ahead_budget = uint64_t{64} << 20;

// The temporary archive beside the output, removed by the failure path and
// by a fatal signal. Its name is valid while temp_made is set; both change
// only with the signals blocked (the packer's threads are not running
// then), so that a handler never removes a name that is not, or no longer,
// the temporary file.
char temp_path[PATH_MAX];
volatile sig_atomic_t temp_made = 0;

// Runs f with every catchable signal held until it returns.
template <class F> void with_signals_held(F f)
{
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    f();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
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

int cores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(std::min<long>(n, threads_max)) : 1;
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
    keep_from_shells(main_header);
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

// What stands at the output's name: nothing, or a regular file, which the
// archive replaces only once it is whole. Anything else (a FIFO, a device,
// a socket, a directory, a symbolic link) is refused: renaming onto it
// would take away what another program relies on, a /dev/null or a link
// someone made on purpose. Returns the old file's status, if any.
std::optional<struct stat> existing_output(const std::string &output)
{
    struct stat st;
    if (lstat(output.c_str(), &st) != 0) {
        if (errno != ENOENT)
            fail_errno(output);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode))
        fail(output, "not a regular file");
    return st;
}

// The new archive's mode: the old file's, when the caller owns it (a file
// another user made first, say in a sticky /tmp, must not hand its mode, a
// 0666, to the caller's archive); else 0666, or 0777 for a self-extracting
// file, less the umask.
mode_t archive_mode(const std::optional<struct stat> &old, bool executable)
{
    if (old && old->st_uid == geteuid())
        return old->st_mode & 07777;
    return creation_mode(executable);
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

// The temporary archive: beside the output, so that renaming it onto the
// output is one step on one file system, under a name no one can foretell,
// made afresh (O_EXCL), so that nothing another user put in a shared
// directory is ever written through.
int open_temp(const std::string &output)
{
    if (output.size() + 8 >= sizeof temp_path)
        fail(output, "name too long");
    std::string temp = output + ".XXXXXX";
    int fd = -1;
    with_signals_held([&] {
        std::memcpy(temp_path, temp.c_str(), temp.size() + 1);
        fd = mkostemp(temp_path, O_CLOEXEC);
        temp_made = fd >= 0;
    });
    if (fd < 0)
        fail_errno(temp);
    return fd;
}

// The whole archive takes the output's place in one step.
void replace_output(const std::string &output)
{
    int renamed = -1, error = 0;
    with_signals_held([&] {
        renamed = rename(temp_path, output.c_str());
        error = errno;
        temp_made = renamed != 0;
    });
    if (renamed != 0)
        fail(output,
             std::string("can't replace with ") + shown(temp_path) + ": " + std::strerror(error));
}

} // namespace

void undo_output()
{
    if (temp_made)
        unlink(temp_path);
    temp_made = 0;
}

void on_fatal_signal(int sig)
{
    undo_output();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Returns whether something was passed over or warned about.
bool pack(options o)
{
    timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    std::optional<struct stat> old = existing_output(o.output);
    walk_state walked = collect_entries(o);
    if (o.installed_stub)
        o.stub = installed_stub();
    std::vector<uint8_t> stub;
    bool warned = !o.stub.empty() && read_stub(o.stub, stub);
    archive_file out{o.output};
    out.fd = open_temp(o.output); // messages name the output, not its temporary
    uint64_t bytes_in = write_archive(out, o, stub, walked.entries);
    // Everything that can fail comes before the archive takes the output's
    // place: a failure leaves the old output as it was, never a new archive
    // behind a failed run.
    if (fchmod(out.fd, archive_mode(old, !o.stub.empty())) != 0 || fsync(out.fd) != 0)
        fail_errno(out.name);
    if (o.verbose)
        summary(walked.entries.size(), bytes_in, out.offset, started);
    int closed = close(out.fd);
    out.fd = -1;
    if (closed != 0)
        fail_errno(out.name);
    replace_output(o.output);
    return walked.passed_over || warned;
}

} // namespace qavpack
