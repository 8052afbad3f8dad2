/*
 * execgate - show, set or clear the stack-executability flag of i386
 * executables.
 *
 * Usage: execgate -e|-d|-v FILE...
 *
 * A kernel patched for it reads bit 0 of a flag field in the executable's
 * header to decide whether the program's stack may be executed.  For ELF
 * the field is e_flags (offset 36); for a.out it is the flags byte of the
 * exec header's first word (offset 3).  Only that bit is touched, and a file
 * is written only when the bit actually changes, so that "-e" on an
 * executable that already has it leaves the file (and its times) alone.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum {
    HEADER_SIZE = 52,      /* a 32-bit ELF file header */
    AOUT_HEADER_SIZE = 32, /* an a.out exec header */
    STACK_FLAG = 1,        /* bit 0: the stack may be executed */
};

/* Values of the ELF header fields that are tested. */
enum {
    ELF_TYPE_OFFSET = 16,
    ELF_MACHINE_OFFSET = 18,
    ELF_FLAGS_OFFSET = 36,
    ELF_TYPE_EXEC = 2,   /* executable file */
    ELF_MACHINE_386 = 3, /* Intel 80386 */
};

/* a.out magic numbers (the 16-bit value at offset 0) and machine type. */
enum {
    AOUT_NMAGIC = 0410,
    AOUT_ZMAGIC = 0413,
    AOUT_QMAGIC = 0314,
    AOUT_MACHINE_OFFSET = 2,
    AOUT_FLAGS_OFFSET = 3,
    AOUT_MACHINE_386 = 100,
    AOUT_WORD_SIZE = 4, /* the first word of the exec header is written back */
};

/* Results of identify_executable(). */
enum {
    ID_OK = 0,
    ID_SYSTEM_ERROR = 1,
    ID_UNKNOWN_TYPE = 2,
    ID_WRONG_ARCH = 3,
    ID_NOT_REGULAR = 4, /* a FIFO, socket or device: never read or written */
};

static unsigned char header_copy[HEADER_SIZE];
static unsigned char aout_copy[AOUT_HEADER_SIZE];

static int exe_fd = -1;
static int (*get_stack_flag)(void);
static void (*set_stack_flag)(int value);
static const unsigned char *region_start;
static size_t region_length;

static const char usage_text[] = "Usage: %s OPTION FILE...\n"
                                 "Manage stack area executability flag for binaries\n"
                                 "\n"
                                 "  -e\tenable execution permission\n"
                                 "  -d\tdisable execution permission\n"
                                 "  -v\tview current flag state\n"
                                 "\n"
                                 "The flag only has effect when running the patched Linux kernel\n";

static unsigned get_u16(const unsigned char *p)
{
    return p[0] | (unsigned)p[1] << 8;
}

static int elf_get_flag(void)
{
    const unsigned char *p = header_copy + ELF_FLAGS_OFFSET;
    return (int)(p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
}

static void elf_set_flag(int value)
{
    unsigned char *p = header_copy + ELF_FLAGS_OFFSET;
    uint32_t v = (uint32_t)value;
    p[0] = v & 0xff;
    p[1] = (v >> 8) & 0xff;
    p[2] = (v >> 16) & 0xff;
    p[3] = (v >> 24) & 0xff;
}

static int aout_get_flag(void)
{
    return aout_copy[AOUT_FLAGS_OFFSET];
}

static void aout_set_flag(int value)
{
    aout_copy[AOUT_FLAGS_OFFSET] = (unsigned char)value;
}

static int is_aout_magic(unsigned magic)
{
    return magic == AOUT_NMAGIC || magic == AOUT_ZMAGIC || magic == AOUT_QMAGIC;
}

/* Reads the first HEADER_SIZE bytes: 0, ID_UNKNOWN_TYPE at end of file, or
 * ID_SYSTEM_ERROR when a read fails. */
static int read_header(void)
{
    size_t have = 0;
    while (have < HEADER_SIZE) {
        ssize_t n = read(exe_fd, header_copy + have, HEADER_SIZE - have);
        if (n == 0)
            return ID_UNKNOWN_TYPE;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return ID_SYSTEM_ERROR;
        }
        have += (size_t)n;
    }
    return 0;
}

static void close_executable(void)
{
    if (exe_fd >= 0) {
        int saved = errno;
        close(exe_fd);
        errno = saved;
        exe_fd = -1;
    }
}

