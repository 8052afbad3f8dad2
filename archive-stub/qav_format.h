/* The QAV archive format as both programs of archive-stub/ see it: the
 * packer qavpack writes it, the stub qavsfxjr reads it. Plain C, so that the
 * stub, built against nothing but the C library, and the packer share one
 * set of numbers. Macros rather than an enum: in C++ the constants then mix
 * with each program's own enums without conversions. All integers in an
 * archive are little-endian. */
#ifndef QAV_FORMAT_H
#define QAV_FORMAT_H

#include <stdint.h>

/* Headers */
#define QAV_HEADER_ID 0xEA60           /* first two bytes of every header */
#define QAV_MAX_BASIC_SIZE 2600        /* largest basic header */
#define QAV_LAST_ARCHIVE_START 4094303 /* the stub's search for its archive stops here */
#define QAV_FIXED_SIZE 30              /* fixed part of a basic header the packer writes */
#define QAV_NAME_SIZE 512              /* the stub's name buffer, NUL included */
#define QAV_COMMENT_SIZE 2048          /* the stub's comment buffer, NUL included */
#define QAV_METHOD_STORED 0
#define QAV_METHOD_COMPRESSED 1
#define QAV_FILE_TYPE_BINARY 0
#define QAV_FILE_TYPE_MAIN 2 /* the main header, which carries the comment */
#define QAV_FILE_TYPE_DIRECTORY 3

/* Compressed data */
#define QAV_WINDOW_SIZE 26624 /* sliding window: how far a match reaches back */
#define QAV_MIN_MATCH 3
#define QAV_MAX_MATCH 256
#define QAV_SYMBOL_COUNT 510       /* literal/length alphabet: 256 literals, lengths 3..256 */
#define QAV_FIRST_MATCH_SYMBOL 256 /* symbols from here on are matches of QAV_MIN_MATCH on */
#define QAV_DISTANCE_COUNT 17      /* distance alphabet */
#define QAV_LENGTH_CODE_COUNT 19   /* code-length alphabet */
#define QAV_MAX_CODE_LENGTH 16     /* longest Huffman code */

/* CRC-32 of headers and entry data: the reflected IEEE 802.3 polynomial,
 * register started at all ones and complemented at the end. */
#define QAV_CRC32_POLY 0xEDB88320u

/* A little-endian 32-bit field. */
static inline __attribute__((always_inline)) uint32_t qav_le32(const uint8_t *p)
{
    return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

#endif
