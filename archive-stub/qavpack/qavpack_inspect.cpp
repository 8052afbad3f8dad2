// qavpack -l, -t and -x, built on the stub's modules: its header reader finds
// the archive as the stub does (a self-extracting file or a plain archive),
// its extractor and decoder test and write entries under the same rules (no
// name outside the target directory, no link followed below it, nothing but
// a regular file ever opened at an output path), and its console reports
// them, line ends and all. The stub ends its run through stub_exit(); here
// that returns to the caller instead of ending qavpack.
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
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// A stop of the stub's code, with the status the stub would exit with.
struct stub_stop {
    int status;
};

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

// One line per entry, from its header alone: the data is passed over.
void list_entries()
{
    archive_fd = open(own_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (archive_fd < 0 || fstat(archive_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "qavpack: %s: %s\n", qavpack::shown(own_name).c_str(),
                     archive_fd < 0 ? std::strerror(errno) : "not a regular file");
        throw stub_stop{1};
    }
    find_archive_start();
    if (!load_header())
        fatal_stop("Bad archive header");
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

// Up to `limit` bytes from the start of the regular file at path, or
// nothing (with errno) when it cannot be read so.
bool read_head(const std::string &path, size_t limit, std::string &bytes)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0)
        return false;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok)
        errno = EINVAL;
    bytes.assign(ok ? std::min<size_t>(limit, size_t(st.st_size)) : 0, '\0');
    size_t have = 0;
    for (ssize_t n = 1; ok && have < bytes.size() && n > 0; have += size_t(n > 0 ? n : 0))
        if ((n = pread(fd, bytes.data() + have, bytes.size() - have, off_t(have))) < 0)
            ok = errno == EINTR;
    bytes.resize(have);
    close(fd);
    return ok;
}

// What running the file runs: the bytes before the archive, where the
// stub's search finds it, held against the stub's own. Nothing when the
// archive is not found: the stub's reading then says why.
std::string program_part(const std::string &archive, const std::string &stub)
{
    std::string head, stub_bytes;
    if (!read_head(archive, QAV_LAST_ARCHIVE_START + 8 + QAV_MAX_BASIC_SIZE, head))
        return "";
    int64_t at = qavpack::first_header(reinterpret_cast<const uint8_t *>(head.data()), head.size());
    if (at <= 0)
        return at == 0 ? "No program part: a plain archive.\n" : "";
    std::string n = std::to_string(at), name = qavpack::shown(stub);
    bool same = read_head(stub, size_t(at) + 1, stub_bytes) && stub_bytes == head.substr(0, at);
    if (same)
        return "Program part: " + n + " bytes, the same as the stub " + name + ".\n";
    return "Program part: " + n + " bytes that are not the stub " + name +
           ": running this file runs them.\n";
}

// Lists, tests or extracts, after `part`, what the file's program part is.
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
    throw stub_stop{status};
}

namespace qavpack
{

int inspect_archive(inspect_mode mode, const std::string &archive, const std::string &dir,
                    const std::string &stub)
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
    std::string part = mode == inspect_mode::extract ? "" : program_part(archive, stub);
    int status;
    try {
        status = run_mode(mode, target, part);
    } catch (const stub_stop &stop) {
        status = stop.status == 0 ? 0 : 1;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "qavpack: standard output: %s\n", std::strerror(errno));
        status = 1;
    }
    return status;
}

} // namespace qavpack
