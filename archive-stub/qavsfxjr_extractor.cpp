// qavsfxjr's run: takes the options, goes through the archive appended to
// its own file, and extracts (or with -t checks) each entry in turn.
#include "qavsfxjr.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

enum {
    NAME_COLUMN = 12,      // entry names are padded to this width
    OPTION_TEXT_MAX = 80,  // longest option text in the comment
    DIRECTORY_MODE = 0777, // before the umask, like mkdir(1)
    OWNER_WRITE_SEARCH = 0300,
};

uint8_t out_window[QAV_OUT_BUFFER_SIZE];
run_state run;

void reset_run()
{
    memset(&run, 0, sizeof run);
    run.target_dir = "";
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
        if (run.target_dir[0] || length == 0 || !strchr("/\\:", arg[length - 1]))
            return 1;
        run.target_dir = arg;
        return 0;
    }
    switch (arg[1]) {
    case 'o':
    case 'O':
        run.overwrite_existing = true;
        return 0;
    case 'n':
    case 'N':
        run.quiet_existing = true;
        return 0;
    case 't':
    case 'T':
        run.test_only = true;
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
        const char *end = strchrnul(p, '/');
        if (end - p == 2 && p[0] == '.' && p[1] == '.')
            return true;
        p = *end ? end + 1 : end;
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
    for (char *word = strtok(option_text, " "); word; word = strtok(nullptr, " "))
        verdict = word[0] != '-' && is_unsafe_name(word) ? 1 : parse_argument(word);
    if (verdict)
        fatal_stop("Bad parameter");
    if (*p == '}')
        p++;
    if (*p == '\n')
        p++;
    return p;
}

static void put_number(int n)
{
    char digits[12];
    char *p = digits + sizeof digits - 1;
    *p = 0;
    do
        *--p = (char)('0' + n % 10);
    while ((n /= 10) > 0);
    put_text(p);
}

// Reports a skipped entry (shown as dir followed by its name) and moves the
// archive position past its data.
static void skip_entry(const char *message, const char *dir = "")
{
    put_text(message);
    put_text("Skipped ");
    put_text(dir);
    put_text(header_info.entry_name);
    put_line_end();
    lseek(archive_fd, header_info.packed_size, SEEK_CUR);
}

// Makes sure the directory named by the first length characters of dir_path
// exists. Returns false when it neither exists nor can be made.
static bool ensure_directory(size_t length)
{
    char saved = dir_path[length];
    dir_path[length] = 0;
    struct stat st;
    bool ok;
    if (stat(dir_path, &st) == 0) {
        ok = S_ISDIR(st.st_mode);
    } else {
        ok = mkdir(dir_path, DIRECTORY_MODE) == 0;
        if (ok && (run.process_umask & OWNER_WRITE_SEARCH))
            chmod(dir_path, (DIRECTORY_MODE & ~run.process_umask) | S_IRWXU);
    }
    dir_path[length] = saved;
    return ok;
}

// Creates, left to right, each directory the path passes through, and for a
// directory entry the whole path. A leading "./", "../" or drive-like "X:"
// is stepped over.
static void make_parent_dirs(const char *path)
{
    strcpy(dir_path, path);
    size_t length = strlen(dir_path);
    size_t b = 0;
    if (length >= 2 && dir_path[1] == ':')
        b = 2;
    if (dir_path[b] == '.') {
        if (strncmp(dir_path + b, "./", 2) == 0)
            b += 1;
        else if (strncmp(dir_path + b, "../", 3) == 0)
            b += 2;
    }
    if (dir_path[b] != '/')
        b++;
    for (;;) {
        const char *slash = b <= length ? strchr(dir_path + b, '/') : nullptr;
        size_t q = slash ? (size_t)(slash - dir_path) : length;
        if (!slash && !is_directory_entry())
            return;
        if (!ensure_directory(q) || !slash)
            return;
        b = q + 1;
    }
}

