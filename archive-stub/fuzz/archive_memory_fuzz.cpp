// libFuzzer target for volume: the same checks as archive_fuzz.cpp (every
// compressed entry against the reference decoder) with nothing written to
// the file system. Entries are decoded as in the stub's test mode, whose
// output stops at write_block's CRC, and the input is an in-memory file, so
// a run costs no file creation, no directory walk and no clean-up.
#include "fuzz_run.h"
#include "qavsfxjr.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    archive_fd = memfd_create("qavsfxjr-fuzz-input", MFD_CLOEXEC);
    if (archive_fd < 0)
        abort();
    fuzz_quiet_start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (ftruncate(archive_fd, 0) != 0 || pwrite(archive_fd, data, size, 0) != (ssize_t)size ||
        lseek(archive_fd, 0, SEEK_SET) != 0)
        abort();
    reset_extraction();
    extraction.test_only = true;
    fuzz_run_archive(data, size);
    return 0;
}
