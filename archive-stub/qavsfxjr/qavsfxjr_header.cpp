// Header reader of the self-extracting archive stub: finds the stub's own
// executable, finds the archive appended to it, reads and checks the archive
// headers, and keeps the CRC-32 register. It is the one reader of the
// archive: the extractor and the decoder take an entry's data through
// read_entry_data, which counts the entry's packed size down.
//
// Format notes: an archive is a main header, then per entry a header and the
// entry's data, then an end marker (header id and a zero size word). A header
// is id 0xEA60, basic size S, S bytes of basic header, the CRC-32 of those S
// bytes, then extended headers (size, bytes, CRC) ended by a zero size word.
// All integers are little-endian. No archive offset is stored anywhere: the
// main header is the first place in the file where a correct header starts.
#include "qavsfxjr.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum {
    SCAN_CHUNK = 4096, // bytes of the own file looked at per read
};

// The stub's mark in its initialised data; nothing reads it.
__attribute__((used)) char qavsfxjr_mark[] = "zyxwbaqAVsfXqAVsfX";

header_record header_info;
char own_path[QAV_PATH_SIZE];
const char *own_name = own_path;
int archive_fd = -1;

static uint8_t header_buffer[QAV_MAX_BASIC_SIZE];
static uint8_t scan_buffer[SCAN_CHUNK];

long read_archive(uint8_t *buffer, long n)
{
    long have = 0, got;
    while (have < n && (got = read(archive_fd, buffer + have, n - have)) != 0) {
        if (got < 0)
            fatal_stop("Can't read file!  Damaged file?");
        have += got;
    }
    return have;
}

long read_entry_data(uint8_t *buffer, long most)
{
    long want = header_info.packed_size < most ? header_info.packed_size : most;
    long got = read_archive(buffer, want);
    header_info.packed_size = got < want ? 0 : header_info.packed_size - (int32_t)got;
    return got;
}

uint16_t read_u16()
{
    static uint8_t b[2];
    if (read_archive(b, 2) != 2)
        fatal_stop("Can't read file!  Damaged file?");
    return (uint16_t)(b[0] | b[1] << 8);
}

uint32_t read_u32()
{
    uint32_t low = read_u16();
    return low | (uint32_t)read_u16() << 16;
}

long read_summed(uint8_t *buffer, long n)
{
    long got = read_archive(buffer, n);
    crc32_feed(buffer, got);
    return got;
}

// Tries one PATH element: element, '/' unless it has one, then name. An empty
// element stands for the current directory. Only a file the shell could have
// run is taken, as the shell looks: a regular file that the caller may
// execute. A directory (what an empty name finds) is passed over, and so is
// a file that anyone could have put in the way but the shell would not run.
// A candidate that would not fit own_path is passed over rather than cut
// short.
static bool try_path_element(const char *element, size_t length, const char *name)
{
    size_t name_length = strlen(name);
    if (length == 0) {
        element = ".";
        length = 1;
    }
    bool slash = element[length - 1] == '/';
    if (length + !slash + name_length >= QAV_PATH_SIZE)
        return false;
    memcpy(own_path, element, length);
    if (!slash)
        own_path[length++] = '/';
    memcpy(own_path + length, name, name_length + 1);
    static struct stat st;
    return fstatat(AT_FDCWD, own_path, &st, 0) == 0 && S_ISREG(st.st_mode) &&
           faccessat(AT_FDCWD, own_path, X_OK, AT_EACCESS) == 0;
}

void locate_own_file(const char *argv0)
{
    if (strchr(argv0, '/')) {
        size_t length = strlen(argv0);
        if (length < QAV_PATH_SIZE)
            memcpy(own_path, argv0, length + 1);
        else
            own_name = argv0; // never open a cut-down path
        return;
    }
    const char *path = getenv("PATH");
    while (path) {
        const char *colon = strchr(path, ':');
        size_t length = colon ? (size_t)(colon - path) : strlen(path);
        if (try_path_element(path, length, argv0))
            return;
        path = colon ? colon + 1 : nullptr;
    }
    memcpy(own_path, "./qavsfxjr", sizeof "./qavsfxjr");
}

