// Header reader of the self-extracting archive stub: finds the stub's own
// executable, finds the archive appended to it, reads and checks the archive
// headers, keeps the CRC-32 register, and owns the console routines.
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
#if defined(__x86_64__)
#include <cpuid.h>
#include <wmmintrin.h>
#endif

enum {
    CRC32_SLICES = 8,  // bytes folded per step by crc32_feed
    SCAN_CHUNK = 4096, // bytes of the own file looked at per read
};

// The stub's mark in its initialised data; nothing reads it.
__attribute__((used)) char qavsfxjr_mark[] = "zyxwbaqAVsfXqAVsfX";

header_record header_info;
uint32_t crc32_value;
char own_path[QAV_PATH_SIZE];
const char *own_name = own_path;
const char *console_name = "qavsfxjr";
int archive_fd = -1;

// crc32_slice[0] is the byte-wise table; slice k advances a byte by k more
// zero bytes, so that crc32_feed folds eight bytes per table round.
static uint32_t crc32_slice[CRC32_SLICES][256];
static uint8_t header_buffer[QAV_MAX_BASIC_SIZE];
#if defined(__x86_64__)
static void crc32_init_fold();
#endif
static uint8_t scan_buffer[SCAN_CHUNK];

// Progress that cannot be shown (standard output on a full disk) stops the
// run like any other failure, said on standard error since standard output
// is what failed; the exit path removes a partly written file.
// The buffers of the output and read helpers are static: the stub runs one
// thread, and a local whose address is taken would cost each of these small,
// often-called functions a stack guard, in a program that counts its bytes.
static void put_char(char c)
{
    static char byte;
    byte = c;
    ssize_t n;
    while ((n = write(1, &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1)
        return;
    static const char *said[] = {nullptr, ": can't write standard output: ", nullptr, "\n"};
    said[0] = console_name;
    said[2] = n < 0 ? strerror(errno) : "nothing written";
    for (const char *part : said)
        if (write(2, part, strlen(part)) < 0)
            break; // said once, whether it went through or not
    stub_exit(2);
}

void put_line_end()
{
    put_char('\r');
    put_char('\n');
}

void put_text(const char *s)
{
    for (; *s; s++) {
        if (*s == '\n')
            put_char('\r');
        put_char(*s);
    }
}

// The length of the valid UTF-8 sequence at p (2 to 4 bytes, shortest form,
// no surrogate, at most U+10FFFF) with its code point in *code, or 0.
static int utf8_sequence(const uint8_t *p, uint32_t *code)
{
    int n = p[0] >= 0xF0 ? 4 : p[0] >= 0xE0 ? 3 : p[0] >= 0xC0 ? 2 : 0;
    uint32_t v = p[0] & (0x7F >> n);
    for (int k = 1; k < n; k++) {
        if ((p[k] & 0xC0) != 0x80)
            return 0; // the string's NUL ends the look as well
        v = v << 6 | (p[k] & 0x3F);
    }
    static const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (n == 0 || v < shortest[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    *code = v;
    return n;
}

// Names and the comment come from whoever made the archive: bytes a
// terminal would act on are shown as \xHH, so that nothing in them can move
// the cursor, retitle the window or forge a line. Those are the C0 controls,
// DEL and the C1 controls, raw (0x80-0x9F outside a valid UTF-8 sequence)
// or UTF-8 encoded (U+0080-U+009F); every other byte, UTF-8 text included,
// is shown as it is. In the comment, line feeds and tabs are its layout and
// pass through. qavpack shows names by the same rule (qavpack_shown.cpp).
// Returns the number of bytes written.
size_t put_escaped(const char *s, bool layout)
{
    static const char hex[] = "0123456789abcdef";
    static char code[5] = "\\x"; // \xHH and its NUL
    size_t shown = 0;
    for (const uint8_t *p = (const uint8_t *)s; *p;) {
        static uint32_t c;
        c = *p;
        int n = c >= 0x80 ? utf8_sequence(p, &c) : 0;
        bool control = c < ' ' || (c >= 0x7F && c <= 0x9F);
        if (layout && (c == '\n' || c == '\t'))
            control = false;
        for (int k = n ? n : 1; k > 0; k--, p++) {
            if (control) {
                code[2] = hex[*p >> 4], code[3] = hex[*p & 15];
                put_text(code);
                shown += 4;
            } else {
                if (*p == '\n')
                    put_char('\r');
                put_char((char)*p);
                shown++;
            }
        }
    }
    return shown;
}

void fatal_stop(const char *message)
{
    put_line_end();
    put_text(message);
    put_line_end();
    stub_exit(2);
}

void crc32_init_table()
{
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ QAV_CRC32_POLY : c >> 1;
        crc32_slice[0][i] = c;
    }
    for (int s = 1; s < CRC32_SLICES; s++)
        for (int i = 0; i < 256; i++) {
            uint32_t c = crc32_slice[s - 1][i];
            crc32_slice[s][i] = (c >> 8) ^ crc32_slice[0][c & 0xFF];
        }
#if defined(__x86_64__)
    crc32_init_fold();
#endif
}

static inline __attribute__((always_inline)) uint32_t load_le32(const uint8_t *p)
{
    return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

#if defined(__x86_64__)
// Where the processor multiplies without carries, long runs are folded 64
// bytes at a time, four 16-byte lanes side by side.
//
// A lane A, read little-endian, holds bits whose first (the first byte's
// lowest) is the highest power of x. The data D bits further on adds A*x^D;
// with A = H*x^64 + L (H its first 8 bytes), A*x^D is H*x^(D+64) + L*x^D, and
// each power may be taken modulo the polynomial P. A constant K held as
// (x^n mod P) shifted into the lane as below makes the carry-less product
// H*K equal H*x^(n+32), so x^(D+32) and x^(D-32) fold a lane onto the data D
// bits on. What is left is a 16-byte lane worth the same as all the data
// before it, whose CRC the tables then take, from a register of zero.
static bool crc32_fold_ok;
static __m128i crc32_by4, crc32_by1; // for D = 512 and D = 128 bits

// x^n mod P as a lane factor: the register's bit 31 is x^0; in the lane x^0
// must sit at bit 32.
static uint64_t crc32_power(int n)
{
    uint32_t r = 1u << 31;
    while (n-- > 0)
        r = (r & 1) ? (r >> 1) ^ QAV_CRC32_POLY : r >> 1;
    return (uint64_t)r << 1;
}

__attribute__((target("pclmul"))) static __m128i crc32_fold(__m128i a, __m128i k, __m128i next)
{
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11)), next);
}

// Folds blocks (at least one) of 64 bytes into the register c.
__attribute__((target("pclmul"))) static uint32_t crc32_fold_blocks(uint32_t c, const uint8_t *p,
                                                                    long blocks)
{
    const __m128i *q = (const __m128i *)p;
    __m128i x0 = _mm_xor_si128(_mm_loadu_si128(q), _mm_cvtsi32_si128((int)c));
    __m128i x1 = _mm_loadu_si128(q + 1), x2 = _mm_loadu_si128(q + 2), x3 = _mm_loadu_si128(q + 3);
    while (--blocks > 0) {
        q += 4;
        x0 = crc32_fold(x0, crc32_by4, _mm_loadu_si128(q));
        x1 = crc32_fold(x1, crc32_by4, _mm_loadu_si128(q + 1));
        x2 = crc32_fold(x2, crc32_by4, _mm_loadu_si128(q + 2));
        x3 = crc32_fold(x3, crc32_by4, _mm_loadu_si128(q + 3));
    }
    x3 = crc32_fold(crc32_fold(crc32_fold(x0, crc32_by1, x1), crc32_by1, x2), crc32_by1, x3);
    static uint8_t rest[16];
    _mm_storeu_si128((__m128i *)rest, x3);
    c = 0;
    for (int i = 0; i < 16; i++)
        c = (c >> 8) ^ crc32_slice[0][(c ^ rest[i]) & 0xFF];
    return c;
}

static void crc32_init_fold()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_PCLMUL))
        return;
    crc32_by4 = _mm_set_epi64x((long long)crc32_power(512 - 32), (long long)crc32_power(512 + 32));
    crc32_by1 = _mm_set_epi64x((long long)crc32_power(128 - 32), (long long)crc32_power(128 + 32));
    crc32_fold_ok = true;
}
#endif

