/* CRC-32 of the QAV archive format, the one both programs use: the stub
 * qavsfxjr for its headers and entry data, the packer qavpack for what it
 * writes. The reflected IEEE 802.3 polynomial (QAV_CRC32_POLY), the register
 * started at all ones and complemented at the end, as zlib computes it.
 * C-style, for the stub that links nothing but the C library.
 *
 * Eight bytes are taken per table round (slice-by-8); where the processor
 * multiplies without carries, long runs are folded 64 bytes at a time. */
#include "qav_crc32.h"

#include "qav_format.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <wmmintrin.h>
#endif

enum {
    CRC32_SLICES = 8, /* bytes taken per table round */
};

uint32_t crc32_value;

// crc32_slice[0] is the byte-wise table; slice k advances a byte by k more
// zero bytes, so that crc32_feed folds eight bytes per table round.
static uint32_t crc32_slice[CRC32_SLICES][256];
#if defined(__x86_64__)
static void crc32_init_fold();
#endif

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
    // The lane's 16 bytes are taken from registers, not through memory: the
    // packer computes CRCs on several threads at once, so no buffer may be
    // shared, and one on the stack would cost the stub a stack guard.
    uint64_t lane = (uint64_t)_mm_cvtsi128_si64(x3);
    uint64_t high = (uint64_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(x3, x3));
    c = 0;
    for (int i = 0; i < 16; i++, lane = i == 8 ? high : lane >> 8)
        c = (c >> 8) ^ crc32_slice[0][(c ^ (uint32_t)lane) & 0xFF];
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

uint32_t crc32_run(uint32_t c, const uint8_t *data, long n)
{
#if defined(__x86_64__)
    if (crc32_fold_ok && n >= 256) {
        long blocks = n / 64;
        c = crc32_fold_blocks(c, data, blocks);
        data += blocks * 64;
        n -= blocks * 64;
    }
#endif
    for (; n >= CRC32_SLICES; n -= CRC32_SLICES, data += CRC32_SLICES) {
        uint32_t a = c ^ qav_le32(data);
        uint32_t b = qav_le32(data + 4);
        c = crc32_slice[7][a & 0xFF] ^ crc32_slice[6][(a >> 8) & 0xFF] ^
            crc32_slice[5][(a >> 16) & 0xFF] ^ crc32_slice[4][a >> 24] ^ crc32_slice[3][b & 0xFF] ^
            crc32_slice[2][(b >> 8) & 0xFF] ^ crc32_slice[1][(b >> 16) & 0xFF] ^
            crc32_slice[0][b >> 24];
    }
    for (; n > 0; n--, data++)
        c = (c >> 8) ^ crc32_slice[0][(c ^ *data) & 0xFF];
    return c;
}

void crc32_feed(const uint8_t *data, long n)
{
    crc32_value = crc32_run(crc32_value, data, n);
}