// Checks for a complete, correct header at offset o, whose id is already
// known to be there: a basic size within the limit and a matching CRC.
static bool header_starts_at(off_t o)
{
    lseek(archive_fd, o + 2, SEEK_SET);
    uint16_t size = read_u16();
    if (size > QAV_MAX_BASIC_SIZE)
        return false;
    crc32_value = 0xFFFFFFFF;
    read_summed(header_buffer, size);
    return ~crc32_value == read_u32();
}

// Scans the own file from offset 0 for the first correct header. The file is
// read in chunks to find the id bytes; each candidate is then read exactly as
// a header would be, so running off the end of the file stops the stub the
// same way wherever it happens.
void find_archive_start()
{
    off_t base = 0;
    long have = 0;
    for (off_t o = 0; o <= QAV_LAST_ARCHIVE_START; o++) {
        if (o + 2 > base + have) {
            base = o;
            lseek(archive_fd, o, SEEK_SET);
            have = read_archive(scan_buffer, SCAN_CHUNK);
            if (have < 2)
                fatal_stop("Can't read file!  Damaged file?");
        }
        const uint8_t *p = scan_buffer + (o - base);
        if (p[0] != (QAV_HEADER_ID & 0xFF) || p[1] != QAV_HEADER_ID >> 8)
            continue;
        if (header_starts_at(o)) {
            lseek(archive_fd, o, SEEK_SET);
            return;
        }
    }
    fatal_stop("Bad archive header");
}

// Copies the NUL-terminated text at from (which must end within end) into
// to, keeping at most size - 1 characters. Returns the byte after its NUL.
static const uint8_t *copy_field(const uint8_t *from, const uint8_t *end, char *to, size_t size)
{
    const uint8_t *nul = from;
    while (nul < end && *nul)
        nul++;
    if (nul >= end)
        fatal_stop("Bad archive header");
    size_t length = nul - from;
    if (length > size - 1)
        length = size - 1;
    memcpy(to, from, length);
    to[length] = 0;
    return nul + 1;
}

// Fills header_info from the basic header in header_buffer. Fields past the
// basic size come from whatever the buffer held before, as in any header
// shorter than the fixed fields.
static void fill_header_info(uint16_t size)
{
    const uint8_t *h = header_buffer;
    header_info.fixed_size = h[0];
    header_info.method = (int8_t)h[5];
    header_info.file_type = (int8_t)h[6];
    header_info.timestamp = qav_le32(h + 8);
    header_info.packed_size = (int32_t)qav_le32(h + 12);
    header_info.unpacked_size = (int32_t)qav_le32(h + 16);
    header_info.data_crc = qav_le32(h + 20);
    const uint8_t *end = h + size;
    const uint8_t *name = h + header_info.fixed_size;
    const uint8_t *comment = copy_field(name, end, header_info.entry_name, QAV_NAME_SIZE);
    header_info.name_cut = comment - name > QAV_NAME_SIZE;
    // A directory carries no data: one whose packed size is not 0 would hold
    // bytes that one reader takes for headers and another passes over.
    if (header_info.packed_size < 0 || header_info.unpacked_size < 0 ||
        (header_info.file_type == QAV_FILE_TYPE_DIRECTORY && header_info.packed_size != 0))
        fatal_stop("Bad archive header");
    copy_field(comment, end, header_info.header_comment, QAV_COMMENT_SIZE);
}

int load_header()
{
    if (read_u16() != QAV_HEADER_ID)
        fatal_stop("Bad archive header");
    uint16_t size = read_u16();
    if (size == 0)
        return 0;
    if (size > QAV_MAX_BASIC_SIZE)
        fatal_stop("Bad archive header");
    crc32_value = 0xFFFFFFFF;
    read_summed(header_buffer, size);
    if (~crc32_value != read_u32())
        fatal_stop("Header data error!");
    fill_header_info(size);
    // Extended headers are passed over unread: size, bytes and CRC.
    for (uint16_t extended = read_u16(); extended != 0; extended = read_u16())
        lseek(archive_fd, extended + 4, SEEK_CUR);
    header_info.next_header = lseek(archive_fd, 0, SEEK_CUR) + header_info.packed_size;
    return 1;
}

// The next header is where the entry's packed size says its data ends,
// however much of the data was read: skipped, listed, stored or expanded
// (a compressed stream may end before its data does), every entry is framed
// the same way, so every reader of the archive sees the same entries.
void seek_next_header()
{
    lseek(archive_fd, header_info.next_header, SEEK_SET);
}
