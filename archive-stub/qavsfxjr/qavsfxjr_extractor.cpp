// qavsfxjr's run: takes the options, goes through the archive appended to
// its own file, and extracts (or with -t checks) each entry in turn.
#include "qavsfxjr.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

enum {
    NAME_COLUMN = 12,      // entry names are padded to this width
    OPTION_TEXT_MAX = 80,  // longest option text in the comment
    DIRECTORY_MODE = 0777, // before the umask, like mkdir(1)
};

uint8_t out_window[QAV_OUT_BUFFER_SIZE];
extraction_state extraction;

void reset_extraction()
{
    memset(&extraction, 0, sizeof extraction);
    extraction.target_dir = "";
    extraction.out_dir_fd = -1;
    extraction.target_fd = -1;
    extraction.process_umask = umask(0);
    umask(extraction.process_umask);
}

static char option_text[OPTION_TEXT_MAX + 1];
static char dir_path[QAV_NAME_SIZE];

static bool is_directory_entry()
{
    return header_info.file_type == QAV_FILE_TYPE_DIRECTORY;
}

int parse_argument(const char *arg)
{
    if (arg[0] != '-') {
        size_t length = strlen(arg);
        if (extraction.target_dir[0] || length == 0 || !strchr("/\\:", arg[length - 1]))
            return 1;
        extraction.target_dir = arg;
        return 0;
    }
    switch (arg[1]) {
    case 'o':
    case 'O':
        extraction.overwrite_existing = true;
        return 0;
    case 'n':
    case 'N':
        extraction.quiet_existing = true;
        return 0;
    case 't':
    case 'T':
        extraction.test_only = true;
        return 0;
    case '*':
        return 0;
    default:
        return 1;
    }
}

// A name that begins with '/' or has a ".." component would land outside
// the target directory.
static bool is_unsafe_name(const char *name)
{
    if (name[0] == '/')
        return true;
    for (const char *p = name; *p;) {
        size_t length = 0;
        while (p[length] && p[length] != '/')
            length++;
        if (length == 2 && p[0] == '.' && p[1] == '.')
            return true;
        p += length + (p[length] == '/');
    }
    return false;
}

// Takes options from a comment that begins "))": the text up to '}', a line
// feed, the end or 80 characters, split at spaces. Returns where the comment's
// display resumes: past the option text, its closing '}' and one line feed.
// The archive may name a target directory only inside the current one, by
// the same rule as its entry names.
const char *apply_comment_options(const char *comment)
{
    if (comment[0] != ')' || comment[1] != ')')
        return comment;
    const char *p = comment + 2;
    int length = 0;
    while (length < OPTION_TEXT_MAX && p[length] && p[length] != '}' && p[length] != '\n')
        length++;
    memcpy(option_text, p, length);
    option_text[length] = 0;
    p += length;
    // As on the command line, only the last word's verdict counts.
    int verdict = 0;
    for (char *word = option_text; *word;) {
        char *end = word;
        while (*end && *end != ' ')
            end++;
        bool last = !*end;
        *end = 0;
        if (end != word)
            verdict = word[0] != '-' && is_unsafe_name(word) ? 1 : parse_argument(word);
        word = last ? end : end + 1;
    }
    if (verdict)
        fatal_stop("Bad parameter");
    extraction.target_from_archive = extraction.target_dir[0] != 0;
    if (*p == '}')
        p++;
    if (*p == '\n')
        p++;
    return p;
}

// Writes n in decimal, ended by a 0 byte, to the end of a buffer of 12
// bytes at digits; returns where it begins.
static char *decimal(int n, char *digits)
{
    char *p = digits + 11;
    *p = 0;
    do
        *--p = (char)('0' + n % 10);
    while ((n /= 10) > 0);
    return p;
}

static void put_number(int n)
{
    static char digits[12];
    put_text(decimal(n, digits));
}

// Reports a skipped entry (shown as dir followed by its name); the archive
// loop moves past its data.
static void skip_entry(const char *message, const char *dir = "")
{
    put_text(message);
    put_text("Skipped ");
    put_escaped(dir);
    put_escaped(header_info.entry_name);
    put_line_end();
}

