// qavpack -l, -t and -x, built on the stub's modules: its header reader finds
// the archive as the stub does (a self-extracting file or a plain archive),
// its extractor and decoder test and write entries under the same rules (no
// name outside the target directory, no link followed below it, nothing but
// a regular file ever opened at an output path), and its console reports
// them, line ends and all. The stub ends its run through stub_exit(); here
// that returns to the caller instead of ending qavpack, by a long jump, as
// the stub's code is C-style, built without exceptions or unwind tables.
#include "qavpack_inspect.h"

#include "qavpack_shown.h"
#include "qavsfxjr.h"

#include "qavpack_archive.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <setjmp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Where stub_exit returns to, with the status the stub would exit with.
jmp_buf stub_stop;
int stop_status;

// Runs run(), which calls the stub's code, and returns the status that code
// stopped with, or -1 when run() returned. No frame that a stop jumps out
// of may hold an object to destroy.
template <typename F> int stopping(F run)
{
    jmp_buf outer;
    std::memcpy(outer, stub_stop, sizeof outer);
    volatile int status = -1;
    if (setjmp(stub_stop) == 0)
        run();
    else
        status = stop_status;
    std::memcpy(stub_stop, outer, sizeof outer);
    return status;
}

// The stub's own-file name is the archive's; one too long for the stub's
// buffer is shown, never opened cut short.
void name_archive(const std::string &archive)
{
    if (archive.size() < sizeof own_path) {
        std::strcpy(own_path, archive.c_str());
        own_name = own_path;
    } else {
        own_path[0] = '\0';
        own_name = archive.c_str();
    }
}

// The options a comment beginning "))" gives a run without arguments, as
// the stub's own reading of it takes them. That reading stops a refused
// run with the stub's message, which is kept off the listing.
std::string comment_options(const char *comment)
{
    extraction_state kept = extraction;
    reset_extraction();
    std::fflush(stdout);
    int out = dup(STDOUT_FILENO), null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out >= 0 && null >= 0)
        dup2(null, STDOUT_FILENO);
    std::string said;
    if (stopping([comment] { apply_comment_options(comment); }) >= 0) {
        said = "refused: such a run stops with \"Bad parameter\"";
    } else {
        auto add = [&said](bool on, const std::string &what) {
            if (on)
                said += (said.empty() ? "" : ", ") + what;
        };
        add(extraction.overwrite_existing, "-o (existing files replaced)");
        add(extraction.quiet_existing, "-n (existing files kept without failing)");
        add(extraction.test_only, "-t (test only)");
        add(extraction.target_dir[0] != '\0',
            std::string("into ") + qavpack::shown(extraction.target_dir));
        if (said.empty())
            said = "none";
    }
    if (out >= 0 && null >= 0)
        dup2(out, STDOUT_FILENO);
    for (int fd : {out, null})
        if (fd >= 0)
            close(fd);
    extraction = kept;
    return said;
}

// The main comment, which running the file shows, a line at a time and
// escaped, and the options it gives a run without arguments.
void show_comment(const char *comment)
{
    const char *label = "Comment: ";
    for (const char *line = comment; *line; label = "         ") {
        const char *end = std::strchr(line, '\n');
        size_t length = end ? size_t(end - line) : std::strlen(line);
        std::printf("%s%s\n", label, qavpack::shown(std::string(line, length)).c_str());
        line += length + (end ? 1 : 0);
    }
    if (comment[0] == ')' && comment[1] == ')')
        std::printf("Options for a run without arguments: %s\n", comment_options(comment).c_str());
}

// One line per entry, from its header alone: the data is passed over.
void list_entries()
{
    archive_fd = open(own_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (archive_fd < 0 || fstat(archive_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "qavpack: %s: %s\n", qavpack::shown(own_name).c_str(),
                     archive_fd < 0 ? std::strerror(errno) : "not a regular file");
        stub_exit(1);
    }
    find_archive_start();
    if (!load_header())
        fatal_stop("Bad archive header");
    show_comment(header_info.header_comment);
    std::printf("type   size        packed      method  date       time      crc       name\n");
    long long files = 0, bytes = 0, packed = 0;
    while (load_header()) {
        bool directory = header_info.file_type == QAV_FILE_TYPE_DIRECTORY;
        time_t when = header_info.timestamp;
        char stamp[32];
        struct tm tm;
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", localtime_r(&when, &tm));
        std::printf("%-6s %-11ld %-11ld %-7s %s  %08x  %s%s\n", directory ? "dir" : "file",
                    (long)header_info.unpacked_size, (long)header_info.packed_size,
                    header_info.method == QAV_METHOD_STORED ? "stored" : "packed", stamp,
                    header_info.data_crc, qavpack::shown(header_info.entry_name).c_str(),
                    header_info.name_cut ? " [name cut at 511 characters]" : "");
        files++;
        bytes += header_info.unpacked_size;
        packed += header_info.packed_size;
        seek_next_header(); // as the stub moves on
    }
    std::printf("%lld entries, %lld bytes, %lld packed\n", files, bytes, packed);
    close(archive_fd);
}

// Up to `limit` bytes from the start of the regular file at path, and its
// mode, or nothing (with errno) when it cannot be read so.
bool read_head(const std::string &path, size_t limit, std::string &bytes, mode_t *mode = nullptr)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0)
        return false;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok)
        errno = EINVAL;
    if (ok && mode)
        *mode = st.st_mode;
    bytes.assign(ok ? std::min<size_t>(limit, size_t(st.st_size)) : 0, '\0');
    size_t have = 0;
    for (ssize_t n = 1; ok && have < bytes.size() && n > 0; have += size_t(n > 0 ? n : 0))
        if ((n = pread(fd, bytes.data() + have, bytes.size() - have, off_t(have))) < 0)
            ok = errno == EINTR;
    bytes.resize(have);
    int error = errno;
    close(fd);
    errno = error;
    return ok;
}

