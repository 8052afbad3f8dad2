// Decompressor of the self-extracting archive stub: expands one compressed
// entry into the sliding window and hands the bytes to write_block.
//
// Format notes: the stream is a sequence of blocks, each bit read most
// significant bit first from the entry's packed bytes. A block is a 16-bit
// symbol count (0: the rest of the entry), a code-length code, the
// literal/length code (510 symbols: 0-255 literals, 256-509 matches of
// 3-256 bytes) written with it, a distance code (17 symbols: 0 is distance
// value 0, j >= 1 is 2^(j-1) plus j-1 extra bits), then the symbols. A
// distance value d copies from d + 1 bytes back in the 26624-byte window,
// which is not cleared between entries. All codes are canonical Huffman
// codes of at most 16 bits that must fill their code space exactly; a code
// whose count is 0 has one symbol and takes no bits.
//
// Trade-offs: a 64-bit bit buffer is topped up from the bytes already read,
// but a new chunk of the archive is read only when the next 16 bits need
// it, so the archive position after an entry is the same as for a reader
// that fetches byte by byte. Codes decode through a direct table on their
// first bits and a second-level table for the longer codes.
#include "stub.h"

#include <string.h>
#include <unistd.h>

enum {
    IN_CHUNK_SIZE = 8192,   // packed bytes read from the archive at once
    SYMBOL_COUNT = 510,     // literal/length alphabet
    LENGTH_CODE_COUNT = 19, // code-length alphabet
    DISTANCE_COUNT = 17,    // distance alphabet
    AUX_LENGTHS = 19,       // lengths read for an auxiliary code at most
    MAX_CODE_LENGTH = 16,
    SYMBOL_TABLE_BITS = 12,
    AUX_TABLE_BITS = 8,
    MIN_MATCH = 3,
    MAX_MATCH = 256,
    // A match can run without wrap tests when it ends inside the window.
    LAST_UNWRAPPED_START = QAV_WINDOW_SIZE - MAX_MATCH - 2,
};

// A table entry: symbol in the low 16 bits and code length above, or, with
// ENTRY_LINK set, the start of a second-level table in the low 16 bits.
static const uint32_t ENTRY_LINK = 1u << 31;
static const int ENTRY_LENGTH_SHIFT = 16;

// Each second-level table serves one first-level slot that roots at least
// two codes, so a code of n symbols needs at most n / 2 of them.
static const int SYMBOL_SUB_ENTRIES = SYMBOL_COUNT / 2 << (MAX_CODE_LENGTH - SYMBOL_TABLE_BITS);
static const int AUX_SUB_ENTRIES = AUX_LENGTHS / 2 << (MAX_CODE_LENGTH - AUX_TABLE_BITS);
static_assert(SYMBOL_SUB_ENTRIES <= 0x10000 && AUX_SUB_ENTRIES <= 0x10000,
              "second-level offsets fit the entry");
static_assert(LAST_UNWRAPPED_START == 26366, "unwrapped match limit");

static uint64_t bit_buffer; // next bits of the stream, first bit at the top
static int bit_count;       // valid bits in bit_buffer
static uint8_t in_chunk[IN_CHUNK_SIZE];
static const uint8_t *in_next;
static int in_chunk_left;

static uint8_t symbol_lengths[SYMBOL_COUNT];
static uint8_t aux_lengths[AUX_LENGTHS];
static uint32_t symbol_table[1 << SYMBOL_TABLE_BITS];
static uint32_t symbol_sub[SYMBOL_SUB_ENTRIES];
static uint32_t aux_table[1 << AUX_TABLE_BITS];
static uint32_t aux_sub[AUX_SUB_ENTRIES];
static uint32_t block_symbols_left;

[[noreturn]] static void bad_data()
{
    fatal_stop("Bad file data");
}

// Reads the next chunk of packed bytes, never past the entry's data. When
// the archive ends early the rest of the entry reads as zero bits.
static void read_chunk()
{
    long want = header_info.packed_size < IN_CHUNK_SIZE ? header_info.packed_size : IN_CHUNK_SIZE;
    long got = read(archive_fd, in_chunk, want);
    if (got < 0)
        fatal_stop("Can't read file!  Damaged file?");
    header_info.packed_size = got == 0 ? 0 : header_info.packed_size - got;
    in_next = in_chunk;
    in_chunk_left = (int)got;
}

// Tops the bit buffer up from the chunk in memory; reads a new chunk only
// while fewer than need bits are left. Past the entry's data, zero bits.
static void bits_refill(int need)
{
    if (in_chunk_left >= 8) {
        // Eight bytes at once; the bits of a byte not yet counted are put
        // in again, at the same place, by the next refill.
        uint64_t next = 0;
        for (int k = 0; k < 8; k++)
            next = next << 8 | in_next[k];
        bit_buffer |= next >> bit_count;
        int bytes = (63 - bit_count) >> 3;
        in_next += bytes;
        in_chunk_left -= bytes;
        bit_count += bytes * 8;
        return;
    }
    while (bit_count <= 56) {
        uint64_t byte = 0;
        if (in_chunk_left > 0) {
            byte = *in_next++;
            in_chunk_left--;
        } else if (bit_count >= need) {
            break;
        } else if (header_info.packed_size > 0) {
            read_chunk();
            continue;
        }
        bit_buffer |= byte << (56 - bit_count);
        bit_count += 8;
    }
}

