// Decompressor of the self-extracting archive stub: expands one compressed
// entry and hands the bytes to write_block, ten full windows at a time.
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
// Trade-offs, for speed:
// - A 64-bit bit buffer is topped up eight bytes at a time from the chunk
//   in memory, but a new chunk of the archive is read only when the next 16
//   bits need it, so the archive position after an entry is the same as for
//   a reader that fetches byte by byte.
// - Table entries carry the whole decode result: the bits to drop and the
//   symbol, or for a distance its base and its count of extra bits, so that
//   a distance is decoded with one lookup and one shift.
// - The window is not decoded in place but into a span of ten windows after
//   the window before it (out_window): a match then never wraps, and the
//   output goes out in writes of ten windows. The hot loop decodes a match,
//   or up to three literals, from one refill, and tests the edges once per
//   such step, never per byte. When the span is full it is written and its
//   last window moved down; at the end of the entry out_window is left as
//   the wrapping window would be.
// - Everything near an edge (the end of a chunk, of a block, of the entry,
//   of the window, or a distance beyond the window) goes through a careful
//   path that follows the stream one symbol at a time.
#include "qavsfxjr.h"

#include <string.h>
#include <unistd.h>

enum {
    IN_CHUNK_SIZE = 8192, // packed bytes read from the archive at once
    AUX_LENGTHS = 19,     // lengths read for an auxiliary code at most
    SYMBOL_TABLE_BITS = 12,
    AUX_TABLE_BITS = 8,
    // Bits one fast step may use: a literal/length code, then a distance
    // code with its extra bits.
    FAST_STEP_BITS = QAV_MAX_CODE_LENGTH + QAV_MAX_CODE_LENGTH + 15,
};

// A table entry: the code length in the low 5 bits, a distance's extra-bit
// count in bits 8-11, and the symbol (for a distance: its base value) in the
// top 16 bits; or, with ENTRY_LINK set, the start of a second-level table in
// the top 16 bits.
static const uint32_t ENTRY_LINK = 1u << 7;
static const int ENTRY_EXTRA_SHIFT = 8;
static const int ENTRY_VALUE_SHIFT = 16;

// Each second-level table serves one first-level slot that roots at least
// two codes, so a code of n symbols needs at most n / 2 of them.
static const int SYMBOL_SUB_ENTRIES = QAV_SYMBOL_COUNT / 2
                                      << (QAV_MAX_CODE_LENGTH - SYMBOL_TABLE_BITS);
static const int AUX_SUB_ENTRIES = AUX_LENGTHS / 2 << (QAV_MAX_CODE_LENGTH - AUX_TABLE_BITS);
static_assert(SYMBOL_SUB_ENTRIES <= 0x10000 && AUX_SUB_ENTRIES <= 0x10000,
              "second-level offsets fit the entry");
static_assert(FAST_STEP_BITS <= 56, "one refill serves a whole fast step");
static_assert(QAV_OUT_SPAN % QAV_WINDOW_SIZE == 0, "spans start where windows start");
static_assert(QAV_OUT_BUFFER_SIZE >= QAV_WINDOW_SIZE + QAV_OUT_SPAN + QAV_MAX_MATCH + 16,
              "a match that starts in the span, and a word copy past it, fit");

static uint64_t bit_buffer; // next bits of the stream, first bit at the top
static int bit_count;       // valid bits in bit_buffer
static uint8_t in_chunk[IN_CHUNK_SIZE];
static const uint8_t *in_next, *in_end;

static uint8_t symbol_lengths[QAV_SYMBOL_COUNT];
static uint8_t aux_lengths[AUX_LENGTHS];
static uint32_t symbol_table[1 << SYMBOL_TABLE_BITS];
static uint32_t symbol_sub[SYMBOL_SUB_ENTRIES];
static uint32_t aux_table[1 << AUX_TABLE_BITS];
static uint32_t aux_sub[AUX_SUB_ENTRIES];
static uint32_t block_symbols_left;

// The window being decoded: out_window + QAV_WINDOW_SIZE + out_count.
static uint8_t *const window_start = out_window + QAV_WINDOW_SIZE;
static uint32_t out_count;