void write_block(const uint8_t *data, long n)
{
    crc32_feed(data, n);
    if (run.test_only)
        return;
    if (write(run.out_fd, data, n) != n)
        fatal_stop("Can't write file!  Disk full?");
}

static void copy_stored()
{
    while (header_info.packed_size > 0) {
        long n =
            header_info.packed_size < QAV_WINDOW_SIZE ? header_info.packed_size : QAV_WINDOW_SIZE;
        header_info.packed_size -= (int32_t)n;
        long have = 0, got;
        while (have < n && (got = read(archive_fd, out_window + have, n - have)) > 0)
            have += got;
        if (have < n)
            fatal_stop("Can't read file!  Damaged file?");
        write_block(out_window, n);
        put_text(".");
    }
}

// Joins the target directory and the entry name and opens the output.
// Returns false when the entry was skipped. A path that does not fit, the
// name already cut short included, is never written under a shorter name.
static bool prepare_output()
{
    char *name = header_info.entry_name;
    size_t dir_length = strlen(run.target_dir), name_length = strlen(name);
    if (header_info.name_cut || dir_length + name_length >= QAV_NAME_SIZE) {
        skip_entry("Can't open file. ", run.target_dir);
        run.error_count++;
        return false;
    }
    memmove(name + dir_length, name, name_length + 1);
    memcpy(name, run.target_dir, dir_length);
    int fd = open(name, O_RDONLY);
    if (fd >= 0) {
        close(fd);
        if (!run.overwrite_existing) {
            skip_entry("File already exists. ");
            if (!run.quiet_existing)
                run.existing_count++;
            return false;
        }
    }
    make_parent_dirs(name);
    if (!is_directory_entry()) {
        run.out_fd = open(name, O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (run.out_fd < 0) {
            run.out_fd = 0;
            skip_entry("Can't open file. ");
            run.error_count++;
            return false;
        }
    }
    run.out_created = true;
    return true;
}

int extract_entry()
{
    const char *path = header_info.entry_name;
    if (is_unsafe_name(path)) {
        skip_entry("Unsafe path. ");
        run.error_count++;
        return 0;
    }
    if (!run.test_only && !prepare_output())
        return 0;
    put_text("Extracting ");
    put_text(path);
    for (size_t shown = strlen(path); shown < NAME_COLUMN; shown++)
        put_text(" ");
    put_text(" ");
    crc32_value = 0xFFFFFFFF;
    if (!is_directory_entry()) {
        if (header_info.method == QAV_METHOD_STORED)
            copy_stored();
        else
            expand_entry();
        if (!run.test_only)
            close(run.out_fd);
    }
    if (!run.test_only) {
        struct utimbuf times = {(time_t)header_info.timestamp, (time_t)header_info.timestamp};
        utime(path, &times);
    }
    run.out_fd = 0;
    run.out_created = false;
    if (~crc32_value == header_info.data_crc) {
        put_text(" OK");
    } else {
        put_text(" Data error!");
        run.error_count++;
    }
    put_line_end();
    return 1;
}

void process_archive()
{
    archive_fd = own_name == own_path ? open(own_path, O_RDONLY) : -1;
    if (archive_fd < 0) {
        put_text("Can't open ");
        put_text(own_name);
        put_line_end();
        stub_exit(1);
    }
    put_text("Processing archive: ");
    put_text(own_path);
    put_line_end();
    find_archive_start();
    if (!load_header())
        fatal_stop("Bad archive header");
    const char *comment = header_info.header_comment;
    put_text(run.argument_count <= 1 ? apply_comment_options(comment) : comment);
    while (load_header())
        if (extract_entry())
            run.done_count++;
    put_text("Extracted ");
    put_number(run.done_count);
    put_text(" file(s)");
    put_line_end();
    close(archive_fd);
}

// Removes a partly written output file on any early exit.
void cleanup_at_exit()
{
    if (run.out_fd > 0)
        close(run.out_fd);
    if (run.out_created)
        unlink(header_info.entry_name);
}