// Makes the directory name inside the directory dir_fd, as mkdir(1) would
// under the caller's umask, but always with rwx for its owner, so that the
// entries inside it can be made at once whatever the umask.
static int make_directory(int dir_fd, const char *name)
{
    umask(extraction.process_umask & ~S_IRWXU);
    int made = mkdirat(dir_fd, name, DIRECTORY_MODE);
    umask(extraction.process_umask);
    return made;
}

// Enters the directory name inside the directory dir_fd, making it when it
// is missing, and returns its descriptor or -1. Below the target directory no
// link is followed: a link, a file or anything else standing there refuses
// the path.
static int enter_directory(int dir_fd, const char *name, bool follow)
{
    int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    int fd = openat(dir_fd, name, flags, 0);
    if (fd < 0 && errno == ENOENT) {
        make_directory(dir_fd, name);
        fd = openat(dir_fd, name, flags, 0);
    }
    return fd;
}

// Walks the directories of path from the directory fd, which is left open,
// making those that are missing and following links only when told to, and
// returns the descriptor of the directory that holds its last component
// (left in extraction.out_leaf), or -1. Working from descriptors, never from
// the whole path again, means a link put in the way after a check is not
// followed either.
static int walk_directories(int fd, char *path, bool follow)
{
    fd = openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC); // the walk's own descriptor
    char *p = path;
    for (char *slash; fd >= 0 && (slash = strchr(p, '/')); p = slash + 1) {
        *slash = 0;
        if (!*p)
            continue; // "//"
        int next = enter_directory(fd, p, follow);
        close(fd);
        fd = next;
    }
    extraction.out_leaf = p;
    return fd;
}