static inline uint32_t bits_peek16()
{
    return (uint32_t)(bit_buffer >> 48);
}

// Drops n bits (at most 17); at least 16 bits stay available afterwards.
static inline void bits_advance(int n)
{
    if (bit_count < n + 16)
        bits_refill(n + 16);
    bit_buffer <<= n;
    bit_count -= n;
}

static inline uint32_t bits_take(int n)
{
    if (n == 0)
        return 0;
    uint32_t value = (uint32_t)(bit_buffer >> (64 - n));
    bits_advance(n);
    return value;
}

static void bits_start()
{
    in_chunk_left = 0;
    bit_buffer = 0;
    bit_count = 0;
    bits_refill(16);
}

static void fill_entries(uint32_t *table, uint32_t start, uint32_t n, uint32_t value)
{
    for (uint32_t k = 0; k < n; k++)
        table[start + k] = value;
}

// Builds the lookup tables of a canonical code from its code lengths: codes
// up to table_bits long fill first-level slots directly, longer ones fill a
// second-level table indexed by their remaining bits. The lengths must fill
// the code space exactly, or the data is bad.
static void build_decode_table(int count, const uint8_t *lengths, int table_bits, uint32_t *table,
                               uint32_t *sub)
{
    uint32_t tally[MAX_CODE_LENGTH + 1] = {};
    for (int s = 0; s < count; s++) {
        if (lengths[s] > MAX_CODE_LENGTH)
            bad_data();
        tally[lengths[s]]++;
    }
    // next_code[len]: the next code of that length, left-aligned to 16 bits.
    uint32_t next_code[MAX_CODE_LENGTH + 2];
    next_code[1] = 0;
    for (int len = 1; len <= MAX_CODE_LENGTH; len++)
        next_code[len + 1] = next_code[len] + (tally[len] << (MAX_CODE_LENGTH - len));
    if (next_code[MAX_CODE_LENGTH + 1] != 1u << MAX_CODE_LENGTH)
        bad_data();
    int sub_bits = MAX_CODE_LENGTH - table_bits;
    uint32_t sub_mask = (1u << sub_bits) - 1;
    // Longer codes sort after shorter ones, so their slots form the table's
    // tail; clearing it marks them as not yet linked.
    uint32_t tail = next_code[table_bits + 1] >> sub_bits;
    fill_entries(table, tail, (1u << table_bits) - tail, 0);
    uint32_t next_sub = 0;
    for (int s = 0; s < count; s++) {
        int len = lengths[s];
        if (len == 0)
            continue;
        uint32_t code = next_code[len];
        next_code[len] += 1u << (MAX_CODE_LENGTH - len);
        uint32_t entry = (uint32_t)s | (uint32_t)len << ENTRY_LENGTH_SHIFT;
        if (len <= table_bits) {
            fill_entries(table, code >> sub_bits, 1u << (table_bits - len), entry);
            continue;
        }
        uint32_t *slot = &table[code >> sub_bits];
        if (*slot == 0) {
            *slot = ENTRY_LINK | next_sub;
            next_sub += 1u << sub_bits;
        }
        fill_entries(sub, (*slot & 0xFFFF) + (code & sub_mask), 1u << (MAX_CODE_LENGTH - len),
                     entry);
    }
}

static inline uint32_t decode(const uint32_t *table, const uint32_t *sub, int table_bits)
{
    uint32_t window = bits_peek16();
    int sub_bits = MAX_CODE_LENGTH - table_bits;
    uint32_t entry = table[window >> sub_bits];
    if (entry & ENTRY_LINK)
        entry = sub[(entry & 0xFFFF) + (window & ((1u << sub_bits) - 1))];
    bits_advance((entry >> ENTRY_LENGTH_SHIFT) & 31);
    return entry & 0xFFFF;
}

// Reads the lengths of an auxiliary code (code-length or distance code) and
// builds its tables. A length is 3 bits; 7 continues in unary: each further
// 1 bit adds one, a 0 bit ends it. The code-length code has a 2-bit run of
// zero lengths after its entry zero_run_after.
static void read_aux_lengths(int count, int count_width, int zero_run_after)
{
    int n = (int)bits_take(count_width);
    if (n == 0) {
        uint32_t only = bits_take(count_width);
        if (only >= (uint32_t)count)
            bad_data();
        memset(aux_lengths, 0, count);
        fill_entries(aux_table, 0, 1u << AUX_TABLE_BITS, only);
        return;
    }
    if (n > AUX_LENGTHS)
        n = AUX_LENGTHS;
    int i = 0;
    while (i < n) {
        uint32_t window = bits_peek16();
        int c = (int)(window >> 13);
        if (c == 7) {
            for (uint32_t bit = 1u << 12; bit && (window & bit); bit >>= 1)
                c++;
            bits_advance(c - 3);
        } else {
            bits_advance(3);
        }
        aux_lengths[i++] = (uint8_t)c;
        if (i == zero_run_after)
            for (uint32_t z = bits_take(2); z > 0; z--)
                aux_lengths[i++] = 0;
    }
    while (i < count)
        aux_lengths[i++] = 0;
    build_decode_table(count, aux_lengths, AUX_TABLE_BITS, aux_table, aux_sub);
}