/* Classifies the header in header_copy and chooses the accessors. */
static int classify_header(void)
{
    if (memcmp(header_copy, "\177ELF", 4) == 0) {
        if (get_u16(header_copy + ELF_TYPE_OFFSET) != ELF_TYPE_EXEC)
            return ID_UNKNOWN_TYPE;
        if (get_u16(header_copy + ELF_MACHINE_OFFSET) != ELF_MACHINE_386)
            return ID_WRONG_ARCH;
        get_stack_flag = elf_get_flag;
        set_stack_flag = elf_set_flag;
        region_start = header_copy;
        region_length = HEADER_SIZE;
        return ID_OK;
    }
    if (is_aout_magic(get_u16(aout_copy))) {
        if (aout_copy[AOUT_MACHINE_OFFSET] != AOUT_MACHINE_386)
            return ID_WRONG_ARCH;
        get_stack_flag = aout_get_flag;
        set_stack_flag = aout_set_flag;
        region_start = aout_copy;
        region_length = AOUT_WORD_SIZE;
        return ID_OK;
    }
    return ID_UNKNOWN_TYPE;
}

/* Anything but a regular file is refused before a byte is read: reading a
 * FIFO would wait for a writer, and a device is no executable.  It is
 * looked at before the open, so that a device is not even opened, and
 * again on what the open gave, in case the name changed in between; the
 * open itself neither waits (O_NONBLOCK) nor takes a terminal (O_NOCTTY). */
static int file_kind(const struct stat *st)
{
    if (S_ISDIR(st->st_mode)) {
        errno = EISDIR;
        return ID_SYSTEM_ERROR;
    }
    return S_ISREG(st->st_mode) ? 0 : ID_NOT_REGULAR;
}

/* Opens path and recognises its format; on ID_OK the file stays open in
 * exe_fd, otherwise it is closed. */
static int identify_executable(const char *path, int open_mode)
{
    struct stat st;
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode) == 0 && S_ISDIR(st.st_mode) == 0)
        return ID_NOT_REGULAR;
    exe_fd = open(path, open_mode | O_NONBLOCK | O_NOCTTY);
    if (exe_fd < 0)
        return ID_SYSTEM_ERROR;
    int r = fstat(exe_fd, &st) == 0 ? file_kind(&st) : ID_SYSTEM_ERROR;
    if (r == 0)
        r = read_header();
    if (r == 0) {
        memcpy(aout_copy, header_copy, AOUT_HEADER_SIZE);
        r = classify_header();
    }
    if (r != ID_OK)
        close_executable();
    return r;
}

/* Writes the chosen header region back at offset 0; 0 when all of it was
 * written. */
static int write_header_back(void)
{
    if (lseek(exe_fd, 0, SEEK_SET) != 0)
        return -1;
    size_t done = 0;
    while (done < region_length) {
        ssize_t n = write(exe_fd, region_start + done, region_length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += (size_t)n;
    }
    return 0;
}

/* Handles one file for option letter op; 0 on success, 1 on failure. */
static int handle_file(const char *path, char op)
{
    int r = identify_executable(path, op == 'v' ? O_RDONLY : O_RDWR);
    if (r == ID_SYSTEM_ERROR) {
        perror(path);
        return 1;
    }
    if (r == ID_UNKNOWN_TYPE) {
        printf("%s: Unknown file type\n", path);
        return 1;
    }
    if (r == ID_WRONG_ARCH) {
        printf("%s: Wrong architecture\n", path);
        return 1;
    }
    if (r == ID_NOT_REGULAR) {
        fprintf(stderr, "%s: Not a regular file\n", path);
        return 1;
    }

    int status = 0;
    int old = get_stack_flag();
    if (op == 'd')
        set_stack_flag(old & ~STACK_FLAG);
    else if (op == 'e')
        set_stack_flag(old | STACK_FLAG);
    else
        printf("%s: %s stack area\n", path, (old & STACK_FLAG) ? "Executable" : "Non-executable");

    if (get_stack_flag() != old && write_header_back() != 0) {
        perror(path);
        status = 1;
    }
    close_executable();
    return status;
}

/* The status, or 1 when standard output could not be written: results
 * that did not reach it must not pass for success. */
static int finish_output(int status)
{
    if (fflush(stdout) != 0 || ferror(stdout) || fclose(stdout) != 0) {
        perror("standard output");
        return 1;
    }
    return status;
}

static int usage(const char *prog)
{
    printf(usage_text, prog ? prog : "execgate");
    return finish_output(1);
}

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage(argv[0]);
    const char *opt = argv[1];
    if (strlen(opt) != 2 || opt[0] != '-' || !strchr("edv", opt[1]))
        return usage(argv[0]);

    int status = 0;
    for (int i = 2; i < argc; i++) {
        /* Messages of different streams must come out in file order. */
        if (handle_file(argv[i], opt[1]) != 0)
            status = 1;
        fflush(stdout);
    }
    return finish_output(status);
}
