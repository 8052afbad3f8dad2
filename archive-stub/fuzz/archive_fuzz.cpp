// libFuzzer target: a whole self-extracting file's bytes, searched, read
// and extracted for real into a private directory, with the options a
// comment may carry. Checks that nothing lands outside that directory, and
// that every compressed entry gives what a plainly written second decoder
// gives: the same bytes, the same verdict, the same archive position.
#include "fuzz_exit.h"
#include "reference_decoder.h"

#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Entries that would expand to more than this are passed over, so that a
// few bytes cannot keep the fuzzer busy writing gigabytes.
const int32_t LARGEST_ENTRY = 1 << 16;

char top[256];   // private directory: holds only "input" and "work"
char input[300]; // the fuzz input, as the stub's own file
char work[300];  // where entries are extracted

int remove_one(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

void remove_top()
{
    nftw(top, remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

// Removes and remakes the extraction directory, and works inside the new one.
void empty_work()
{
    if (chdir(top) != 0)
        abort();
    nftw(work, remove_one, 16, FTW_DEPTH | FTW_PHYS);
    if (mkdir(work, 0700) != 0 || chdir(work) != 0)
        abort();
}

// The private directory must hold nothing but what the target put there.
void check_nothing_escaped()
{
    DIR *d = opendir(top);
    int others = 0;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..") && strcmp(e->d_name, "input") &&
            strcmp(e->d_name, "work")) {
            fprintf(stderr, "written outside the target directory: %s\n", e->d_name);
            others++;
        }
    closedir(d);
    if (others)
        abort();
}

const uint8_t *input_data;
size_t input_size;
// What the reference decoder gave for the compressed entry being expanded,
// kept outside the stack that a fatal stop jumps out of.
reference::Result expected;
bool expecting;

void differ(const char *what)
{
    fprintf(stderr, "the stub's decoder and the reference differ: %s\n", what);
    abort();
}

// Decodes the current entry with the reference decoder, from the window the
// stub's decoder will start with.
reference::Result expect_entry()
{
    int64_t start = lseek(archive_fd, 0, SEEK_CUR);
    int64_t available = start < (int64_t)input_size ? (int64_t)input_size - start : 0;
    auto decoder = std::make_unique<reference::Decoder>(input_data + start, available,
                                                        header_info.packed_size, out_window);
    return decoder->expand(header_info.unpacked_size, start);
}

void check_entry(const reference::Result &r)
{
    if (r.bad)
        differ("the reference finds bad data");
    if (crc32_value != r.crc)
        differ("output bytes");
    if (lseek(archive_fd, 0, SEEK_CUR) != r.archive_end)
        differ("archive position after the entry");
}

// The run of process_archive, with oversized entries passed over.
void run_archive()
{
    find_archive_start();
    if (!load_header())
        fatal_stop("Bad archive header");
    put_text(apply_comment_options(header_info.header_comment));
    while (load_header()) {
        if (header_info.unpacked_size > LARGEST_ENTRY) {
            lseek(archive_fd, header_info.packed_size, SEEK_CUR);
            continue;
        }
        bool compressed = header_info.method != QAV_METHOD_STORED &&
                          header_info.file_type != QAV_FILE_TYPE_DIRECTORY;
        if (compressed)
            expected = expect_entry();
        expecting = compressed;
        int done = extract_entry();
        expecting = false;
        if (done && compressed)
            check_entry(expected);
        run.done_count += done;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *tmp = getenv("TMPDIR");
    snprintf(top, sizeof top, "%s/qavsfxjr-fuzz.XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!mkdtemp(top))
        abort();
    snprintf(input, sizeof input, "%s/input", top);
    snprintf(work, sizeof work, "%s/work", top);
    empty_work();
    atexit(remove_top);
    // The stub's messages would drown the fuzzer's.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    crc32_init_table();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = open(input, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, data, size) != (ssize_t)size)
        abort();
    close(fd);
    archive_fd = open(input, O_RDONLY);
    reset_run();
    input_data = data;
    input_size = size;
    expecting = false;
    if (setjmp(fuzz_stop) == 0)
        run_archive();
    else if (expecting && !expected.bad)
        differ("the stub stops where the reference does not");
    close(archive_fd);
    check_nothing_escaped();
    empty_work();
    return 0;
}