// Bad data stops the run with a mark for each full window decoded so far,
// as writing them one at a time would have shown before the stop.
[[noreturn]] static void bad_data()
{
    for (uint32_t k = out_count / QAV_WINDOW_SIZE; k > 0; k--)
        put_text(".");
    fatal_stop("Bad file data");
}

// Reads the next chunk of packed bytes, never past the entry's data. When
// the archive ends early the rest of the entry reads as zero bits.
__attribute__((cold)) static void read_chunk()
{
    in_next = in_chunk;
    in_end = in_chunk + read_entry_data(in_chunk, IN_CHUNK_SIZE);
}

static inline uint64_t load_be64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// Tops the bit buffer up to at least 56 bits from eight bytes in memory.
// The bits of a byte not yet counted are put in again, at the same place,
// by the next refill.
static inline void refill_fast()
{
    bit_buffer |= load_be64(in_next) >> bit_count;
    in_next += (63 - bit_count) >> 3;
    bit_count |= 56;
}

// Tops the bit buffer up from the chunk in memory; reads a new chunk only
// while fewer than need bits are left. Past the entry's data, zero bits.
static void bits_refill(int need)
{
    if (in_end - in_next >= 8) {
        refill_fast();
        return;
    }
    while (bit_count <= 56) {
        uint64_t byte = 0;
        if (in_next < in_end) {
            byte = *in_next++;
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
    in_next = in_end = in_chunk;
    bit_buffer = 0;
    bit_count = 0;
    bits_refill(16);
}

static void fill_entries(uint32_t *table, uint32_t start, uint32_t n, uint32_t value)
{
    for (uint32_t k = 0; k < n; k++)
        table[start + k] = value;
}

// The entry of symbol s with a code of len bits. Distance codes (`distances`)
// carry the base value and the count of extra bits instead of the symbol.
static uint32_t make_entry(uint32_t s, uint32_t len, bool distances)
{
    if (distances && s != 0)
        return (1u << (s - 1)) << ENTRY_VALUE_SHIFT | (s - 1) << ENTRY_EXTRA_SHIFT | len;
    return s << ENTRY_VALUE_SHIFT | len;
}

// Builds the lookup tables of a canonical code from its code lengths: codes
// up to table_bits long fill first-level slots directly, longer ones fill a
// second-level table indexed by their remaining bits. The lengths must fill
// the code space exactly, or the data is bad.
static void build_decode_table(int count, const uint8_t *lengths, int table_bits, uint32_t *table,
                               uint32_t *sub, bool distances)
{
    static uint32_t tally[QAV_MAX_CODE_LENGTH + 1];
    memset(tally, 0, sizeof tally);
    for (int s = 0; s < count; s++) {
        if (lengths[s] > QAV_MAX_CODE_LENGTH)
            bad_data();
        tally[lengths[s]]++;
    }
    // next_code[len]: the next code of that length, left-aligned to 16 bits.
    static uint32_t next_code[QAV_MAX_CODE_LENGTH + 2];
    next_code[1] = 0;
    for (int len = 1; len <= QAV_MAX_CODE_LENGTH; len++)
        next_code[len + 1] = next_code[len] + (tally[len] << (QAV_MAX_CODE_LENGTH - len));
    if (next_code[QAV_MAX_CODE_LENGTH + 1] != 1u << QAV_MAX_CODE_LENGTH)
        bad_data();
    int sub_bits = QAV_MAX_CODE_LENGTH - table_bits;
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
        next_code[len] += 1u << (QAV_MAX_CODE_LENGTH - len);
        uint32_t entry = make_entry((uint32_t)s, (uint32_t)len, distances);
        if (len <= table_bits) {
            fill_entries(table, code >> sub_bits, 1u << (table_bits - len), entry);
            continue;
        }
        uint32_t *slot = &table[code >> sub_bits];
        if (*slot == 0) {
            *slot = ENTRY_LINK | next_sub << ENTRY_VALUE_SHIFT;
            next_sub += 1u << sub_bits;
        }
        fill_entries(sub, (*slot >> ENTRY_VALUE_SHIFT) + (code & sub_mask),
                     1u << (QAV_MAX_CODE_LENGTH - len), entry);
    }
}

// The entry for the code at the top of bits (at least 16 valid bits).
static inline uint32_t lookup(uint64_t bits, const uint32_t *table, const uint32_t *sub,
                              int table_bits)
{
    uint32_t entry = table[bits >> (64 - table_bits)];
    if (entry & ENTRY_LINK) {
        int sub_bits = QAV_MAX_CODE_LENGTH - table_bits;
        uint32_t rest = (uint32_t)(bits >> (64 - QAV_MAX_CODE_LENGTH)) & ((1u << sub_bits) - 1);
        entry = sub[(entry >> ENTRY_VALUE_SHIFT) + rest];
    }
    return entry;
}

static inline uint32_t decode(const uint32_t *table, const uint32_t *sub, int table_bits)
{
    uint32_t entry = lookup(bit_buffer, table, sub, table_bits);
    bits_advance(entry & 31);
    return entry >> ENTRY_VALUE_SHIFT;
}

// Reads the lengths of an auxiliary code (code-length or distance code) and
// builds its tables. A length is 3 bits; 7 continues in unary: each further
// 1 bit adds one, a 0 bit ends it. The code-length code has a 2-bit run of
// zero lengths after its entry zero_run_after.
__attribute__((cold)) static void read_aux_lengths(int count, int count_width, int zero_run_after)
{
    bool distances = count == QAV_DISTANCE_COUNT;
    int n = (int)bits_take(count_width);
    if (n == 0) {
        uint32_t only = bits_take(count_width);
        if (only >= (uint32_t)count)
            bad_data();
        memset(aux_lengths, 0, count);
        fill_entries(aux_table, 0, 1u << AUX_TABLE_BITS, make_entry(only, 0, distances));
        return;
    }
    if (n > AUX_LENGTHS)
        n = AUX_LENGTHS;
    int i = 0;
    while (i < n) {
        uint32_t window = (uint32_t)(bit_buffer >> 48);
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
    build_decode_table(count, aux_lengths, AUX_TABLE_BITS, aux_table, aux_sub, distances);
}

// Reads the literal/length code lengths, written with the code-length code:
// 0 one zero, 1 a run of 3-18 zeros, 2 a run of 20-531 zeros, c >= 3 the
// length c - 2.
__attribute__((cold)) static void read_symbol_lengths()
{
    int n = (int)bits_take(9);
    if (n == 0) {
        uint32_t only = bits_take(9);
        if (only >= QAV_SYMBOL_COUNT)
            bad_data();
        memset(symbol_lengths, 0, QAV_SYMBOL_COUNT);
        fill_entries(symbol_table, 0, 1u << SYMBOL_TABLE_BITS, make_entry(only, 0, false));
        return;
    }
    if (n > QAV_SYMBOL_COUNT)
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
        if (i + run > QAV_SYMBOL_COUNT)
            bad_data();
        memset(symbol_lengths + i, 0, run);
        i += run;
    }
    memset(symbol_lengths + i, 0, QAV_SYMBOL_COUNT - i);
    build_decode_table(QAV_SYMBOL_COUNT, symbol_lengths, SYMBOL_TABLE_BITS, symbol_table,
                       symbol_sub, false);
}

__attribute__((cold)) static void read_block_header()
{
    block_symbols_left = bits_take(16);
    read_aux_lengths(QAV_LENGTH_CODE_COUNT, 5, 3);
    read_symbol_lengths();
    read_aux_lengths(QAV_DISTANCE_COUNT, 5, -1);
}

// Copies a match forwards. When source and destination overlap, the bytes
// just written repeat; copying in pieces of the growing distance gives the
// same bytes as a byte-by-byte copy. Up to 15 bytes past the match's end may
// be written.
static inline void copy_match(uint8_t *to, const uint8_t *from, uint32_t length)
{
    uint32_t distance = (uint32_t)(to - from);
    uint8_t *end = to + length;
    if (distance >= 16) {
        // As below, sixteen bytes at a time where they are that far apart.
        do {
            uint8_t word[16];
            memcpy(word, from, 16);
            memcpy(to, word, 16);
            to += 16;
            from += 16;
        } while (to < end);
        return;
    }
    if (distance >= 8) {
        // Each word is read only after the bytes in it have been written.
        do {
            uint64_t word;
            memcpy(&word, from, 8);
            memcpy(to, &word, 8);
            to += 8;
            from += 8;
        } while (to < end);
        return;
    }
    if (distance == 1) {
        memset(to, *from, length);
        return;
    }
    while (to < end) {
        uint32_t n = distance < length ? distance : length;
        memcpy(to, from, n);
        to += n;
        length -= n;
        distance += n;
    }
}

// Writes the full span and moves its last window down to be the window
// before the next span, with whatever a match wrote past its end.
__attribute__((cold)) static void flush_span()
{
    write_block(window_start, QAV_OUT_SPAN, QAV_OUT_SPAN);
    out_count -= QAV_OUT_SPAN;
    memmove(out_window, window_start + QAV_OUT_SPAN - QAV_WINDOW_SIZE, QAV_WINDOW_SIZE + out_count);
}

// A match of length bytes from distance value d to `to`, for any d the
// stream may hold. Beyond the window's size the distance wraps inside the
// current window, as the wrapping window does: a source before its start is
// bad. The span's windows start where the wrapping window's turns start.
// Returns the end of the match.
__attribute__((cold)) static uint8_t *copy_far_match(uint8_t *to, uint32_t d, uint32_t length)
{
    int32_t back = (int32_t)d + 1;
    if (d >= QAV_WINDOW_SIZE) {
        back -= QAV_WINDOW_SIZE;
        uint32_t at = (uint32_t)(to - window_start);
        if (at % QAV_WINDOW_SIZE < (uint32_t)back) {
            out_count = at; // the fast loop keeps its own count
            bad_data();
        }
    }
    for (uint32_t k = 0; k < length; k++)
        to[k] = to[(int32_t)k - back];
    return to + length;
}

// Decodes symbols while they cannot reach an edge: a refill's worth of the
// chunk left, symbols left in the block, and room in the window and the
// entry for a whole match. A refill serves up to three literals, or a
// literal and a match. The bit reader is held in locals here: the output
// bytes written through a byte pointer could otherwise be any variable, and
// the compiler would reload the reader after each one. Returns the bytes
// still to come.
__attribute__((hot, noinline)) static int32_t expand_fast(int32_t left)
{
    uint32_t stop = QAV_OUT_SPAN;
    if ((uint32_t)left < stop - out_count)
        stop = out_count + (uint32_t)left;
    uint8_t *out = window_start + out_count;
    // Each step writes at most three literals or one match before the test
    // against out_stop.  A step starts below stop - 2, so its three literals
    // end at stop at the latest; a match may run past stop, into the spare
    // room after the window that the static_assert on QAV_OUT_BUFFER_SIZE
    // reserves, before expand_entry flushes the full window.  The margin is
    // deliberate, not a slip of the arithmetic.
    uint8_t *out_stop = window_start + stop - 2;
    uint32_t symbols = block_symbols_left;
    uint64_t bits = bit_buffer;
    int count = bit_count;
    const uint8_t *in = in_next;
    // Two refills in one step take at most 7 + 8 bytes.
    long in_steps = (in_end - in) - 16;
    const uint8_t *in_stop = in + (in_steps > 0 ? in_steps : 0);
    bool room = in_steps >= 0;
#define REFILL()                                                                                   \
    do {                                                                                           \
        bits |= load_be64(in) >> count;                                                            \
        in += (63 - count) >> 3;                                                                   \
        count |= 56;                                                                               \
    } while (0)
#define DROP(n)                                                                                    \
    do {                                                                                           \
        bits <<= (n);                                                                              \
        count -= (n);                                                                              \
    } while (0)
    while (room && out < out_stop && symbols >= 3 && in <= in_stop) {
        REFILL();
        uint32_t entry = lookup(bits, symbol_table, symbol_sub, SYMBOL_TABLE_BITS);
        if (entry < QAV_FIRST_MATCH_SYMBOL << ENTRY_VALUE_SHIFT) {
            // Literals of up to 16 bits each, 56 bits at hand.
            DROP(entry & 31);
            symbols--;
            *out++ = (uint8_t)(entry >> ENTRY_VALUE_SHIFT);
            entry = lookup(bits, symbol_table, symbol_sub, SYMBOL_TABLE_BITS);
            if (entry >= QAV_FIRST_MATCH_SYMBOL << ENTRY_VALUE_SHIFT) {
                REFILL();
                goto match;
            }
            DROP(entry & 31);
            symbols--;
            *out++ = (uint8_t)(entry >> ENTRY_VALUE_SHIFT);
            entry = lookup(bits, symbol_table, symbol_sub, SYMBOL_TABLE_BITS);
            if (entry >= QAV_FIRST_MATCH_SYMBOL << ENTRY_VALUE_SHIFT) {
                REFILL();
                goto match;
            }
            DROP(entry & 31);
            symbols--;
            *out++ = (uint8_t)(entry >> ENTRY_VALUE_SHIFT);
            continue;
        }
    match:
        DROP(entry & 31);
        symbols--;
        uint32_t length = (entry >> ENTRY_VALUE_SHIFT) - QAV_FIRST_MATCH_SYMBOL + QAV_MIN_MATCH;
        entry = lookup(bits, aux_table, aux_sub, AUX_TABLE_BITS);
        int extra = (entry >> ENTRY_EXTRA_SHIFT) & 15;
        DROP(entry & 31);
        uint32_t d = (entry >> ENTRY_VALUE_SHIFT) + (uint32_t)((bits >> 1) >> (63 - extra));
        DROP(extra);
        if (d >= QAV_WINDOW_SIZE) {
            out = copy_far_match(out, d, length);
        } else {
            copy_match(out, out - d - 1, length);
            out += length;
        }
    }
#undef REFILL
#undef DROP
    bit_buffer = bits;
    bit_count = count;
    in_next = in;
    block_symbols_left = symbols;
    // The careful path expects 16 bits at hand, as after every step of its own.
    if (bit_count < 16)
        bits_refill(16);
    uint32_t done = (uint32_t)(out - window_start) - out_count;
    out_count += done;
    return left - (int32_t)done;
}

// Decodes one symbol the careful way, refilling byte by byte near the end
// of a chunk and reading the next block's header when one is due.
__attribute__((cold)) static int32_t expand_one(int32_t left)
{
    if (block_symbols_left == 0)
        read_block_header();
    block_symbols_left--;
    uint32_t c = decode(symbol_table, symbol_sub, SYMBOL_TABLE_BITS);
    if (c < QAV_FIRST_MATCH_SYMBOL) {
        window_start[out_count++] = (uint8_t)c;
        return left - 1;
    }
    uint32_t length = c - QAV_FIRST_MATCH_SYMBOL + QAV_MIN_MATCH;
    uint32_t entry = lookup(bit_buffer, aux_table, aux_sub, AUX_TABLE_BITS);
    bits_advance(entry & 31);
    uint32_t d = (entry >> ENTRY_VALUE_SHIFT) + bits_take((entry >> ENTRY_EXTRA_SHIFT) & 15);
    out_count = (uint32_t)(copy_far_match(window_start + out_count, d, length) - window_start);
    return left - (int32_t)length;
}

void expand_entry()
{
    block_symbols_left = 0;
    bits_start();
    out_count = 0;
    int32_t left = header_info.unpacked_size;
    while (left > 0) {
        left = expand_fast(left);
        if (left > 0 && out_count < QAV_OUT_SPAN)
            left = expand_one(left);
        if (out_count >= QAV_OUT_SPAN)
            flush_span();
    }
    write_block(window_start, out_count, out_count);
    // Leave out_window as the wrapping window would be: the bytes of its
    // last turn at its start, those of the turn before after them.
    uint32_t turn = out_count % QAV_WINDOW_SIZE;
    uint8_t *last = window_start + out_count - turn;
    if (last != window_start)
        memcpy(out_window + turn, last - QAV_WINDOW_SIZE + turn, QAV_WINDOW_SIZE - turn);
    memcpy(out_window, last, turn);
}