void crc32_feed(const uint8_t *data, long n)
{
    uint32_t c = crc32_value;
#if defined(__x86_64__)
    if (crc32_fold_ok && n >= 256) {
        long blocks = n / 64;
        c = crc32_fold_blocks(c, data, blocks);
        data += blocks * 64;
        n -= blocks * 64;
    }
#endif
    for (; n >= CRC32_SLICES; n -= CRC32_SLICES, data += CRC32_SLICES) {
        uint32_t a = c ^ load_le32(data);
        uint32_t b = load_le32(data + 4);
        c = crc32_slice[7][a & 0xFF] ^ crc32_slice[6][(a >> 8) & 0xFF] ^
            crc32_slice[5][(a >> 16) & 0xFF] ^ crc32_slice[4][a >> 24] ^ crc32_slice[3][b & 0xFF] ^
            crc32_slice[2][(b >> 8) & 0xFF] ^ crc32_slice[1][(b >> 16) & 0xFF] ^
            crc32_slice[0][b >> 24];
    }
    for (; n > 0; n--, data++)
        c = (c >> 8) ^ crc32_slice[0][(c ^ *data) & 0xFF];
    crc32_value = c;
}

uint16_t read_u16()
{
    static uint8_t b[2];
    if (read(archive_fd, b, 2) != 2)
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
    long got = read(archive_fd, buffer, n);
    if (got > 0)
        crc32_feed(buffer, got);
    return got;
}

// Tries one PATH element: element, '/' unless it has one, then name. An empty
// element stands for the current directory. Only a regular file can hold the
// archive: a directory (what an empty name finds) is passed over. A candidate
// that would not fit own_path is passed over rather than cut short.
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
    return fstatat(AT_FDCWD, own_path, &st, 0) == 0 && S_ISREG(st.st_mode);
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
            have = 0;
            long got;
            while (have < SCAN_CHUNK &&
                   (got = read(archive_fd, scan_buffer + have, SCAN_CHUNK - have)) > 0)
                have += got;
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
    header_info.timestamp = load_le32(h + 8);
    header_info.packed_size = (int32_t)load_le32(h + 12);
    header_info.unpacked_size = (int32_t)load_le32(h + 16);
    header_info.data_crc = load_le32(h + 20);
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