// Whether sh runs a file that begins with an archive as a script. The
// kernel cannot run it (it is neither ELF nor "#!"), so exec fails with
// ENOEXEC; dash and bash then read it as a script unless a NUL comes before
// the first line feed in its first 128 bytes, and the C library's execvp
// and execlp (env, xargs, find -exec) hand any such file that may be
// executed to sh without looking into it.
bool shell_runs(const std::string &head, mode_t mode)
{
    std::string sample = head.substr(0, 128);
    bool binary = sample.substr(0, sample.find('\n')).find('\0') != std::string::npos;
    return !binary || (mode & 0111) != 0;
}

// What -l and -t first say: what running the file runs.
struct program_verdict {
    std::string line;
    bool trusted = true; // the stub, or nothing at all
};

// What running the file runs: the bytes before the archive, where the
// stub's search finds it, held against the stub's own. Nothing when the
// archive is not found: the stub's reading then says why.
program_verdict program_part(const std::string &archive, const std::string &stub)
{
    std::string head, stub_bytes;
    mode_t mode = 0;
    if (!read_head(archive, QAV_LAST_ARCHIVE_START + 8 + QAV_MAX_BASIC_SIZE, head, &mode))
        return {};
    int64_t at = qavpack::first_header(reinterpret_cast<const uint8_t *>(head.data()), head.size());
    if (at < 0)
        return {};
    if (at == 0 && shell_runs(head, mode))
        return {"No program part, but a shell runs this file as a script.\n", false};
    if (at == 0)
        return {"No program part: a plain archive.\n"};
    std::string n = std::to_string(at), name = qavpack::shown(stub);
    if (!read_head(stub, size_t(at) + 1, stub_bytes))
        return {"Program part: " + n + " bytes; the stub " + name + " cannot be read (" +
                    (errno == EINVAL ? "not a regular file" : std::strerror(errno)) +
                    "): running this file runs them.\n",
                false};
    if (stub_bytes == head.substr(0, size_t(at)))
        return {"Program part: " + n + " bytes, the same as the stub " + name + ".\n"};
    return {"Program part: " + n + " bytes that are not the stub " + name +
                ": running this file runs them.\n",
            false};
}

// -t holds what a run writes of each entry against the unpacked size that
// -l lists: a stored entry writes its packed bytes, a directory none, a
// compressed one what the decoder makes of its stream, which may run past
// the size its header gives. The stub's extractor counts what it writes of
// an entry and calls entry_done() after it, which the stub leaves empty:
// the stub's code runs here as it runs in the stub.
bool checking_sizes;

} // namespace

// Called from the stub's code, which has no unwind tables: nothing here may
// throw, so the line is made without the heap, through the stub's console.
void entry_done()
{
    if (!checking_sizes || extraction.entry_written == header_info.unpacked_size)
        return;
    static char sizes[96];
    std::snprintf(sizes, sizeof sizes, ": a run writes %lld bytes, not the %ld its header gives\n",
                  (long long)extraction.entry_written, (long)header_info.unpacked_size);
    put_text("Size error! ");
    put_escaped(header_info.entry_name);
    put_text(sizes);
    extraction.error_count++;
}

namespace
{

// Lists, tests or extracts, after what the file's program part is.
int run_mode(qavpack::inspect_mode mode, const std::string &dir, const std::string &part)
{
    if (mode == qavpack::inspect_mode::list) {
        std::fputs(part.c_str(), stdout);
        list_entries();
        return 0;
    }
    put_text(part.c_str());        // as the stub reports: CR LF, and a failure stops the run
    extraction.argument_count = 2; // the archive's comment carries no options here
    extraction.test_only = mode == qavpack::inspect_mode::test;
    extraction.target_dir = dir.c_str();
    checking_sizes = extraction.test_only;
    process_archive();
    std::fflush(stdout);
    if (extraction.error_count > 0)
        fatal_stop("Found error(s)!");
    return extraction.existing_count > 0 ? 1 : 0;
}

} // namespace

// The stub's single exit path, here a return to inspect_archive.
void stub_exit(int status)
{
    cleanup_at_exit();
    stop_status = status;
    longjmp(stub_stop, 1);
}

namespace qavpack
{

int inspect_archive(inspect_mode mode, const std::string &archive, const std::string &dir,
                    const std::string &stub, bool any_program)
{
    // The stub's target directory is put before each name as it is.
    static std::string target;
    target = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    // Lines go out whole before anything the stub's console writes itself.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    reset_extraction();
    console_name = "qavpack";
    crc32_init_table();
    name_archive(archive);
    signal(SIGPIPE, SIG_IGN);
    // Ending by a signal must not leave a partly written file either.
    catch_ending_signals(end_by_signal);
    program_verdict part;
    if (mode != inspect_mode::extract)
        part = program_part(archive, stub);
    int status = -1;
    int stopped = stopping([&] { status = run_mode(mode, target, part.line); });
    if (stopped >= 0)
        status = stopped == 0 ? 0 : 1;
    checking_sizes = false;
    // A test that passes vouches for what running the file runs, unless
    // asked to pass whatever that is.
    if (mode == inspect_mode::test && status == 0 && !part.trusted && !any_program)
        status = exit_foreign_program;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "qavpack: standard output: %s\n", std::strerror(errno));
        status = 1;
    }
    return status;
}

} // namespace qavpack
