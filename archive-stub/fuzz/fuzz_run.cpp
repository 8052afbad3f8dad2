// One checked run of the stub's code over a fuzz input: see fuzz_run.h.
#include "fuzz_run.h"

#include "fuzz_exit.h"
#include "reference_run.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace
{

// Entries that would expand to more than this are passed over, so that a
// few bytes cannot keep the fuzzer busy writing gigabytes.
const int32_t LARGEST_ENTRY = 1 << 16;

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
    return reference_expand(input_data + start, available, header_info.packed_size, out_window,
                            header_info.unpacked_size, start);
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
    if (!extraction.test_only)
        open_target();
    while (load_header()) {
        if (header_info.unpacked_size > LARGEST_ENTRY) {
            seek_next_header();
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
        extraction.done_count += done;
        seek_next_header();
    }
}

} // namespace

void fuzz_run_archive(const uint8_t *data, size_t size)
{
    input_data = data;
    input_size = size;
    expecting = false;
    if (setjmp(fuzz_stop) == 0)
        run_archive();
    else if (expecting && !expected.bad)
        differ("the stub stops where the reference does not");
    // The run's target directory, which a stop leaves open.
    if (extraction.target_fd >= 0)
        close(extraction.target_fd);
    extraction.target_fd = -1;
}

void fuzz_quiet_start()
{
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    crc32_init_table();
}
