// libFuzzer target: a whole self-extracting file's bytes, searched, read
// and extracted for real into a private directory, with the options a
// comment may carry. Checks that nothing lands outside that directory, and
// that every compressed entry gives what a plainly written second decoder
// gives: the same bytes, the same verdict, the same archive position. It
// reaches the paths that touch the file system; archive_memory_fuzz.cpp
// runs the same checks many times faster without them.
#include "fuzz_run.h"
#include "qavsfxjr.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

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
    fuzz_quiet_start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = open(input, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, data, size) != (ssize_t)size)
        abort();
    close(fd);
    archive_fd = open(input, O_RDONLY);
    reset_extraction();
    fuzz_run_archive(data, size);
    close(archive_fd);
    check_nothing_escaped();
    empty_work();
    return 0;
}