// Opens the target directory once, before the first entry: the part the
// user named, up to its last '/', is followed as given, links included, as
// far as it exists. Every entry is then walked from that descriptor, so a
// link that replaces the target or a directory of it during the run is
// never followed. What is missing is made only when the first entry is
// written (make_target), from the deepest directory that was there. A target
// directory taken from the comment is the archive's: nothing of it is
// trusted, and it is walked with each name.
void open_target()
{
    const char *dir = extraction.target_dir;
    size_t length = 0; // up to and with the last '/'
    for (size_t i = 0; !extraction.target_from_archive && dir[i]; i++)
        if (dir[i] == '/')
            length = i + 1;
    extraction.target_length = length;
    extraction.target_missing = dir + length;
    if (length >= QAV_NAME_SIZE)
        return; // no output path fits below it: every entry is refused
    int fd = openat(AT_FDCWD, dir[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    size_t at = 0; // where the next component begins; each one ends in '/'
    while (fd >= 0 && at < length) {
        size_t end = at;
        while (dir[end] != '/')
            end++;
        memcpy(dir_path, dir + at, end - at);
        dir_path[end - at] = 0;
        int next = end == at ? fd : openat(fd, dir_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0 && errno == ENOENT)
            break; // made when needed, from here
        if (next != fd)
            close(fd);
        fd = next;
        at = end + 1;
    }
    extraction.target_fd = fd;
    extraction.target_missing = dir + at;
}

// Makes the missing directories of the target, below the deepest one that
// was there at the start, without following a link that appeared meanwhile.
// A failure leaves them missing: the entry is refused, the next one tries
// again.
static void make_target()
{
    const char *end = extraction.target_dir + extraction.target_length;
    size_t length = end - extraction.target_missing;
    if (extraction.target_fd < 0 || length == 0)
        return;
    memcpy(dir_path, extraction.target_missing, length);
    dir_path[length] = 0;
    int fd = walk_directories(extraction.target_fd, dir_path, false);
    if (fd < 0)
        return;
    close(extraction.target_fd);
    extraction.target_fd = fd;
    extraction.target_missing = end;
}

// The directory that holds the output path's last component, walked from
// the target directory without following links (extraction.out_leaf is that
// component), or -1.
static int open_parent(const char *path)
{
    size_t length = strlen(path + extraction.target_length);
    memcpy(dir_path, path + extraction.target_length, length + 1);
    while (length > 1 && dir_path[length - 1] == '/')
        dir_path[--length] = 0; // "d/" names the directory d
    return extraction.target_fd < 0 ? -1 : walk_directories(extraction.target_fd, dir_path, false);
}

void write_block(const uint8_t *data, long n, long marked)
{
    extraction.entry_written += n;
    crc32_feed(data, n);
    long done = extraction.test_only ? n : write(extraction.out_fd, data, n);
    bool failed = done != n;
    if (failed) { // marks up to the window whose write failed
        if (done < 0)
            done = 0;
        if (marked > done + QAV_WINDOW_SIZE)
            marked = done + QAV_WINDOW_SIZE;
    }
    for (; marked >= QAV_WINDOW_SIZE; marked -= QAV_WINDOW_SIZE)
        put_text(".");
    if (failed)
        fatal_stop("Can't write file!  Disk full?");
}

static void copy_stored()
{
    while (header_info.packed_size > 0) {
        long n =
            header_info.packed_size < QAV_WINDOW_SIZE ? header_info.packed_size : QAV_WINDOW_SIZE;
        if (read_entry_data(out_window, n) < n)
            fatal_stop("Can't read file!  Damaged file?");
        write_block(out_window, n);
        put_text(".");
    }
}

// Makes the directory of a directory entry in the directory dir_fd: one that
// is there already will do; anything else standing there is a failure.
static bool make_directory_entry(int dir_fd, const char *leaf)
{
    static struct stat st; // static: no stack guard for this frame
    if (make_directory(dir_fd, leaf) == 0)
        return true;
    return fstatat(dir_fd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// A name for the file being written, in the directory it is written to,
// that others there cannot guess: ".qav-" and 12 random letters.
static char temp_name[] = ".qav-............";

// Creates a new file under a name of its own in the directory dir_fd, never
// by a link that appeared meanwhile; the name is kept in extraction.out_temp.
// Random bytes are fetched for 16 names at a time, each byte used once: a
// call to the kernel per file would slow a tree of small files.
static int create_temp(int dir_fd)
{
    static uint8_t noise[16 * 12];
    static size_t used = sizeof noise;
    for (int tries = 0; tries < 8; tries++) {
        if (used == sizeof noise) {
            if (getrandom(noise, sizeof noise, 0) != sizeof noise)
                return -1;
            used = 0;
        }
        for (int i = 0; i < 12; i++)
            temp_name[5 + i] = (char)('a' + (noise[used++] & 15));
        int fd =
            openat(dir_fd, temp_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            extraction.out_temp = temp_name;
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Creates a new file with no name at all in the directory dir_fd, where the
// file system can (and /proc is there to name it by, should the caller not
// be allowed to link a descriptor itself): nothing of it survives a kill,
// even one that cannot be caught, or a crash. A kernel or file system that
// knows no such file refuses it with one of three errors; a named one of
// its own is made there instead.
static int create_new(int dir_fd)
{
    static int proc_there = -1;
    if (proc_there < 0)
        proc_there = faccessat(AT_FDCWD, "/proc/self/fd", X_OK, 0) == 0;
    if (proc_there) {
        int fd = openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        extraction.out_unnamed = fd >= 0;
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
            return fd;
    }
    return create_temp(dir_fd);
}

// Opens the output file in the directory dir_fd. An existing regular file
// (-o) is truncated where it is, keeping its mode, owner and links; it is
// opened without following a link and without waiting on a FIFO, and only
// what fstat then shows decides. Anything else standing at the name is never
// opened: the name itself is removed, and the file is made afresh. A new
// file is written with no name, or under a name of its own, and reaches its
// name only whole (finish_file), so that nothing cut short, by a kill or a
// crash, is ever found under the entry's name.
static int create_file(int dir_fd, const char *leaf, const struct stat *st)
{
    if (st && S_ISREG(st->st_mode)) {
        static struct stat now; // static: no stack guard for this frame
        int fd = openat(dir_fd, leaf, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
        if (fd < 0)
            return -1; // a file that may not be written is not replaced either
        if (fstatat(fd, "", &now, AT_EMPTY_PATH) == 0 && S_ISREG(now.st_mode))
            return ftruncate(fd, 0) == 0 ? fd : (close(fd), -1);
        close(fd); // no longer a file: replaced like anything else there
    }
    if (st && unlinkat(dir_fd, leaf, 0) != 0)
        return -1;
    return create_new(dir_fd);
}

// Links the file with no name to the entry's name: by its descriptor where
// the caller may (the kernel says ENOENT where it may not, and is not asked
// again), else by its name in /proc.
static bool link_unnamed(int dir_fd, const char *leaf)
{
    static bool by_descriptor = true;
    static char proc_path[] = "/proc/self/fd/";
    static char path[sizeof proc_path + 11];
    int fd = extraction.out_fd;
    if (by_descriptor) {
        if (linkat(fd, "", dir_fd, leaf, AT_EMPTY_PATH) == 0)
            return true;
        if (errno != ENOENT)
            return false;
        by_descriptor = false;
    }
    char *p = decimal(fd, path + sizeof proc_path - 1) - (sizeof proc_path - 1);
    memcpy(p, proc_path, sizeof proc_path - 1);
    return linkat(AT_FDCWD, p, dir_fd, leaf, AT_SYMLINK_FOLLOW) == 0;
}

// Gives a new file the entry's name, unless a name appeared there meanwhile
// (which is never replaced, a link never replacing a name either): a file
// with no name by a link, one under a name of its own by a rename or, where
// the file system cannot rename so, by a second link.
static void finish_file()
{
    int dir_fd = extraction.out_dir_fd;
    const char *temp = extraction.out_temp, *leaf = extraction.out_leaf;
    if (!temp && !extraction.out_unnamed)
        return;
    if (extraction.out_unnamed
            ? !link_unnamed(dir_fd, leaf)
            : renameat2(dir_fd, temp, dir_fd, leaf, RENAME_NOREPLACE) != 0 &&
                  (errno != EINVAL || linkat(dir_fd, temp, dir_fd, leaf, 0) != 0 ||
                   unlinkat(dir_fd, temp, 0) != 0))
        fatal_stop("Can't write file!  Disk full?");
    extraction.out_created = false; // whole under its name: nothing to remove
}

// Joins the target directory and the entry name and prepares the output: its
// directory made and entered, the file created or the directory made.
// Returns false when the entry was skipped. A path that does not fit, the
// name already cut short included, is never written under a shorter name.
// Whether something exists at the output path is asked of the name itself,
// so that a link counts as existing and a FIFO or device is never opened.
static bool prepare_output()
{
    char *name = header_info.entry_name;
    size_t dir_length = strlen(extraction.target_dir), name_length = strlen(name);
    if (header_info.name_cut || dir_length + name_length >= QAV_NAME_SIZE) {
        skip_entry("Can't open file. ", extraction.target_dir);
        extraction.error_count++;
        return false;
    }
    make_target();
    for (size_t i = name_length + 1; i-- > 0;) // moved up, from its end: they overlap
        name[dir_length + i] = name[i];
    memcpy(name, extraction.target_dir, dir_length);
    int dir_fd = open_parent(name);
    static struct stat st; // static: no stack guard for this frame
    bool exists =
        dir_fd >= 0 && fstatat(dir_fd, extraction.out_leaf, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !extraction.overwrite_existing) {
        close(dir_fd);
        skip_entry("File already exists. ");
        if (!extraction.quiet_existing)
            extraction.existing_count++;
        return false;
    }
    bool made = false;
    if (dir_fd >= 0) {
        if (is_directory_entry()) {
            made = make_directory_entry(dir_fd, extraction.out_leaf);
        } else {
            extraction.out_fd = create_file(dir_fd, extraction.out_leaf, exists ? &st : nullptr);
            made = extraction.out_fd >= 0;
        }
    }
    if (!made) {
        extraction.out_fd = 0;
        if (dir_fd >= 0)
            close(dir_fd);
        skip_entry("Can't open file. ");
        extraction.error_count++;
        return false;
    }
    extraction.out_dir_fd = dir_fd;
    extraction.out_created = true;
    return true;
}

// Gives the finished output the entry's time, through the open file or, for a
// directory, by its name in its directory without following a link there.
static void set_output_time()
{
    static struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = (time_t)header_info.timestamp;
    if (is_directory_entry())
        utimensat(extraction.out_dir_fd, extraction.out_leaf, times, AT_SYMLINK_NOFOLLOW);
    else
        futimens(extraction.out_fd, times);
}

int extract_entry()
{
    const char *path = header_info.entry_name;
    if (!extraction.test_only && is_unsafe_name(path)) {
        skip_entry("Unsafe path. ");
        extraction.error_count++;
        return 0;
    }
    if (!extraction.test_only && !prepare_output())
        return 0;
    put_text("Extracting ");
    for (size_t shown = put_escaped(path); shown < NAME_COLUMN; shown++)
        put_text(" ");
    put_text(" ");
    crc32_value = 0xFFFFFFFF;
    extraction.entry_written = 0;
    if (!is_directory_entry()) {
        if (header_info.method == QAV_METHOD_STORED)
            copy_stored();
        else
            expand_entry();
    }
    if (!extraction.test_only) {
        set_output_time();
        finish_file();
        close(extraction.out_dir_fd);
        if (!is_directory_entry())
            close(extraction.out_fd);
    }
    extraction.out_fd = 0;
    extraction.out_dir_fd = -1;
    extraction.out_created = false;
    extraction.out_temp = nullptr;
    extraction.out_unnamed = false;
    if (~crc32_value == header_info.data_crc) {
        put_text(" OK");
    } else {
        put_text(" Data error!");
        extraction.error_count++;
    }
    put_line_end();
    return 1;
}

// Opens the stub's own file, which only a regular file can be: a directory
// found for an empty name, a FIFO or a device is not an archive, and is never
// waited on.
static int open_own_file()
{
    if (own_name != own_path)
        return -1;
    int fd = openat(AT_FDCWD, own_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    static struct stat st; // static: no stack guard for this frame
    if (fd >= 0 && (fstatat(fd, "", &st, AT_EMPTY_PATH) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    return fd;
}

void process_archive()
{
    archive_fd = open_own_file();
    if (archive_fd < 0) {
        put_text("Can't open ");
        put_escaped(own_name);
        put_line_end();
        stub_exit(1);
    }
    put_text("Processing archive: ");
    put_escaped(own_path);
    put_line_end();
    find_archive_start();
    if (!load_header())
        fatal_stop("Bad archive header");
    const char *comment = header_info.header_comment;
    put_escaped(extraction.argument_count <= 1 ? apply_comment_options(comment) : comment, true);
    if (!extraction.test_only)
        open_target();
    while (load_header()) {
        if (extract_entry())
            extraction.done_count++;
        entry_done();
        seek_next_header();
    }
    put_text("Extracted ");
    put_number(extraction.done_count);
    put_text(" file(s)");
    put_line_end();
    close(archive_fd);
    if (extraction.target_fd >= 0)
        close(extraction.target_fd);
    extraction.target_fd = -1;
}

// Removes a partly written output file on any early exit: the file under
// its own name, or the one truncated in place for -o; one with no name goes
// as it is closed. Done once, whether
// the exit path or a signal comes first.
void cleanup_at_exit()
{
    if (extraction.out_fd > 0)
        close(extraction.out_fd);
    if (extraction.out_created && !extraction.out_unnamed)
        unlinkat(extraction.out_dir_fd,
                 extraction.out_temp ? extraction.out_temp : extraction.out_leaf, 0);
    if (extraction.out_dir_fd >= 0)
        close(extraction.out_dir_fd);
    extraction.out_fd = 0;
    extraction.out_created = false;
    extraction.out_dir_fd = -1;
}

// A signal that would end the process ends it the same way, once the partly
// written file is gone.
void end_by_signal(int sig)
{
    static struct sigaction default_action; // SIG_DFL
    cleanup_at_exit();
    sigaction(sig, &default_action, nullptr);
    raise(sig); // blocked in here: delivered as the handler returns
}

// Signals whose default is to stop, continue or nothing; every other one
// ends the process (SIGKILL cannot be caught).
static const uint32_t NOT_ENDING = 1u << SIGCHLD | 1u << SIGCONT | 1u << SIGSTOP | 1u << SIGTSTP |
                                   1u << SIGTTIN | 1u << SIGTTOU | 1u << SIGURG | 1u << SIGWINCH;

void catch_ending_signals(void (*handler)(int))
{
    static struct sigaction action, before;
    action.sa_handler = handler;
    memset(&action.sa_mask, 0xFF, sizeof action.sa_mask); // one at a time
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig == SIGKILL || (sig < 32 && (NOT_ENDING >> sig & 1)))
            continue;
        if (sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_DFL)
            sigaction(sig, &action, nullptr);
    }
}