// Reads the literal/length code lengths, written with the code-length code:
// 0 one zero, 1 a run of 3-18 zeros, 2 a run of 20-531 zeros, c >= 3 the
// length c - 2.
static void read_symbol_lengths()
{
    int n = (int)bits_take(9);
    if (n == 0) {
        uint32_t only = bits_take(9);
        if (only >= SYMBOL_COUNT)
            bad_data();
        memset(symbol_lengths, 0, SYMBOL_COUNT);
        fill_entries(symbol_table, 0, 1u << SYMBOL_TABLE_BITS, only);
        return;
    }
    if (n > SYMBOL_COUNT)
        bad_data();
    int i = 0;
    while (i < n) {
        uint32_t c = decode(aux_table, aux_sub, AUX_TABLE_BITS);
        int run = 1;
        if (c == 1)
            run = (int)bits_take(4) + 3;
        else if (c == 2)
            run = (int)bits_take(9) + 20;
        if (c >= 3) {
            symbol_lengths[i++] = (uint8_t)(c - 2);
            continue;
        }
        if (i + run > SYMBOL_COUNT)
            bad_data();
        memset(symbol_lengths + i, 0, run);
        i += run;
    }
    memset(symbol_lengths + i, 0, SYMBOL_COUNT - i);
    build_decode_table(SYMBOL_COUNT, symbol_lengths, SYMBOL_TABLE_BITS, symbol_table, symbol_sub);
}

static void read_block_header()
{
    block_symbols_left = bits_take(16);
    read_aux_lengths(LENGTH_CODE_COUNT, 5, 3);
    read_symbol_lengths();
    read_aux_lengths(DISTANCE_COUNT, 5, -1);
}

static inline uint32_t next_symbol()
{
    if (block_symbols_left == 0)
        read_block_header();
    block_symbols_left--;
    return decode(symbol_table, symbol_sub, SYMBOL_TABLE_BITS);
}

static inline uint32_t next_distance()
{
    uint32_t j = decode(aux_table, aux_sub, AUX_TABLE_BITS);
    if (j != 0)
        j = (1u << (j - 1)) + bits_take((int)j - 1);
    return j;
}

static void flush_window()
{
    put_text(".");
    write_block(out_window, QAV_WINDOW_SIZE);
}

// Copies a match that neither wraps nor crosses the window end. When source
// and destination overlap, the bytes just written repeat; copying in pieces
// of the growing distance gives the same bytes as a byte-by-byte copy.
static inline void copy_match(uint8_t *to, const uint8_t *from, uint32_t length)
{
    uint32_t distance = (uint32_t)(to - from);
    if (distance >= 8) {
        // Each word is read only after the bytes in it have been written.
        for (; length >= 8; length -= 8, to += 8, from += 8) {
            uint64_t word;
            memcpy(&word, from, 8);
            memcpy(to, &word, 8);
        }
        while (length-- > 0)
            *to++ = *from++;
        return;
    }
    if (distance == 1) {
        memset(to, *from, length);
        return;
    }
    while (length > 0) {
        uint32_t n = distance < length ? distance : length;
        memcpy(to, from, n);
        to += n;
        length -= n;
        distance += n;
    }
}

// Copies a match byte by byte where the source wraps from the window end to
// its start or the destination crosses the window end. Returns the new r.
static uint32_t copy_match_wrapping(uint32_t r, uint32_t i, uint32_t length)
{
    for (; length > 0; length--) {
        out_window[r++] = out_window[i++];
        if (r == QAV_WINDOW_SIZE) {
            flush_window();
            r = 0;
        }
        if (i == QAV_WINDOW_SIZE)
            i = 0;
    }
    return r;
}

void expand_entry()
{
    block_symbols_left = 0;
    bits_start();
    uint32_t r = 0;
    int32_t left = header_info.unpacked_size;
    while (left > 0) {
        uint32_t c = next_symbol();
        if (c < 256) {
            out_window[r++] = (uint8_t)c;
            left--;
            if (r == QAV_WINDOW_SIZE) {
                flush_window();
                r = 0;
            }
            continue;
        }
        uint32_t length = c - 256 + MIN_MATCH;
        left -= (int32_t)length;
        int32_t i = (int32_t)r - (int32_t)next_distance() - 1;
        if (i < 0) {
            i += QAV_WINDOW_SIZE;
            if (i < 0)
                bad_data();
        }
        if ((uint32_t)i < r && r <= LAST_UNWRAPPED_START) {
            copy_match(out_window + r, out_window + i, length);
            r += length;
        } else {
            r = copy_match_wrapping(r, (uint32_t)i, length);
        }
    }
    if (r > 0)
        write_block(out_window, r);
}
